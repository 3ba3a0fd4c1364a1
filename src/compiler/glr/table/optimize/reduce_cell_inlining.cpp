/*
 * Works out, for the reduce cells of one state, whether the reduction can be replaced by the stack
 * shifts it leads to. A cell is first tested for a unit reduction that only feeds replacing
 * shifts; otherwise its effects are enumerated, normalised and turned into a guarded list or a
 * plain action. Results go back as proposals, each with an outcome, and the row itself is not
 * written. The cells share the dependency list and the budget of the context.
 */
#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"

#include <algorithm>
#include <string>

#include "compiler/glr/table/optimize/stack_shift_canonicalize.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// A split counts only when its shift replaces the top and neither a reduce nor an accept stands
// beside it.
bool replacing_shift_only(const Action& action) {
  if (const auto* shift = std::get_if<Action::Shift>(&action.kind)) return shift->replace;
  if (const auto* split = std::get_if<Action::Split>(&action.kind)) {
    return split->shift && split->shift->replace && split->reduces.empty() && !split->accept;
  }
  return false;
}

// Guards sorted and without repeats, empty guards and pushless records gone,
// records sorted without repeats.
std::vector<GuardedStackShift> normalised(std::vector<GuardedStackShift> records) {
  std::vector<GuardedStackShift> out;
  for (GuardedStackShift& r : records) {
    // Unlike normalize_guarded_stack_shifts, this drops records without pushes, so non-empty input
    // can give an empty result, which inline_reduce_cell reports as Rejected.
    if (r.pushes.empty()) continue;
    std::vector<StackShiftGuard> guards;
    for (StackShiftGuard& g : r.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
      if (!g.states.empty()) guards.push_back(std::move(g));
    }
    std::stable_sort(guards.begin(), guards.end(), [](const auto& a, const auto& b) { return a.pop < b.pop; });
    guards.erase(std::unique(guards.begin(), guards.end()), guards.end());
    r.guards = std::move(guards);
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compare_guarded_stack_shifts(a, b) < 0; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool reduce_cell_eligible(const Action& action) {
  if (std::holds_alternative<Action::Reduce>(action.kind)) return true;
  const auto* split = std::get_if<Action::Split>(&action.kind);
  // An accept rules the split out, since the shift lists built as a replacement have no place for
  // it.
  return split && !split->accept && !split->reduces.empty();
}

bool row_holds_reduce(const GLRTable& table, std::uint32_t state) {
  if (state >= table.action_rows.size()) internal_stop("index out of range: state " + std::to_string(state) + " has no action row");
  bool holds = false;
  for_each_row_action(table.action_rows[state], [&](std::uint32_t, const Action& a) {
    if (!holds) holds = reduce_cell_eligible(a);
  });
  return holds;
}

// For each predecessor, the goto on the reduced nonterminal gives a state h, whose cell on the
// same terminal must be a replacing shift that is not in forwarded_shifts. With h 9 and 11, such a
// shift at 9 and no action at 11 give true, while a reduce at 11 gives false. Predecessors without
// a goto or a next action are skipped; if none is left, the answer is false.
bool unit_reduction_feeds_replace_shifts(const ReduceCellContext& context, std::uint32_t terminal, const Action& action) {
  const auto* reduce = std::get_if<Action::Reduce>(&action.kind);
  if (!reduce || reduce->pop != 1 || context.state >= context.predecessors.size()) return false;
  bool checked = false;
  for (std::uint32_t p : context.predecessors[context.state]) {
    const StateTarget* target = goto_lookup(context.table, p, reduce->nonterminal);
    if (!target || target->target >= context.table.action_rows.size()) continue;
    const std::uint32_t h = target->target;
    const Action* next = row_action(context.table.action_rows[h], terminal);
    if (!next) continue;
    // Recorded before the test, because a negative answer rests on that cell as much as a positive
    // one.
    context.dependencies.push_back({context.state, terminal, h, terminal});
    if (!replacing_shift_only(*next) || context.table.forwarded_shifts.contains({h, terminal})) return false;
    checked = true;
  }
  return checked;
}

std::pair<std::optional<Action>, CellInlineOutcome> inline_reduce_cell(const ReduceCellContext& context,
                                                                      std::uint32_t terminal, const Action& action) {
  if (!reduce_cell_eligible(action)) return {std::nullopt, CellInlineOutcome::NotApplicable};
  std::optional<StackEffectResult> result =
      enumerate_stack_effects_budgeted(context.table, context.predecessors, context.state, terminal, action,
                                       context.ancestors, context.dependencies, context.budget);
  if (!result) return {std::nullopt, CellInlineOutcome::GaveUp};
  const auto* reduce = std::get_if<Action::Reduce>(&action.kind);
  const bool unit = reduce && reduce->pop == 1;
  // The check for empty effects matters: all_of is true on an empty list, which would report
  // UnitSinglePush in place of NoEffects. This has to run before normalised, which is given the
  // effects by move.
  if (unit && result->reads_prior_stack && !result->effects.empty() &&
      std::all_of(result->effects.begin(), result->effects.end(), [](const auto& e) { return e.pushes.size() == 1; })) {
    return {std::nullopt, CellInlineOutcome::UnitSinglePush};
  }
  if (result->effects.empty()) return {std::nullopt, CellInlineOutcome::NoEffects};
  std::vector<GuardedStackShift> records = normalised(std::move(result->effects));
  if (records.empty()) return {std::nullopt, CellInlineOutcome::Rejected};
  const bool guarded = std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.guards.empty(); });
  if (guarded) {
    const std::optional<std::uint64_t> limit = env_limit_or_none("QUARVEL_MAX_GUARDED_STACK_EFFECTS");
    // Counted after repeats are gone, and inclusive: a limit of 8 lets 8 records through and
    // rejects 9.
    if (limit && records.size() > *limit) return {std::nullopt, CellInlineOutcome::Rejected};
    return {Action{Action::GuardedStackShifts{std::move(records)}}, CellInlineOutcome::Replace};
  }
  std::vector<StackShift> shifts;
  shifts.reserve(records.size());
  // No guard is lost in this conversion, since the branch above has taken every list that holds
  // one.
  for (GuardedStackShift& r : records) shifts.push_back(StackShift{r.pop, std::move(r.pushes)});
  if (!stack_shift_canonicalization_disabled()) canonicalize_predecessors(context.table.goto_rows, shifts);
  std::optional<Action> replacement = stack_shifts_to_action(std::move(shifts));
  if (!replacement) return {std::nullopt, CellInlineOutcome::Rejected};
  return {std::move(replacement), CellInlineOutcome::Replace};
}

std::vector<CellInlineResult> evaluate_reduce_cells(const ReduceCellContext& context) {
  std::vector<CellInlineResult> results;
  if (context.state >= context.table.action_rows.size()) return results;
  for_each_row_action(context.table.action_rows[context.state], [&](std::uint32_t t, const Action& a) {
    if (!reduce_cell_eligible(a)) return;
    // Cells outside the filter get no result at all, while eligible cells met after an abort still
    // get one, marked GaveUp. A null filter lets every eligible cell through.
    if (context.cells && !context.cells->contains({context.state, t})) return;
    if (context.budget.aborted()) {
      results.push_back({t, std::nullopt, CellInlineOutcome::GaveUp});
    } else if (unit_reduction_feeds_replace_shifts(context, t, a)) {
      results.push_back({t, std::nullopt, CellInlineOutcome::UnitReplaceChain});
    } else {
      auto [action, outcome] = inline_reduce_cell(context, t, a);
      results.push_back({t, std::move(action), outcome});
    }
  });
  return results;
}

}  // namespace quarvel::compiler::glr
