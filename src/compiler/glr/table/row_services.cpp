/*
 * Edits single cells of action rows and compares rows with state numbers read through a class
 * table. The edits keep a default row compact where they can and expand it to a sparse one where
 * its form cannot hold the cell. The comparisons go from whole rows to actions and on to stack
 * shifts, which are put into a canonical order first so that order and duplicates do not count.
 * Callers fetch a state's rows through state_rows and pass two of them to the equivalence test.
 */
#include "compiler/glr/table/row_services.hpp"

#include <algorithm>
#include <bit>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {


// Pop first, then the pushes' classes element by element, a proper prefix first.
int compare_under_classes(const StackShift& a, const StackShift& b, const std::vector<std::uint32_t>& classes) {
  // With states 4 and 5 both in class 1, pushes [4, 7] and [5] agree on the first element, so the
  // shorter [5] sorts first and the result is 1.
  if (a.pop != b.pop) return a.pop < b.pop ? -1 : 1;
  const std::size_t common = std::min(a.pushes.size(), b.pushes.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::uint32_t x = class_of_state(classes, a.pushes[i]);
    const std::uint32_t y = class_of_state(classes, b.pushes[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pushes.size() == b.pushes.size()) return 0;
  return a.pushes.size() < b.pushes.size() ? -1 : 1;
}

// Compares the lists as sets. If states 4 and 5 share a class, the pair "pop 1 push 4, pop 1 push
// 5" equals the single "pop 1 push 4", because both shrink to one entry.
bool stack_shifts_equal_under_classes(const std::vector<StackShift>& a, const std::vector<StackShift>& b,
                                      const std::vector<std::uint32_t>& classes) {
  const StackShiftRefs ca = canonical_stack_shift_refs(a, classes);
  const StackShiftRefs cb = canonical_stack_shift_refs(b, classes);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (compare_under_classes(*ca[i], *cb[i], classes) != 0) return false;
  return true;
}

bool actions_equal_under_classes(const Action& a, const Action& b, const std::vector<std::uint32_t>& classes) {
  // Guarantees that the std::get below finds the same kind in b. It also means that a Shift never
  // equals a StackShifts, even where both would do the same to the stack.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using A = std::decay_t<decltype(x)>;
        const A& y = std::get<A>(b.kind);
        if constexpr (std::is_same_v<A, Action::Shift>) {
          return x.replace == y.replace && class_of_state(classes, x.target) == class_of_state(classes, y.target);
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          return stack_shifts_equal_under_classes(x.shifts, y.shifts, classes);
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          // Guarded shifts are compared through copies mapped to classes; the kinds handled field
          // by field need no copy.
          return action_to_classes(a, classes) == action_to_classes(b, classes);
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          // Once this has passed, a shift in x implies one in y, so the test below may dereference
          // both.
          if (x.shift.has_value() != y.shift.has_value()) return false;
          if (x.shift && (x.shift->replace != y.shift->replace ||
                          class_of_state(classes, x.shift->target) != class_of_state(classes, y.shift->target))) {
            return false;
          }
          return x.reduces == y.reduces && x.accept == y.accept;
        } else {
          return x == y;
        }
      },
      a.kind);
}

}  // namespace

// Returns what the cell held before, or none if it had no action. In a default row, a cell set to
// the default loses its exception instead of storing a copy: with default A and exception B at
// terminal 5, setting A removes the exception and returns B.
std::optional<Action> row_set_action(ActionRow& row, std::uint32_t terminal, Action action) {
  if (auto* def = std::get_if<ActionRow::Default>(&row.kind)) {
    if (terminal >= def->num_terminals) {
      // A default covers only terminals below num_terminals, so the row turns sparse and control
      // falls through to the insert at the end. The expansion replaces row.kind, so def must not
      // be used after it.
      expand_default_row(row);
    } else {
      std::optional<Action> previous;
      if (const std::optional<Action>* exception = def->exceptions.find(terminal)) {
        // Copied before the map is changed, as the pointer leads into it. An exception without
        // content stands for a cell with no action, so previous may be none here.
        previous = *exception;
      } else {
        previous = def->default_action;
      }
      if (action == def->default_action) {
        def->exceptions.remove(terminal);
      } else {
        exception_map_insert(def->exceptions, terminal, std::move(action));
      }
      return previous;
    }
  }
  return action_map_insert(std::get<ActionRow::Sparse>(row.kind).map, terminal, std::move(action));
}

std::optional<Action> row_remove_action(ActionRow& row, std::uint32_t terminal) {
  if (auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) return sparse->map.remove(terminal);
  auto& def = std::get<ActionRow::Default>(row.kind);
  if (terminal >= def.num_terminals) {
    // The default does not reach this terminal, so erasing the entry is enough. The outer optional
    // tells whether there was an entry, the inner one whether it held an action.
    std::optional<std::optional<Action>> removed = def.exceptions.remove(terminal);
    return removed ? *removed : std::nullopt;
  }
  std::optional<Action> previous;
  if (const std::optional<Action>* exception = def.exceptions.find(terminal)) {
    if (!*exception) return std::nullopt;
    previous = *exception;
  } else {
    previous = def.default_action;
  }
  // The removal is stored as an empty exception. Merely erasing the entry would let the default
  // action show through again.
  exception_map_insert(def.exceptions, terminal, std::nullopt);
  return previous;
}

// The new map is finished before it is assigned, because the loop still reads the old content of
// the row.
void expand_default_row(ActionRow& row) {
  if (row.is_sparse()) return;
  ActionRow::Sparse sparse;
  for_each_row_action(row, [&](std::uint32_t t, const Action& a) { action_map_insert(sparse.map, t, a); });
  row.kind = std::move(sparse);
}

// Expanding first turns the default action and the exceptions into ordinary entries, so one loop
// reaches every state number. The row stays sparse afterwards.
void remap_row_states(ActionRow& row, const std::vector<std::uint32_t>& renumbering) {
  expand_default_row(row);
  auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind);
  if (sparse == nullptr) internal_stop("internal error: entered unreachable code: default row should have been expanded");
  sparse->map.for_each_mut([&](std::uint32_t, Action& a) { remap_action_states(a, renumbering); });
}

// The result points into shifts, which must outlive it and stay unmodified. Among entries equal
// under the classes, the one kept is not fixed, since std::sort is not stable, so use its states
// only through their classes.
StackShiftRefs canonical_stack_shift_refs(const std::vector<StackShift>& shifts,
                                          const std::vector<std::uint32_t>& classes) {
  StackShiftRefs refs;
  refs.reserve(shifts.size());
  for (const StackShift& s : shifts) refs.push_back(&s);
  std::sort(refs.begin(), refs.end(), [&](const StackShift* a, const StackShift* b) {
    return compare_under_classes(*a, *b, classes) < 0;
  });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [&](const StackShift* a, const StackShift* b) {
                           return compare_under_classes(*a, *b, classes) == 0;
                         }),
             refs.end());
  return refs;
}

// Compares exact state numbers in the given order, unlike the class comparison above: the same two
// shifts swapped are unequal.
bool stack_shifts_eq(const std::vector<StackShift>& a, const std::vector<StackShift>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].pop != b[i].pop || a[i].pushes != b[i].pushes) return false;
  return true;
}

// Picks the simplest action for the list. One shift with pop 1 and pushes [8] becomes a replacing
// Shift to 8, and with pop 0 a plain one; with pop 2 it stays a StackShifts, since a Shift can
// take at most its source off the stack. An empty list gives none.
std::optional<Action> stack_shifts_to_action(std::vector<StackShift> shifts) {
  std::sort(shifts.begin(), shifts.end());
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
  if (shifts.empty()) return std::nullopt;
  if (shifts.size() == 1 && shifts[0].pushes.size() == 1 && shifts[0].pop <= 1) {
    return Action{Action::Shift{shifts[0].pushes[0], shifts[0].pop == 1}};
  }
  return Action{Action::StackShifts{std::move(shifts)}};
}

bool table_has_advance_rows(const GLRTable& table) { return table.advance_rows.size() == table.num_states; }

// Pass has_advance as table_has_advance_rows reports it, because only the action and goto rows are
// range-checked here. The result points into the table, so it must not outlive a change to the row
// lists.
StateRows state_rows(const GLRTable& table, std::uint32_t state, bool has_advance) {
  if (state >= table.action_rows.size() || state >= table.goto_rows.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " outside the table rows");
  }
  return StateRows{table.action_rows[state], table.goto_rows[state], has_advance ? &table.advance_rows[state] : nullptr};
}

bool rows_equivalent_under_classes(const StateRows& a, const StateRows& b, const std::vector<std::uint32_t>& classes) {
  return rows_match(
      a, b, [&](const Action& x, const Action& y) { return actions_equal_under_classes(x, y, classes); },
      [&](const StateTarget& x, const StateTarget& y) {
        return x.replace == y.replace && class_of_state(classes, x.target) == class_of_state(classes, y.target);
      });
}

// Sum and xor give the same result in whatever order the entries arrive. The top six bits of the
// hash, 0 to 63, set its own rotation. Two equal hashes cancel out in the xor but still show in
// count and sum.
void EntryHashAggregate::add(std::uint64_t entry_hash) {
  ++count;
  sum += entry_hash;
  rotated_xor ^= std::rotl(entry_hash, static_cast<int>(entry_hash >> 58));
}

}  // namespace quarvel::compiler::glr
