/*
 * Rewrites multi-push stack shifts so that two shifts of a cell differing in one lower pushed
 * state share it, provided one state's goto row is contained in the other's. Each cell's shifts
 * are copied, rewritten and turned back into an action, or the cell is removed if no action
 * results. Goto rows are only read, so the cells do not influence one another.
 */
#include "compiler/glr/table/optimize/stack_shift_canonicalize.hpp"

#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

const GotoRow& pushed_goto_row(const std::vector<GotoRow>& gotos, std::uint32_t state) {
  if (state >= gotos.size()) internal_stop("index out of range: pushed state " + std::to_string(state) + " outside the goto rows");
  return gotos[state];
}

// Equal everywhere except at position k.
bool differ_only_at(const StackShift& a, const StackShift& b, std::size_t k) {
  // The size test comes first because the ranges after it assume equal lengths and k inside both.
  // Identical shifts pass too, since position k is not compared.
  return a.pop == b.pop && a.pushes.size() == b.pushes.size() &&
         std::equal(a.pushes.begin(), a.pushes.begin() + k, b.pushes.begin()) &&
         std::equal(a.pushes.begin() + k + 1, a.pushes.end(), b.pushes.begin() + k + 1);
}

void clear_advance_bit(GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (table.advance_rows.size() != table.num_states) return;
  std::uint64_t bit = terminal;
  // End of input uses the bit after the last terminal: with 70 terminals it is bit 70, which is
  // word 1, bit 6.
  if (terminal == END_OF_INPUT) {
    bit = table.num_terminals;
  } else if (terminal >= table.num_terminals) {
    return;
  }
  BitSet& row = table.advance_rows[state];
  if (bit >= row.len) return;
  row.words[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

}  // namespace

bool stack_shift_canonicalization_disabled() {
  return glr_env_flag("QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION");
}

// Every goto of x must exist in y with an equal target, so an empty row is contained in any row.
bool goto_row_contained_in(const std::vector<GotoRow>& gotos, std::uint32_t x, std::uint32_t y) {
  const GotoRow& big = pushed_goto_row(gotos, y);
  bool contained = true;
  pushed_goto_row(gotos, x).for_each([&](std::uint32_t n, const StateTarget& target) {
    const StateTarget* other = big.find(n);
    contained = contained && other != nullptr && *other == target;
  });
  return contained;
}

void canonicalize_predecessors(const std::vector<GotoRow>& gotos, std::vector<StackShift>& shifts) {
  for (std::size_t i = 1; i < shifts.size(); ++i) {
    const std::size_t length = shifts[i].pushes.size();
    if (length < 2) continue;
    // The last push is left alone: it becomes the top, whose actions are read next, while lower
    // entries matter for their gotos once a reduction exposes them.
    for (std::size_t k = 0; k + 1 < length; ++k) {
      for (std::size_t j = 0; j < i; ++j) {
        if (!differ_only_at(shifts[i], shifts[j], k)) continue;
        const std::uint32_t x = shifts[i].pushes[k];
        const std::uint32_t y = shifts[j].pushes[k];
        if (x == y) break;
        // The state with the larger row wins: {3, 9} and {5, 9} both become {5, 9} if row 3 is
        // contained in row 5. For equal rows the earlier shift's state is taken.
        if (goto_row_contained_in(gotos, x, y)) {
          shifts[i].pushes[k] = y;
          break;
        }
        if (goto_row_contained_in(gotos, y, x)) {
          shifts[j].pushes[k] = x;
          break;
        }
      }
    }
  }
}

void canonicalize_stack_shift_predecessors(GLRTable& table) {
  if (stack_shift_canonicalization_disabled()) return;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    // Cells are collected first because the updates below change the very row being iterated.
    std::vector<std::pair<std::uint32_t, std::vector<StackShift>>> cells;
    for_each_row_action(table.action_rows[s], [&](std::uint32_t t, const Action& a) {
      if (const auto* shifts = std::get_if<Action::StackShifts>(&a.kind)) cells.emplace_back(t, shifts->shifts);
    });
    for (auto& [t, shifts] : cells) {
      canonicalize_predecessors(table.goto_rows, shifts);
      std::optional<Action> action = stack_shifts_to_action(std::move(shifts));
      if (action) {
        row_set_action(table.action_rows[s], t, std::move(*action));
      } else {
        row_remove_action(table.action_rows[s], t);
        clear_advance_bit(table, s, t);
      }
    }
  }
}

}  // namespace quarvel::compiler::glr
