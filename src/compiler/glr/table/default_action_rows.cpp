/*
 * Rewrites sparse action rows as one default action plus exceptions, where that takes fewer
 * entries; default_form decides and builds, and the loop swaps the row in place.
 */
#include "compiler/glr/table/default_action_rows.hpp"

#include "platform/flat_hash.hpp"

namespace quarvel::compiler::glr {

namespace {

std::optional<ActionRow> default_form(const ActionMap& map, std::uint32_t num_terminals) {
  if (num_terminals == 0 || map.empty()) return std::nullopt;
  bool has_foreign_terminal = false;
  platform::FlatHashMap<Action, std::size_t, ActionHash> counts;
  map.for_each([&](std::uint32_t t, const Action& a) {
    if (t >= num_terminals) has_foreign_terminal = true;
    ++counts[a];
  });
  if (has_foreign_terminal) return std::nullopt;
  // Ties: the first action of the row's iteration with the top count, so the
  // choice does not hang on hash-map order.
  const Action* best = nullptr;
  std::size_t best_count = 0;
  map.for_each([&](std::uint32_t, const Action& a) {
    const std::size_t c = counts[a];
    if (c > best_count) {
      best = &a;
      best_count = c;
    }
  });
  // The new form costs one default plus an exception per terminal without it. With 10 terminals
  // and 8 cells, 6 of them equal, that is 5 entries against 8, so the row converts; with 3 equal
  // it is 8 against 8 and stays.
  if (std::uint64_t{num_terminals} + 1 - best_count >= map.size()) return std::nullopt;
  ActionRow::Default row{*best, {}, num_terminals};
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    const Action* a = map.find(t);
    if (a == nullptr) {
      // An absent cell needs an explicit empty exception, or a lookup would return the default
      // action.
      exception_map_insert(row.exceptions, t, std::nullopt);
    } else if (!(*a == row.default_action)) {
      exception_map_insert(row.exceptions, t, *a);
    }
  }
  return ActionRow{std::move(row)};
}

}  // namespace

void apply_default_action_rows(GLRTable& table) {
  for (ActionRow& row : table.action_rows) {
    const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind);
    if (sparse == nullptr) continue;
    // `sparse` points into `row`, so the new row is complete before the old one is overwritten.
    if (std::optional<ActionRow> converted = default_form(sparse->map, table.num_terminals)) row = std::move(*converted);
  }
}

}  // namespace quarvel::compiler::glr
