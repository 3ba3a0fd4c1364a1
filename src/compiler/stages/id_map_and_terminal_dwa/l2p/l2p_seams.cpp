/*
 * Translates the L2P driver's calls into those of the equivalence analysis, the
 * terminal-interchangeability code and the mapped-artifact compaction, and converts the results
 * back. The equivalence call copies the driver's inputs into a request and turns the two
 * partitions it gets into the halves of an `IdMap`. The terminal-interchangeability calls only
 * pick out the arguments that same-named functions elsewhere take. The compaction calls take an
 * artifact by value, plan over pointers to its weights, apply that plan in place and hand the
 * artifact back.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_seams.hpp"

#include "platform/flat_hash.hpp"

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/witness_replay.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

L2pEquivalenceResult run_combined_equivalence(const CombinedEquivalenceInputs& in) {
  equivalence_analysis::CombinedEquivalenceRequest request{.partition_label = in.label,
                                                           .lexer = in.lexer,
                                                           .vocab = in.tokens,
                                                           .follow_map = in.follows,
                                                           .tokenizer = in.tokenizer};
  request.ignored_terminal = in.ignore_terminal;
  request.follows_normalized = in.normalized;
  request.shared_rows = in.normalized_rows;
  // An empty mask leaves `active_terminals` at its default, which is how a withheld mask reaches
  // the analysis. An empty span here therefore means that no mask was given, not that no terminal
  // is active.
  if (!in.representative_mask.empty()) request.active_terminals = in.representative_mask;
  request.shared_analysis_dfa = in.shared_analysis_dfa;
  request.vocab_equiv_companion = in.vocab_equiv_companion;
  request.carried_ms = in.carried_ms;
  request.raw_table = in.dense_table;
  request.byte_class_hint = in.byte_class_hint;
  request.start_partition = in.seed_partition;
  request.settled_start = in.settled_seed;
  if (in.global_token_position != nullptr) request.raw_partition = &in.global_token_position->state_partition;
  // Declared outside the branch because the request keeps its address: it has to live until the
  // analysis below has returned.
  equivalence_analysis::ReusedObservations reused;
  if (in.reused_ti_state_classes != nullptr) {
    reused = {in.reused_ti_state_classes->class_of_state, in.reused_ti_state_classes->representatives};
    request.reused_observations = &reused;
  }
  request.ti_strict_reference_suppressed = in.ti_strict_reference_suppressed;
  equivalence_analysis::CombinedEquivalenceResult combined = equivalence_analysis::run_combined_equivalence(request);
  L2pEquivalenceResult result;
  // The vectors are moved out, so the partitions in `combined` are spent once both halves are
  // filled.
  const auto class_map = [](StatePartition&& p) {
    return ClassMap{std::move(p.class_by_state), std::move(p.members), std::move(p.representatives)};
  };
  result.id_map.states = class_map(std::move(combined.state_partition));
  result.id_map.tokens = class_map(std::move(combined.token_partition));
  result.stats = combined.stats;
  return result;
}

TiContextResult ti_context_build_c(const automata::lexer::DFA& lexer, const BytePresence& bytes,
                                   const GlobalTokenPositionQuotient& quotient, TiOutputCache* cache) {
  // The type of `scanner_state_quotient` selects another overload. Passing `quotient` itself would
  // pick this function again and recurse without end.
  return ti_context_build_c(lexer, bytes, quotient.scanner_state_quotient, cache);
}

std::vector<TransportMode> replay_ti_transport_witnesses(const automata::lexer::DFA& lexer,
                                                           std::span<const std::uint8_t> active,
                                                           const TerminalInterchangeabilityPartition& partition,
                                                           const std::vector<TiMergeRound>& rounds) {
  // Selects the overload that works from counts: the replay gets the number of lexer states and of
  // terminals, not the lexer.
  return replay_ti_transport_witnesses(lexer.state_count(), lexer.group_count(), active, partition, rounds);
}
StatePartition build_transport_coordinate_quotient(const IdMap& core, const std::vector<TransportMode>& modes) {
  return build_transport_coordinate_quotient(core.states.original_to_internal, modes);
}

namespace {

// The core artifact's classes are laid out after merging; the expanded
// artifact's keep the order the merge gave them.
MappedArtifact compact_with(MappedArtifact artifact, bool with_stats, bool ordered) {
  // These are pointers into the artifact's own DWA, so its states must stay in place until the
  // plan has been applied.
  std::vector<automata::Weight*> weights = automata::weighted_u32::collect_dwa_weights(artifact.automaton.dwa);
  // The plan is made while weights and id map still use the old ids. Both are then rewritten by
  // the one plan, which keeps the ids in the weights in step with the map.
  const l1::MappedCompactionPlan plan =
      l1::plan_mapped_compaction(weights, artifact.id_map, false, ordered, false, false);
  static_cast<void>(l1::apply_mapped_compaction(weights, artifact.id_map, with_stats, plan));
  return artifact;
}

}  // namespace

MappedArtifact compact_terminal_artifact(MappedArtifact artifact) {
  return compact_with(std::move(artifact), false, true);
}
MappedArtifact compact_terminal_artifact_with_stats(MappedArtifact artifact) {
  return compact_with(std::move(artifact), true, true);
}
MappedArtifact compact_expanded_terminal_artifact(MappedArtifact artifact) {
  return compact_with(std::move(artifact), false, false);
}
MappedArtifact compact_expanded_terminal_artifact_with_stats(MappedArtifact artifact) {
  return compact_with(std::move(artifact), true, false);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
