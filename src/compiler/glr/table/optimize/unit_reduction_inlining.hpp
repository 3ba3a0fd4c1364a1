// Unit reduction inlining: rewrites the reduction cells of a legacy table
// so that the parser reduces less. A chain of reductions becomes the shift
// or stack shift it ends in; where the chain depends on the states below
// the top, a StackShifts or GuardedStackShifts action, or a shift to a
// synthetic state standing for several base states.
//
// The work runs in iterations until one finds nothing left to change
// (stable) or a budget runs out. The outcome is all or nothing: a budget
// exhausted in any iteration, the iteration limit included, undoes every
// change through the journal, leaving the same cells with the same actions,
// the same row lists and the same state count as the input. A committed run
// keeps its synthetic states behind the base states and reports every base
// state with a changed cell. Profile lines (outcome and one per iteration)
// under QUARVEL_PROFILE_COMPILE or QUARVEL_PROFILE_COMPILE_SUMMARY, read at
// every call; the limits are read at every call too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/optimize/unit_inlining_scan.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

struct UnitInliningOutcome {
  std::vector<std::uint32_t> changed_states;  // ascending; empty after an abort
  std::optional<std::string> abort_reason;
  std::uint64_t iterations = 0;
  std::uint64_t cells = 0;
  std::uint64_t synthetic_states = 0;
  std::uint64_t stack_effect_visits = 0;
  double elapsed_ms = 0;
  bool aborted = false;
};

UnitInliningOutcome unit_reduction_inlining(GLRTable& table, tbb::task_arena* pool = nullptr);

// The iterations, on a table whose journal is open; the budget tells how
// they ended.
void unit_inlining_iterate(GLRTable& table, InliningBudget& budget, TableJournal& journal,
                           tbb::task_arena* pool = nullptr);

// For every state, the base states that can lie directly below it: shift and
// goto edges without replace (a synthetic source gives its members), then
// replacing edges carried to a fixpoint over the base states.
std::vector<StateList> unit_inlining_predecessors(const GLRTable& table, const std::vector<StateList>& member_sets,
                                                  std::uint32_t base_states);

}  // namespace quarvel::compiler::glr
