#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_seams.hpp"

#include <absl/container/flat_hash_map.h>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

L2pEquivalenceResult run_combined_equivalence(const CombinedEquivalenceInputs& in) {
  L2pEquivalenceResult result;
  const std::uint32_t states = in.lexer.state_count();
  std::vector<std::uint32_t> state_classes(states);
  for (std::uint32_t s = 0; s < states; ++s) state_classes[s] = s;
  result.id_map.states = class_map_from_classes(std::move(state_classes), states);

  // Internal tokens follow ascending token id. Tokens with equal bytes
  // share one: the prefix tree holds one value per byte string, so a second
  // internal token of the same bytes would carry no word at all.
  const auto& entries = in.tokens.entries();
  ClassMap& tokens = result.id_map.tokens;
  if (!entries.empty()) tokens.original_to_internal.assign(std::size_t{entries.back().token_id} + 1, UNMAPPED);
  absl::flat_hash_map<std::string_view, std::uint32_t> by_bytes;
  for (const ds::VocabEntry& entry : entries) {
    const auto [it, inserted] = by_bytes.try_emplace(entry.bytes, tokens.class_count());
    if (inserted) {
      tokens.internal_to_originals.emplace_back();
      tokens.representatives.push_back(entry.token_id);
    }
    tokens.original_to_internal[entry.token_id] = it->second;
    tokens.internal_to_originals[it->second].push_back(entry.token_id);
  }
  return result;
}

std::optional<GlobalTokenPositionQuotient> global_token_position_quotient(const automata::lexer::DFA&,
                                                                          const ds::Vocab&,
                                                                          std::span<const std::uint32_t>) {
  return std::nullopt;
}

namespace {

MappedArtifact compact_with(MappedArtifact artifact, bool with_stats) {
  std::vector<automata::Weight*> weights = automata::weighted_u32::collect_dwa_weights(artifact.automaton.dwa);
  const l1::MappedCompactionPlan plan =
      l1::plan_mapped_compaction(weights, artifact.id_map, false, false, true, true);
  static_cast<void>(l1::apply_mapped_compaction(weights, artifact.id_map, with_stats, plan));
  return artifact;
}

}  // namespace

MappedArtifact compact_terminal_artifact(MappedArtifact artifact) { return compact_with(std::move(artifact), false); }
MappedArtifact compact_terminal_artifact_with_stats(MappedArtifact artifact) {
  return compact_with(std::move(artifact), true);
}
MappedArtifact compact_expanded_terminal_artifact(MappedArtifact artifact) {
  return compact_with(std::move(artifact), false);
}
MappedArtifact compact_expanded_terminal_artifact_with_stats(MappedArtifact artifact) {
  return compact_with(std::move(artifact), true);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
