#include "compiler/glr/table/optimize/table_renumber.hpp"

#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// The old rows are dropped afterwards, so a sparse row's actions are moved
// rather than copied. The cells go in in the old row's order, as a copy
// would insert them, so the new map takes the same form and order.
ActionRow renumbered_row(ActionRow& row, const std::vector<std::uint32_t>& new_numbers) {
  auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind);
  if (sparse == nullptr) {
    return ActionRow{ActionRow::Sparse{collect_row_actions(row, [&](const Action& a) {
      return action_to_classes(a, new_numbers);
    })}};
  }
  ActionMap map;
  map.reserve(sparse->map.size());
  sparse->map.for_each_mut([&](std::uint32_t terminal, Action& action) {
    remap_action_states(action, new_numbers);
    map.insert(terminal, std::move(action));
  });
  return ActionRow{ActionRow::Sparse{std::move(map)}};
}

}  // namespace

void renumber_table(GLRTable& table, const std::vector<std::uint32_t>& kept,
                    const std::vector<std::uint32_t>& new_numbers, const std::vector<bool>& dropped) {
  const bool has_advance = table.advance_rows.size() == table.num_states;
  std::vector<ActionRow> action_rows;
  action_rows.reserve(kept.size());
  std::vector<GotoRow> goto_rows;
  goto_rows.reserve(kept.size());
  std::vector<BitSet> advance_rows;
  for (std::uint32_t s : kept) {
    if (s >= table.action_rows.size() || s >= table.goto_rows.size()) {
      internal_stop("renumbering: state index out of range");
    }
    action_rows.push_back(renumbered_row(table.action_rows[s], new_numbers));
    GotoRow row;
    row.reserve(table.goto_rows[s].size());
    table.goto_rows[s].for_each([&](std::uint32_t nonterminal, const StateTarget& target) {
      if (target.target >= new_numbers.size()) internal_stop("renumbering: goto target out of range");
      goto_row_insert(row, nonterminal, new_numbers[target.target], target.replace);
    });
    goto_rows.push_back(std::move(row));
    if (has_advance) advance_rows.push_back(std::move(table.advance_rows[s]));
  }
  absl::btree_set<std::pair<std::uint32_t, std::uint32_t>> forwarded;
  for (const auto& [state, terminal] : table.forwarded_shifts) {
    if (state >= new_numbers.size() || dropped[state]) continue;
    forwarded.emplace(new_numbers[state], terminal);
  }
  table.action_rows = std::move(action_rows);
  table.goto_rows = std::move(goto_rows);
  if (has_advance) table.advance_rows = std::move(advance_rows);
  table.forwarded_shifts = std::move(forwarded);
  table.num_states = static_cast<std::uint32_t>(kept.size());
}

}  // namespace quarvel::compiler::glr
