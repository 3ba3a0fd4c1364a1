/*
 * Folds a list of automata, each with its own id map, onto one shared id map by reconciling them
 * pairwise from left to right and rewriting weights in place.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

#include "compiler/stages/mapped_artifact/reconcile.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::pair<std::vector<TerminalAutomaton>, IdMap> MappedArtifact::reconcile_vec(std::vector<MappedArtifact> artifacts) {
  if (artifacts.empty()) internal_stop("MappedArtifact::reconcile_vec called with empty inputs");
  std::vector<TerminalAutomaton> automata;
  automata.reserve(artifacts.size());
  IdMap running = std::move(artifacts.front().id_map);
  automata.push_back(std::move(artifacts.front().automaton));
  // The running map already serves automata 0 to i-1, so a round that refines it has to rewrite
  // the weights of all of them, not just the newest.
  for (std::size_t i = 1; i < artifacts.size(); ++i) {
    MappedArtifact& next = artifacts[i];
    const std::vector<ds::Weight*> left = mapped_artifact::collect_mapped_dwa_weights(automata);
    const std::vector<ds::Weight*> right =
        mapped_artifact::collect_mapped_dwa_weights(std::span<TerminalAutomaton>(&next.automaton, 1));
    // Afterwards next.id_map equals running, so only the automaton is kept.
    mapped_artifact::reconcile_mapped_pair(left, running, right, next.id_map);
    automata.push_back(std::move(next.automaton));
  }
  return {std::move(automata), std::move(running)};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
