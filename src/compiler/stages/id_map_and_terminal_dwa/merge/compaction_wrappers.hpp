// The four entry points through which the terminal stages compact one DWA
// together with its id map, in place: plan over the DWA's weights, then
// apply the plan to the same weights and the id map. They differ only in
// the planner's order switch (whether merged classes are laid out after
// merging) and the apply step's range count (profiling only). Planning
// stays on the calling thread with the default layout.
//
// The DWA's states, transitions and labels never change; its weights are
// replaced by their compacted forms and the id map's classes merged and
// renumbered by the plan, so every weight keeps its meaning.
//
// Callers: the terminal DWA merge, the parser DWA merges.
#pragma once

#include <cstdint>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// A DWA with the id map whose ids its weights use, DWA first.
struct MappedDwa {
  automata::Dwa dwa;
  IdMap id_map;
};

struct CompactionCounts {
  std::uint32_t tsids_after = 0;
  std::uint32_t tokens_after = 0;
};

CompactionCounts compact_terminal_artifact(MappedDwa& pair);
CompactionCounts compact_terminal_artifact_with_stats(MappedDwa& pair);
CompactionCounts compact_terminal_artifact_unordered(MappedDwa& pair);
CompactionCounts compact_terminal_artifact_unordered_with_stats(MappedDwa& pair);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
