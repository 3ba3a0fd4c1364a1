/*
 * Each entry point calls one helper that collects pointers to the DWA's weights, plans over them
 * and the id map, then applies the plan to both in place.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/compaction_wrappers.hpp"

#include <vector>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "compiler/stages/mapped_artifact/compaction/compaction.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

CompactionCounts compact(MappedDwa& pair, bool ordered, bool range_count) {
  {
    std::vector<automata::Weight*> weights = automata::weighted_u32::collect_dwa_weights(pair.dwa);
    const mapped_artifact::compaction::MappedCompactionPlan plan =
        mapped_artifact::compaction::plan_mapped_compaction(weights, pair.id_map, false, ordered, false, false);
    // The apply step takes the same pointer list the plan was computed over. Those pointers reach
    // into `pair.dwa`, so no state or transition may be added or removed while the list is in use.
    static_cast<void>(mapped_artifact::compaction::apply_mapped_compaction(weights, pair.id_map, range_count, plan));
  }
  // Counted after the apply step, so these are the numbers of classes left.
  return {pair.id_map.states.class_count(), pair.id_map.tokens.class_count()};
}

}  // namespace

CompactionCounts compact_terminal_artifact(MappedDwa& pair) { return compact(pair, true, false); }
CompactionCounts compact_terminal_artifact_with_stats(MappedDwa& pair) { return compact(pair, true, true); }
CompactionCounts compact_terminal_artifact_unordered(MappedDwa& pair) { return compact(pair, false, false); }
CompactionCounts compact_terminal_artifact_unordered_with_stats(MappedDwa& pair) { return compact(pair, false, true); }

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
