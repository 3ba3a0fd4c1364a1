#include "compiler/glr/table/optimize/table_renumber.hpp"

#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

void renumber_table(GLRTable& table, const std::vector<std::uint32_t>& kept,
                    const std::vector<std::uint32_t>& new_numbers, const std::vector<bool>& dropped) {
  const bool has_advance = table.advance_rows.size() == table.num_states;
  std::vector<ActionRow> action_rows =
      remapped_sparse_rows(table, kept, [&](Action a) {
        remap_action_states(a, new_numbers);
        return a;
      });
  std::vector<GotoRow> goto_rows;
  goto_rows.reserve(kept.size());
  std::vector<BitSet> advance_rows;
  for (std::uint32_t s : kept) {
    if (s >= table.goto_rows.size()) internal_stop("renumbering: state index out of range");
    GotoRow row;
    table.goto_rows[s].for_each([&](std::uint32_t nonterminal, const StateTarget& target) {
      if (target.target >= new_numbers.size()) internal_stop("renumbering: goto target out of range");
      goto_row_insert(row, nonterminal, new_numbers[target.target], target.replace);
    });
    goto_rows.push_back(std::move(row));
    if (has_advance) advance_rows.push_back(table.advance_rows[s]);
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
