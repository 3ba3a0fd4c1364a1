/*
 * Advances one parser stack over one terminal by carrying out the action listed for its top state.
 * The shortcut at the end first rules out the template route, then finds the single top value and
 * its action, and passes both to a dispatcher that picks a method by action kind. None means that
 * nothing was decided here, so it must stay distinct from a present but empty result.
 */
#include "runtime/commit/stack_shift.hpp"

#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/virtual_stack.hpp"

namespace quarvel::runtime::commit {

namespace {

using compiler::glr::Action;
using compiler::glr::GLRTable;
using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;

std::optional<LeveledGss> single_stack_shift(const LeveledGss& gss, const compiler::glr::StackShift& shift) {
  if (!ds::gss::is_interface_over_segment(gss)) return std::nullopt;
  ds::gss::VirtualStack vs = ds::gss::vstack_from_segment_root(gss);
  // A nonzero return declines before any push. All changes go to the virtual stack, so the caller
  // can still use the input for another route.
  if (ds::gss::vstack_pop_n(vs, shift.pop) != 0) return std::nullopt;
  // Pushes go in list order, so the last entry becomes the new top.
  for (std::uint32_t v : shift.pushes) ds::gss::vstack_push_lazy(vs, v);
  return ds::gss::vstack_into_gss(std::move(vs));
}

// Reductions on the explicit values until an action consumes the terminal.
std::optional<LeveledGss> reduce_run(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  // Room for every stack taken here (no deeper than the limit) and the
  // pushes of its reductions, without a heap buffer.
  absl::InlinedVector<std::uint32_t, STACK_SHIFT_EXPLICIT_LIMIT + 16> values;
  std::optional<TerminalsDisallowed> side_map = ds::gss::linear_prefix_into(gss, STACK_SHIFT_EXPLICIT_LIMIT, values);
  if (!side_map || values.empty()) return std::nullopt;
  // The span is taken afresh at each call, because a resize or push_back can change the length and
  // move the buffer.
  const auto pushed = [&] { return std::span<const std::uint32_t>(values.data(), values.size()); };
  const Action* action = compiler::glr::state_action(table, values.back(), terminal);
  while (action) {
    const auto* reduce = std::get_if<Action::Reduce>(&action->kind);
    if (!reduce) break;
    // One value must remain, since the goto is looked up on it: with 3 values a pop of 2 goes on,
    // a pop of 3 declines.
    if (reduce->pop >= values.size()) return std::nullopt;
    values.resize(values.size() - reduce->pop);
    const compiler::glr::StateTarget* go = compiler::glr::goto_lookup(table, values.back(), reduce->nonterminal);
    if (!go) return std::nullopt;
    // For example, [0, 5, 7] with pop 1 leaves [0, 5]; a goto to 9 then gives [0, 9] with replace
    // and [0, 5, 9] without.
    if (go->replace) values.back() = go->target;
    else values.push_back(go->target);
    // A reduction consumes no input, so the same terminal is looked up again on the new top.
    action = compiler::glr::state_action(table, values.back(), terminal);
  }
  if (!action) return std::nullopt;
  if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
    if (shift->replace) values.back() = shift->target;
    else values.push_back(shift->target);
    return ds::gss::gss_push_borrowed_values(pushed(), std::move(*side_map));
  }
  if (const auto* effects = std::get_if<Action::StackShifts>(&action->kind)) {
    LeveledGss s = ds::gss::gss_push_borrowed_values(pushed(), std::move(*side_map));
    return compiler::glr::apply_stack_effects_to_gss(std::move(s), effects->shifts);
  }
  // Other kinds reached after a reduction, such as GuardedStackShifts, decline.
  return std::nullopt;
}

}  // namespace

std::optional<LeveledGss> apply_stack_shift(const GLRTable& table, const LeveledGss& gss, std::uint32_t top_state,
                                            std::uint32_t terminal, const Action& action) {
  if (const auto* shift = std::get_if<Action::Shift>(&action.kind))
    return ds::gss::gss_push_consuming<TerminalsDisallowed>(gss, shift->target, shift->replace);
  if (const auto* effects = std::get_if<Action::StackShifts>(&action.kind)) {
    // A decline from the single form is returned as it is; the general effect application is not
    // tried after it.
    if (effects->shifts.size() == 1) return single_stack_shift(gss, effects->shifts.front());
    return compiler::glr::apply_stack_effects_to_gss(gss, effects->shifts);
  }
  if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&action.kind)) {
    // This is the one branch that reads the top state passed in; the reduction run takes its own
    // from the explicit values.
    const compiler::glr::GuardedShiftEntry* entry = compiler::glr::guarded_shift_entry(table, top_state, terminal);
    if (!entry) return std::nullopt;
    return compiler::glr::guarded_shifts_with_fallback(gss, guarded->shifts, entry);
  }
  if (std::holds_alternative<Action::Reduce>(action.kind)) return reduce_run(table, gss, terminal);
  return std::nullopt;
}

std::optional<LeveledGss> stack_shift_shortcut(const Constraint& record, const LeveledGss& gss, std::uint32_t terminal,
                                               const AdvanceRoute& route) {
  if (advance_uses_template(record, terminal, route)) return std::nullopt;
  const std::optional<std::uint32_t> q = ds::gss::linear_top_value(gss);
  if (!q) return std::nullopt;
  const Action* action = compiler::glr::state_action(record.table, *q, terminal);
  if (!action) return std::nullopt;
  return apply_stack_shift(record.table, gss, *q, terminal, *action);
}

}  // namespace quarvel::runtime::commit
