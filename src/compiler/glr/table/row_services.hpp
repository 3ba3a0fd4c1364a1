// Row services of the GLR table: the cell-level reads and writes, state
// renumbering and the class-mapped row comparison on which every state
// merge of the table passes rests.
//
// Both row forms are accepted everywhere; a Default row is read densely
// (every terminal below its `num_terminals`, exceptions applied), so a
// Default row and the sparse row with the same effective cells compare and
// hash alike. Nothing here depends on the storage order of a row map.
// Readers (`rows_equivalent_under_classes`, `canonical_stack_shift_refs`,
// `stack_shifts_eq`, the fingerprints) only read and may run on several
// threads at once; the writers need their row to themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/glr/table/table.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

// The previous effective action of the terminal. Writing a Default row's own
// default drops the terminal's exception; the end terminal (or any terminal
// at or above the row's `num_terminals`) expands the row first.
std::optional<Action> row_set_action(ActionRow& row, std::uint32_t terminal, Action action);
// The previous effective action; a Default row keeps an empty exception.
std::optional<Action> row_remove_action(ActionRow& row, std::uint32_t terminal);
// A Default row becomes the sparse row of its effective cells.
void expand_default_row(ActionRow& row);

// The row expanded to sparse form with every action renumbered.
void remap_row_states(ActionRow& row, const std::vector<std::uint32_t>& renumbering);

// The entries of `shifts` sorted by pop and then by the classes of their
// pushes, entries equal under `classes` to their predecessor removed.
using StackShiftRefs = absl::InlinedVector<const StackShift*, 2>;
StackShiftRefs canonical_stack_shift_refs(const std::vector<StackShift>& shifts,
                                          const std::vector<std::uint32_t>& classes);
// Position by position equal pops and pushes (lists of equal length).
bool stack_shifts_eq(const std::vector<StackShift>& a, const std::vector<StackShift>& b);
// The canonical action of a set of stack shifts: none when empty, a Shift
// for one push of pop 0 (replace for pop 1), else the sorted list.
std::optional<Action> stack_shifts_to_action(std::vector<StackShift> shifts);

// The three rows of one state as the comparisons read them.
struct StateRows {
  const ActionRow& actions;
  const GotoRow& gotos;
  const BitSet* advance = nullptr;
};
// Advance rows take part only when the table holds one per state.
bool table_has_advance_rows(const GLRTable& table);
StateRows state_rows(const GLRTable& table, std::uint32_t state, bool has_advance);

// Same advance rows, same effective cells with actions equal once every
// state is replaced by its class (stack-shift lists as sets), same gotos
// modulo classes with equal replace flags.
bool rows_equivalent_under_classes(const StateRows& a, const StateRows& b, const std::vector<std::uint32_t>& classes);

// The shared shape of the row comparisons: advance rows, the counts, then
// every effective cell of `a` against `b`'s cell through `same_action`, and
// every goto entry through `same_goto`; the first difference answers false.
template <typename SameAction, typename SameGoto>
bool rows_match(const StateRows& a, const StateRows& b, SameAction&& same_action, SameGoto&& same_goto) {
  if ((a.advance == nullptr) != (b.advance == nullptr)) return false;
  if (a.advance && !(*a.advance == *b.advance)) return false;
  if (row_cell_count(a.actions) != row_cell_count(b.actions)) return false;
  if (a.gotos.size() != b.gotos.size()) return false;
  bool equal = true;
  for_each_row_action(a.actions, [&](std::uint32_t t, const Action& x) {
    if (!equal) return;
    const Action* y = row_action(b.actions, t);
    equal = y != nullptr && same_action(x, *y);
  });
  if (!equal) return false;
  a.gotos.for_each([&](std::uint32_t nonterminal, const StateTarget& x) {
    if (!equal) return;
    const StateTarget* y = b.gotos.find(nonterminal);
    equal = y != nullptr && same_goto(x, *y);
  });
  return equal;
}

// Order-free combination of per-entry hashes shared by the row fingerprints:
// wrapping sum and the xor of each hash rotated by its own top six bits.
struct EntryHashAggregate {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t rotated_xor = 0;
  void add(std::uint64_t entry_hash);
};

// The fingerprint of a state's rows from its entry hashes: every effective
// action cell through `action_entry(terminal, action)`, every goto entry
// through `goto_entry(nonterminal, target)`, each part aggregated without
// order, then the advance row's words when it is given.
template <typename ActionEntry, typename GotoEntryHash>
std::uint64_t aggregate_row_fingerprint(const StateRows& rows, ActionEntry&& action_entry, GotoEntryHash&& goto_entry) {
  EntryHashAggregate actions;
  for_each_row_action(rows.actions, [&](std::uint32_t t, const Action& a) { actions.add(action_entry(t, a)); });
  EntryHashAggregate gotos;
  rows.gotos.for_each([&](std::uint32_t n, const StateTarget& target) { gotos.add(goto_entry(n, target)); });
  platform::MultiplicativeHasher h;
  for (const EntryHashAggregate* part : {&actions, &gotos}) {
    h.add_word(part->count);
    h.add_word(part->sum);
    h.add_word(part->rotated_xor);
  }
  if (rows.advance) {
    h.add_word(rows.advance->words.size());
    for (std::uint64_t w : rows.advance->words) h.add_word(w);
    h.add_word(rows.advance->len);
  }
  return h.finish();
}

}  // namespace quarvel::compiler::glr
