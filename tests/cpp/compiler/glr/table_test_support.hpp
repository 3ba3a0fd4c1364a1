// Small builders for hand-made parse tables.
#pragma once

#include <initializer_list>
#include <utility>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr::testing {

// `replace` is part of an action's equality, so tests that care about it have to pass it.
inline Action shift_to(std::uint32_t target, bool replace = false) { return {Action::Shift{target, replace}}; }
inline Action reduce_by(std::uint32_t nonterminal, std::uint32_t pop) { return {Action::Reduce{nonterminal, pop}}; }
inline Action accept() { return {Action::Accept{}}; }
inline Action guarded(std::vector<GuardedStackShift> shifts) { return {Action::GuardedStackShifts{std::move(shifts)}}; }
inline Action stack_shifts(std::vector<StackShift> shifts) { return {Action::StackShifts{std::move(shifts)}}; }
inline Action split_of(std::optional<StateTarget> shift, std::vector<ReducePair> reduces, bool accept = false) {
  return Action{Action::Split{shift, std::move(reduces), accept}};
}

// A terminal given twice keeps its last action. Up to eight cells stay in list form, where
// iteration follows the order written here.
inline ActionRow sparse_row(std::initializer_list<std::pair<std::uint32_t, Action>> cells) {
  ActionRow::Sparse row;
  for (const auto& [t, a] : cells) action_map_insert(row.map, t, a);
  return ActionRow{std::move(row)};
}

inline GotoRow goto_row(std::initializer_list<std::pair<std::uint32_t, StateTarget>> entries) {
  GotoRow row;
  for (const auto& [n, target] : entries) goto_row_insert(row, n, target.target, target.replace);
  return row;
}

// A table of `rows.size()` states with empty goto rows unless given.
inline GLRTable table_of(std::uint32_t num_terminals, std::vector<ActionRow> rows, std::vector<GotoRow> gotos = {}) {
  GLRTable t;
  // Must be read before `rows` is moved from below.
  t.num_states = static_cast<std::uint32_t>(rows.size());
  t.num_terminals = num_terminals;
  t.action_rows = std::move(rows);
  t.goto_rows = std::move(gotos);
  // Missing goto rows are filled in as empty ones, and extra ones are cut off. Advance rows are
  // left empty, so a test that needs them calls `rebuild_advance_rows`.
  t.goto_rows.resize(t.num_states);
  return t;
}

}  // namespace quarvel::compiler::glr::testing
