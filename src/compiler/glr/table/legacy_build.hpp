// The same-core legacy build: the canonical LR(1) table, shrunk by merging
// states of equal core as far as their rows allow (same-core refinement).
// Canonical tables above QUARVEL_SAME_CORE_MAX_PRE_MERGE_STATES states
// (default 4096, 0 no cap) stay unmerged. The result is LegacyRowBisim and
// Exact. First build of the LegacyRowBisim mode and fallback of the
// core-merged mode; the item sets are read, not consumed.
#pragma once

#include <tbb/task_arena.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

inline constexpr std::uint32_t DEFAULT_SAME_CORE_MAX_PRE_MERGE_STATES = 4096;

// None means no cap.
std::optional<std::uint32_t> same_core_merge_cap();
GLRTable glr_legacy_build(const AnalyzedGrammar& grammar, const LR1Automaton& automaton,
                          tbb::task_arena* pool = nullptr);

}  // namespace quarvel::compiler::glr
