// Reduce-cell inlining into stack shifts: for one state, every cell whose
// action is a reduction (a Reduce, or a Split without accept holding a
// reduce) gets a proposed replacement computed from the cell's stack
// effects: a Shift, StackShifts or GuardedStackShifts action, or an outcome
// code saying why none is proposed. Only reads the table; writes the
// caller's ancestor cache, dependency list and budget record, so one state
// per task can run on worker threads. The proposals are applied elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

enum class CellInlineOutcome : std::uint8_t {
  NotApplicable = 0,
  GaveUp = 1,
  NoEffects = 2,
  UnitSinglePush = 3,
  UnitReplaceChain = 4,
  Rejected = 5,
  Replace = 6,
};

struct CellInlineResult {
  std::uint32_t terminal = 0;
  std::optional<Action> action;  // only with Replace
  CellInlineOutcome outcome = CellInlineOutcome::NotApplicable;
};

using CellSet = absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>>;

struct ReduceCellContext {
  const GLRTable& table;
  const std::vector<StateList>& predecessors;
  std::uint32_t state = 0;
  const CellSet* cells = nullptr;  // none: every eligible cell
  AncestorCache& ancestors;
  std::vector<CellDependency>& dependencies;
  InliningBudget& budget;
};

bool reduce_cell_eligible(const Action& action);
// Some cell of the state's row is eligible: a Reduce, or a Split without
// accept holding a reduce. A Default row is read densely, so its default
// counts only below its own terminal count.
bool row_holds_reduce(const GLRTable& table, std::uint32_t state);
// One result per evaluated cell, in the row's iteration order.
std::vector<CellInlineResult> evaluate_reduce_cells(const ReduceCellContext& context);
std::pair<std::optional<Action>, CellInlineOutcome> inline_reduce_cell(const ReduceCellContext& context,
                                                                      std::uint32_t terminal, const Action& action);
// A unit reduction whose every predecessor's goto target replaces its top on
// the terminal (a non-forwarded replacing shift): inlining it gains nothing.
bool unit_reduction_feeds_replace_shifts(const ReduceCellContext& context, std::uint32_t terminal, const Action& action);

}  // namespace quarvel::compiler::glr
