#include "compiler/stages/id_map_and_terminal_dwa/merge/compaction_wrappers.hpp"

#include <vector>

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// SEAM(mapped artifact compaction): the planner and the apply step are the
// identity plan for now (merges nothing), so the counts after are the
// counts before and every weight keeps its meaning.
CompactionCounts compact(MappedDwa& pair, bool ordered, bool range_count) {
  {
    std::vector<automata::Weight*> weights = automata::weighted_u32::collect_dwa_weights(pair.dwa);
    const l1::MappedCompactionPlan plan = l1::plan_mapped_compaction(weights, pair.id_map, false, ordered, false, false);
    static_cast<void>(l1::apply_mapped_compaction(weights, pair.id_map, range_count, plan));
  }
  return {pair.id_map.states.class_count(), pair.id_map.tokens.class_count()};
}

}  // namespace

CompactionCounts compact_terminal_artifact(MappedDwa& pair) { return compact(pair, true, false); }
CompactionCounts compact_terminal_artifact_with_stats(MappedDwa& pair) { return compact(pair, true, true); }
CompactionCounts compact_terminal_artifact_unordered(MappedDwa& pair) { return compact(pair, false, false); }
CompactionCounts compact_terminal_artifact_unordered_with_stats(MappedDwa& pair) { return compact(pair, false, true); }

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
