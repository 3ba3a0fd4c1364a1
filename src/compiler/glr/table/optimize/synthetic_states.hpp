// Synthetic states and the resolution of unit-reduction cells, the
// constructions that unit reduction inlining calls on its calling thread.
//
// A synthetic state stands for a set of base states (its member set, sorted,
// without repeats) and holds the merge of their rows: where two members shift
// (or go) to different targets with the same replace flag, the merged cell
// shifts to the synthetic state of the union of the targets' member sets,
// built on demand and interned, so one set gives one state. A state is
// numbered (and interned) before its rows are built, so a merge that meets
// its own set again gets the state back; a build that fails removes the
// state and every state created under it, and its set is not tried again in
// the same run. Merged terminals and nonterminals go in ascending order and
// members in set order, which fixes the numbering of synthetic states.
//
// `resolve_unit_reduction_cell` follows the unit reductions (pop length 1)
// of one cell through the one goto target all qualifying predecessors agree
// on, replacing each by what that target does on the same terminal; a cell
// met again on its own path is left as it is, which ends reduction cycles.
//
// Every operation charges the inlining budget; an exhausted budget makes it
// fail, and the driver then undoes the whole pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

using Cell = std::pair<std::uint32_t, std::uint32_t>;  // (state, terminal)
// Continuation cell -> the cells whose result was computed from it.
using CellDependencyMap = absl::flat_hash_map<Cell, std::vector<Cell>>;

// What one run of unit reduction inlining knows about the states it made.
struct SyntheticStates {
  std::vector<StateList> member_sets;  // one per table state; {s} for a base state
  absl::flat_hash_map<StateList, std::uint32_t> index;
  absl::flat_hash_set<StateList> failed;
};

// Every table state a base state of its own.
SyntheticStates base_member_sets(std::uint32_t num_states);

// The context every merge carries.
struct MergeContext {
  GLRTable& table;
  SyntheticStates& synthetic;
  InliningBudget& budget;
};

// Charges one cell; false when that, an earlier abort or the clock fails.
bool inlining_cell_check(InliningBudget& budget);

// Conflict (true) or success (false).
bool pending_action_add_shift(PendingAction& pending, std::uint32_t target, bool replace, MergeContext& context);
bool pending_action_add_action(PendingAction& pending, Action action, MergeContext& context);
// Cells in ascending terminal order; empty pending actions are dropped.
ActionRow sparse_row_from_pending_actions(std::map<std::uint32_t, PendingAction> cells);

BitSet member_set_advance_row(const GLRTable& table, const StateList& members);
std::optional<ActionRow> merge_member_action_rows(const StateList& members, MergeContext& context);
std::optional<GotoRow> merge_member_goto_rows(const StateList& members, MergeContext& context);
// `members` sorted, without repeats, not empty; one member gives itself.
std::optional<std::uint32_t> intern_synthetic_state(const StateList& members, MergeContext& context);
bool failed_member_set_contains(const SyntheticStates& synthetic, const StateList& members);

// The one state a unit reduction of `lhs` in `state` leads to from every
// predecessor with a goto on it, when that state's goto row equals the
// reducing state's and no replacing goto is involved.
std::optional<std::uint32_t> unit_reduction_goto_target(const GLRTable& table,
                                                        const std::vector<StateList>& predecessors,
                                                        std::uint32_t state, std::uint32_t lhs);

struct CellResolution {
  enum class Kind { Failed, Unchanged, Removed, Resolved } kind = Kind::Unchanged;
  std::optional<Action> action;  // with Resolved
};

// Nested unit reductions one resolution follows before it gives up.
inline constexpr std::size_t MAX_UNIT_RESOLUTION_DEPTH = 512;

struct UnitResolutionContext {
  MergeContext merge;
  const std::vector<StateList>& predecessors;
  std::set<Cell> in_progress;
  Cell origin;
  CellDependencyMap& dependencies;
};

CellResolution resolve_unit_reduction_cell(UnitResolutionContext& context, Cell cell, Action action);

}  // namespace quarvel::compiler::glr
