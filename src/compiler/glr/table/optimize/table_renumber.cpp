#include "compiler/glr/table/optimize/table_renumber.hpp"

#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// The old rows are dropped afterwards, so a sparse row is renumbered in
// place: its cells keep their keys, and settling gives the map the form and
// order that inserting them again in the old row's order would give.
ActionRow renumbered_row(ActionRow& row, const std::vector<std::uint32_t>& new_numbers) {
  auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind);
  if (sparse == nullptr) {
    return ActionRow{ActionRow::Sparse{collect_row_actions(row, [&](const Action& a) {
      return action_to_classes(a, new_numbers);
    })}};
  }
  sparse->map.for_each_mut([&](std::uint32_t, Action& action) { remap_action_states(action, new_numbers); });
  sparse->map.settle_as_reinserted();
  return std::move(row);
}

GotoRow renumbered_gotos(GotoRow& row, const std::vector<std::uint32_t>& new_numbers) {
  row.for_each_mut([&](std::uint32_t, StateTarget& target) {
    if (target.target >= new_numbers.size()) internal_stop("renumbering: goto target out of range");
    target.target = new_numbers[target.target];
  });
  row.settle_as_reinserted();
  return std::move(row);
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
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::uint32_t s = kept[k];
    if (s >= table.action_rows.size() || s >= table.goto_rows.size()) {
      internal_stop("renumbering: state index out of range");
    }
    // Rows are taken over in place, so a state kept twice would be renumbered twice.
    if (k > 0 && s <= kept[k - 1]) internal_stop("renumbering: kept states not ascending");
    action_rows.push_back(renumbered_row(table.action_rows[s], new_numbers));
    goto_rows.push_back(renumbered_gotos(table.goto_rows[s], new_numbers));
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
