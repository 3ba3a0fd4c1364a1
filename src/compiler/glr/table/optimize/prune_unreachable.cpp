#include "compiler/glr/table/optimize/prune_unreachable.hpp"

#include "compiler/glr/table/optimize/table_renumber.hpp"

namespace quarvel::compiler::glr {

void prune_unreachable_states(GLRTable& table) {
  const std::uint32_t n = table.num_states;
  if (n == 0) return;
  std::vector<bool> reached(n, false);
  std::vector<std::uint32_t> stack{0};
  reached[0] = true;
  const auto visit = [&](std::uint32_t t) {
    // Out-of-range successors are ignored here; renumbering stops on them.
    if (t >= n || reached[t]) return;
    reached[t] = true;
    stack.push_back(t);
  };
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s < table.action_rows.size()) {
      for_each_row_action(table.action_rows[s], [&](std::uint32_t, const Action& a) { for_each_action_state(a, visit); });
    }
    if (s < table.goto_rows.size()) {
      table.goto_rows[s].for_each([&](std::uint32_t, const StateTarget& target) { visit(target.target); });
    }
  }
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> new_numbers(n, 0);
  std::vector<bool> dropped(n, false);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (reached[s]) {
      new_numbers[s] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(s);
    } else {
      dropped[s] = true;
    }
  }
  if (kept.size() == n) return;
  // Dropped states are never named by kept rows, so their numbers stay unused;
  // mapping them out of range makes any such reference stop loudly.
  for (std::uint32_t s = 0; s < n; ++s)
    if (dropped[s]) new_numbers[s] = 0xFFFFFFFFu;
  renumber_table(table, kept, new_numbers, dropped);
}

}  // namespace quarvel::compiler::glr
