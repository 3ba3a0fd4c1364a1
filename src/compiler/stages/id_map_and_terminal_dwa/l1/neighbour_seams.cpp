/*
 * Forwards the two compaction calls of the L1 builders to the mapped-artifact compaction and
 * translates between its types and the L1 ones. A plan must be made first and is then passed to
 * the apply call, which takes the id map by mutable reference.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

MappedCompactionPlan plan_mapped_compaction(std::span<automata::Weight* const> weights, const IdMap& id_map, bool a,
                                            bool b, bool c, bool d) {
  return {mapped_artifact::compaction::plan_mapped_compaction(weights, id_map, a, b, c, d)};
}

std::optional<MappedCompactionStats> apply_mapped_compaction(std::span<automata::Weight* const> weights, IdMap& id_map,
                                                             bool with_stats, const MappedCompactionPlan& plan) {
  const mapped_artifact::compaction::AppliedCompaction applied =
      mapped_artifact::compaction::apply_mapped_compaction(weights, id_map, with_stats, plan.plan);
  // The compaction has already run at this point, so an empty result means that no statistics were
  // asked for, not that nothing was applied.
  if (!with_stats) return std::nullopt;
  MappedCompactionStats stats;
  stats.tsids_before = applied.tsids_before;
  stats.tsids_after = applied.tsids_after;
  stats.tokens_before = applied.tokens_before;
  stats.tokens_after = applied.tokens_after;
  // When the compaction reports no interned ranges, both range counts stay at 0.
  if (applied.interned_ranges) {
    stats.token_ranges_before = applied.interned_ranges->first;
    stats.token_ranges_after = applied.interned_ranges->second;
  }
  return stats;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
