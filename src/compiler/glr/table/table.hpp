// GLRTable: the GLR parse table every constraint carries, and its row
// operations.
//
// For each parser state an action row (terminal -> Action) and a goto row
// (nonterminal -> target state and replace flag). Terminals are
// 0 .. num_terminals - 1; the end of input is the id 0xFFFFFFFF and appears
// only in action rows. Rows come in two forms: `Sparse` (exactly the cells
// that exist) and `Default` (one dominant action plus exceptions, covering
// only terminals below its `num_terminals`); every reader goes through
// `row_action` or `for_each_row_action`, so both forms look alike.
//
// Invariants (checked by `table_validate`): `num_states` action rows and goto
// rows, 0 or `num_states` advance rows, every state an action or goto names
// below `num_states`. A table is built and rewritten by one thread, then
// shared read-only by every parser state and mask thread.
//
// Built by the constructions in build/, rewritten by the table passes, saved
// and loaded by table_codec, read by the GLR parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/btree_set.h>
#include "platform/flat_hash.hpp"

#include "compiler/glr/bit_set.hpp"
#include "compiler/glr/table/small_row_map.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::glr {

inline constexpr std::uint32_t END_OF_INPUT = grammar::END_OF_INPUT_TERMINAL;

enum class TableConstruction : std::uint32_t {
  LegacyRowBisim = 0,
  Lalr = 1,
  ExperimentalCoreMerged = 2,
};
std::string_view construction_name(TableConstruction construction);

// Whether a cell in a row proves that a stack can advance over its terminal.
// `Inexact` tables (merged lookaheads) may hold reductions after which the
// terminal still cannot be shifted.
enum class RowPresence : std::uint32_t {
  Exact = 0,
  Inexact = 1,
};

struct StateTarget {
  std::uint32_t target = 0;
  bool replace = false;
  friend auto operator<=>(const StateTarget&, const StateTarget&) = default;
};

struct StackShift {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  // Pop first, then pushes element by element, a proper prefix first.
  friend auto operator<=>(const StackShift&, const StackShift&) = default;
};

struct StackShiftGuard {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> states;  // ascending
  friend bool operator==(const StackShiftGuard&, const StackShiftGuard&) = default;
};

struct GuardedStackShift {
  std::vector<StackShiftGuard> guards;  // non-decreasing pop, none above `pop`
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const GuardedStackShift&, const GuardedStackShift&) = default;
};

struct ReducePair {
  std::uint32_t nonterminal = 0;
  std::uint32_t pop = 0;
  friend auto operator<=>(const ReducePair&, const ReducePair&) = default;
};

// The variants of Action, at namespace scope so that Action (and rows
// holding it) stay default-constructible; use them as Action::Shift etc.
struct ShiftAction {
  std::uint32_t target = 0;
  bool replace = false;
  friend bool operator==(const ShiftAction&, const ShiftAction&) = default;
};
struct StackShiftsAction {
  std::vector<StackShift> shifts;
  friend bool operator==(const StackShiftsAction&, const StackShiftsAction&) = default;
};
struct GuardedStackShiftsAction {
  std::vector<GuardedStackShift> shifts;
  friend bool operator==(const GuardedStackShiftsAction&, const GuardedStackShiftsAction&) = default;
};
struct ReduceAction {
  std::uint32_t nonterminal = 0;
  std::uint32_t pop = 0;
  friend bool operator==(const ReduceAction&, const ReduceAction&) = default;
};
// A conflict cell: the shift, every reduction and the accept are all taken.
// `reduces` ascending without repeats, so equal cells compare equal.
struct SplitAction {
  std::optional<StateTarget> shift;
  std::vector<ReducePair> reduces;
  bool accept = false;
  friend bool operator==(const SplitAction&, const SplitAction&) = default;
};
struct AcceptAction {
  friend bool operator==(const AcceptAction&, const AcceptAction&) = default;
};

struct Action {
  using Shift = ShiftAction;
  using StackShifts = StackShiftsAction;
  using GuardedStackShifts = GuardedStackShiftsAction;
  using Reduce = ReduceAction;
  using Split = SplitAction;
  using Accept = AcceptAction;

  // Variant order is the saved variant index.
  std::variant<Shift, StackShifts, GuardedStackShifts, Reduce, Split, Accept> kind;

  // `action_eq`: same variant, equal fields, lists element by element.
  friend bool operator==(const Action&, const Action&) = default;
};

// Hash consistent with Action equality.
std::uint64_t action_hash(const Action& action);
// action_hash(action_to_classes(action, classes)), without the copy where
// the action holds no stack-shift list.
std::uint64_t action_hash_under_classes(const Action& action, const std::vector<std::uint32_t>& classes);
struct ActionHash {
  std::size_t operator()(const Action& a) const { return static_cast<std::size_t>(action_hash(a)); }
};

using ActionMap = SmallRowMap<Action>;
using ExceptionMap = SmallRowMap<std::optional<Action>>;
using GotoRow = SmallRowMap<StateTarget>;

struct ActionRow {
  struct Sparse {
    ActionMap map;
  };
  // For t below `num_terminals`: an exception with an action gives it, an
  // exception without one hides `default_action`, no exception gives the
  // default. Terminals at or above `num_terminals` (end of input too) have no
  // action.
  struct Default {
    Action default_action;
    ExceptionMap exceptions;
    std::uint32_t num_terminals = 0;
  };
  std::variant<Sparse, Default> kind;

  bool is_sparse() const { return kind.index() == 0; }
};

// One entry of the guarded-shift index: which guarded shifts of one
// `GuardedStackShifts` cell a stack satisfies, found by guard depth.
struct GuardedShiftEntry {
  std::vector<std::uint32_t> guard_depths;  // ascending, distinct
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>,
                      platform::MultiplicativeHash>
      shifts_by_guard;  // (depth, state) -> ascending shift numbers
  std::vector<std::uint16_t> guard_counts;
  std::vector<std::uint32_t> unguarded_shifts;
};
using GuardedShiftStateIndex = platform::FlatHashMap<std::uint32_t, GuardedShiftEntry, platform::MultiplicativeHash>;
using GuardedShiftIndex = std::vector<GuardedShiftStateIndex>;

struct GLRTable {
  std::vector<ActionRow> action_rows;
  std::vector<GotoRow> goto_rows;
  std::uint32_t num_states = 0;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_rules = 0;
  std::vector<grammar::Rule> rules;
  std::vector<std::string> nonterminal_names;
  TableConstruction construction = TableConstruction::LegacyRowBisim;
  RowPresence row_presence = RowPresence::Exact;
  std::vector<BitSet> advance_rows;
  absl::btree_set<std::pair<std::uint32_t, std::uint32_t>> forwarded_shifts;
  // Not saved; rebuilt after construction and after every load.
  GuardedShiftIndex guarded_shift_index;
};

// True when a row cell does not prove that a stack can advance (the table is
// `Inexact`): readers must then run the advance itself to get the exact
// answer. Set by the Lalr and the core-merged constructions.
inline bool advance_needs_exact_check(const GLRTable& table) {
  return table.row_presence == RowPresence::Inexact;
}

// Every field except the guarded-shift index, rows compared by content.
bool same_table(const GLRTable& a, const GLRTable& b);
bool same_row(const ActionRow& a, const ActionRow& b);

// The row's action for a terminal, or null. No allocation.
const Action* row_action(const ActionRow& row, std::uint32_t terminal);
// Number of effective (terminal, action) cells.
std::size_t row_cell_count(const ActionRow& row);

// f(terminal, action) over every effective cell: a Sparse row in map order, a
// Default row over 0 .. num_terminals - 1 ascending, skipping hidden cells.
template <typename F>
void for_each_row_action(const ActionRow& row, F&& f) {
  if (const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) {
    sparse->map.for_each([&](std::uint32_t t, const Action& a) { f(t, a); });
    return;
  }
  const auto& def = std::get<ActionRow::Default>(row.kind);
  for (std::uint32_t t = 0; t < def.num_terminals; ++t) {
    if (const std::optional<Action>* exception = def.exceptions.find(t)) {
      if (*exception) f(t, **exception);
    } else {
      f(t, def.default_action);
    }
  }
}

std::optional<Action> action_map_insert(ActionMap& map, std::uint32_t terminal, Action action);
std::optional<std::optional<Action>> exception_map_insert(ExceptionMap& map, std::uint32_t terminal,
                                                          std::optional<Action> action);
void goto_row_insert(GotoRow& row, std::uint32_t nonterminal, std::uint32_t target, bool replace);
const StateTarget* goto_lookup(const GLRTable& table, std::uint32_t state, std::uint32_t nonterminal);

// Every cell of the row, the action passed through `transform`, as a sparse map.
template <typename Transform>
ActionMap collect_row_actions(const ActionRow& row, Transform&& transform) {
  ActionMap out;
  for_each_row_action(row, [&](std::uint32_t t, const Action& a) { action_map_insert(out, t, transform(a)); });
  return out;
}
template <typename Transform>
std::vector<ActionRow> remapped_sparse_rows(const GLRTable& table, const std::vector<std::uint32_t>& states,
                                            Transform&& transform) {
  std::vector<ActionRow> rows;
  rows.reserve(states.size());
  for (std::uint32_t s : states) {
    if (s >= table.action_rows.size()) internal_stop("remapped_sparse_rows: state index out of range");
    rows.push_back(ActionRow{ActionRow::Sparse{collect_row_actions(table.action_rows[s], transform)}});
  }
  return rows;
}

// Advance row of one action row: bit t for terminals below num_terminals,
// bit num_terminals for the end of input, other keys ignored.
BitSet advance_row_of(const ActionRow& row, std::uint32_t num_terminals);
// The same set under the name the token-set layer gives it.
inline BitSet bitset_from_u32_set(const ActionRow& row, std::uint32_t num_terminals) {
  return advance_row_of(row, num_terminals);
}
void rebuild_advance_rows(GLRTable& table);
// Appends advance rows for states added since; no-op without advance rows.
void extend_advance_rows(GLRTable& table);

// The state numbers an action names, in validation order.
template <typename F>
void for_each_action_state(const Action& action, F&& f) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          f(a.target);
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          for (const StackShift& s : a.shifts)
            for (std::uint32_t p : s.pushes) f(p);
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          for (const GuardedStackShift& s : a.shifts) {
            for (const StackShiftGuard& g : s.guards)
              for (std::uint32_t q : g.states) f(q);
            for (std::uint32_t p : s.pushes) f(p);
          }
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          if (a.shift) f(a.shift->target);
        }
      },
      action.kind);
}

// classes[state]; a state outside the vector stops (index out of range).
std::uint32_t class_of_state(const std::vector<std::uint32_t>& classes, std::uint32_t state);

// The action with every state s replaced by classes[s]; stack-shift lists
// sorted without repeats, guard state lists sorted without repeats, order of
// guarded shifts and guards kept. A state outside `classes` stops.
Action action_to_classes(const Action& action, const std::vector<std::uint32_t>& classes);
// The same in place: every state s the action names becomes classes[s].
void remap_action_states(Action& action, const std::vector<std::uint32_t>& classes);


}  // namespace quarvel::compiler::glr
