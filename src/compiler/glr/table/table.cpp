/*
 * Reads, compares, hashes and renumbers the cells of action and goto rows. Hashing and renumbering
 * both dispatch on the variant an action holds, and states are translated through
 * `class_of_state`, which stops on a state the class vector does not cover. Lookups and cell
 * counts treat both row forms by their effective cells, while `same_row` and `same_table` compare
 * the stored form. Advance rows are derived from action rows, so they have to be rebuilt or
 * extended after the action rows change.
 */
#include "compiler/glr/table/table.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

std::string_view construction_name(TableConstruction construction) {
  switch (construction) {
    case TableConstruction::LegacyRowBisim: return "LegacyRowBisim";
    case TableConstruction::Lalr: return "Lalr";
    case TableConstruction::ExperimentalCoreMerged: return "ExperimentalCoreMerged";
  }
  // Reached only by a value outside the enumerators, which gets the same name as value 0.
  return "LegacyRowBisim";
}

namespace {

void hash_u32_list(platform::MultiplicativeHasher& h, const std::vector<std::uint32_t>& values) {
  // The length goes in first so that neighbouring lists keep their borders: [1], [2, 3] feeds 1,
  // 1, 2, 2, 3, while [1, 2], [3] feeds 2, 1, 2, 1, 3.
  h.add_word(values.size());
  for (std::uint32_t v : values) h.add_word(v);
}

}  // namespace

namespace {

// The hash of the action with the states of its shift and split cells read
// through `map`; stack-shift lists are hashed as stored.
template <typename MapState>
std::uint64_t hash_of_action(const Action& action, MapState&& map) {
  platform::MultiplicativeHasher h;
  // The variant index separates kinds whose fields feed the same words: a Shift to state 5 without
  // replace and a Reduce of nonterminal 5 with pop 0 both add 5, 0. An Accept adds nothing else.
  h.add_word(action.kind.index());
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          h.add_word(map(a.target));
          h.add_word(a.replace);
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          h.add_word(a.shifts.size());
          for (const StackShift& s : a.shifts) {
            h.add_word(s.pop);
            hash_u32_list(h, s.pushes);
          }
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          h.add_word(a.shifts.size());
          for (const GuardedStackShift& s : a.shifts) {
            h.add_word(s.guards.size());
            for (const StackShiftGuard& g : s.guards) {
              h.add_word(g.pop);
              hash_u32_list(h, g.states);
            }
            h.add_word(s.pop);
            hash_u32_list(h, s.pushes);
          }
        } else if constexpr (std::is_same_v<A, Action::Reduce>) {
          h.add_word(a.nonterminal);
          h.add_word(a.pop);
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          // The presence word keeps a missing shift apart from one whose target and replace flag
          // are both 0.
          h.add_word(a.shift.has_value());
          if (a.shift) {
            h.add_word(map(a.shift->target));
            h.add_word(a.shift->replace);
          }
          h.add_word(a.reduces.size());
          for (const ReducePair& r : a.reduces) {
            h.add_word(r.nonterminal);
            h.add_word(r.pop);
          }
          h.add_word(a.accept);
        }
      },
      action.kind);
  return h.finish();
}

}  // namespace

std::uint64_t action_hash(const Action& action) {
  return hash_of_action(action, [](std::uint32_t state) { return state; });
}

// Stack-shift lists take their canonical class form first; other cells map
// their states while hashing, with no copy of the action.
std::uint64_t action_hash_under_classes(const Action& action, const std::vector<std::uint32_t>& classes) {
  // Classes can make shifts equal or change their order, so hashing the stored list through the
  // map would not do. With states 4 and 7 both in class 2, the shifts (pop 1, push 4) and (pop 1,
  // push 7) become one entry, and the hashed count has to be 1, not 2.
  if (std::holds_alternative<Action::StackShifts>(action.kind) ||
      std::holds_alternative<Action::GuardedStackShifts>(action.kind)) {
    return action_hash(action_to_classes(action, classes));
  }
  return hash_of_action(action, [&](std::uint32_t state) { return class_of_state(classes, state); });
}

const Action* row_action(const ActionRow& row, std::uint32_t terminal) {
  if (const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) return sparse->map.find(terminal);
  const auto& def = std::get<ActionRow::Default>(row.kind);
  if (terminal >= def.num_terminals) return nullptr;
  // Two levels of absence: a null pointer means no exception and falls through to the default, an
  // empty optional hides the default. With `num_terminals` 10 and an empty exception at 3,
  // terminal 3 gives null, 4 gives the default and 10 gives null.
  if (const std::optional<Action>* exception = def.exceptions.find(terminal)) {
    return *exception ? &**exception : nullptr;
  }
  return &def.default_action;
}

std::size_t row_cell_count(const ActionRow& row) {
  if (const auto* sparse = std::get_if<ActionRow::Sparse>(&row.kind)) return sparse->map.size();
  // A Default row is counted by walking its terminals, so the cost grows with `num_terminals`;
  // with 5 terminals and one empty exception the count is 4.
  std::size_t n = 0;
  for_each_row_action(row, [&](std::uint32_t, const Action&) { ++n; });
  return n;
}

bool same_row(const ActionRow& a, const ActionRow& b) {
  // A Sparse and a Default row differ here even when their effective cells agree, and so do two
  // Default rows when only one stores an exception repeating the default.
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* sa = std::get_if<ActionRow::Sparse>(&a.kind)) return sa->map == std::get<ActionRow::Sparse>(b.kind).map;
  const auto& da = std::get<ActionRow::Default>(a.kind);
  const auto& db = std::get<ActionRow::Default>(b.kind);
  return da.default_action == db.default_action && da.exceptions == db.exceptions &&
         da.num_terminals == db.num_terminals;
}

bool same_table(const GLRTable& a, const GLRTable& b) {
  if (a.action_rows.size() != b.action_rows.size()) return false;
  for (std::size_t i = 0; i < a.action_rows.size(); ++i)
    if (!same_row(a.action_rows[i], b.action_rows[i])) return false;
  return a.goto_rows == b.goto_rows && a.num_states == b.num_states && a.num_terminals == b.num_terminals &&
         a.num_rules == b.num_rules && a.rules == b.rules && a.nonterminal_names == b.nonterminal_names &&
         a.construction == b.construction && a.row_presence == b.row_presence &&
         a.advance_rows == b.advance_rows && a.forwarded_shifts == b.forwarded_shifts;
}

std::optional<Action> action_map_insert(ActionMap& map, std::uint32_t terminal, Action action) {
  return map.insert(terminal, std::move(action));
}

// In the result, an empty outer optional means the terminal had no exception; an outer one holding
// an empty inner one means the replaced exception hid the default.
std::optional<std::optional<Action>> exception_map_insert(ExceptionMap& map, std::uint32_t terminal,
                                                          std::optional<Action> action) {
  return map.insert(terminal, std::move(action));
}

void goto_row_insert(GotoRow& row, std::uint32_t nonterminal, std::uint32_t target, bool replace) {
  row.insert(nonterminal, StateTarget{target, replace});
}

const StateTarget* goto_lookup(const GLRTable& table, std::uint32_t state, std::uint32_t nonterminal) {
  // Null therefore stands both for a state without a goto row and for a row without the
  // nonterminal.
  if (state >= table.goto_rows.size()) return nullptr;
  return table.goto_rows[state].find(nonterminal);
}

BitSet advance_row_of(const ActionRow& row, std::uint32_t num_terminals) {
  // The count is widened before adding 1 so that the sum cannot wrap at 32 bits. For 5 terminals
  // there are 6 bits: 0 to 4 for the terminals, 5 for the end of input.
  BitSet bits = bitset_new_zeroed(std::uint64_t{num_terminals} + 1);
  for_each_row_action(row, [&](std::uint32_t t, const Action&) {
    // The end of input is the largest 32-bit id and never passes the range test below, so it needs
    // its own branch.
    if (t == END_OF_INPUT) {
      bits.set_bit(num_terminals);
    } else if (t < num_terminals) {
      bits.set_bit(t);
    }
  });
  return bits;
}

void rebuild_advance_rows(GLRTable& table) {
  // Unlike `extend_advance_rows`, this recomputes every row and also creates them for a table that
  // had none.
  std::vector<BitSet> rows;
  rows.reserve(table.action_rows.size());
  for (const ActionRow& row : table.action_rows) rows.push_back(advance_row_of(row, table.num_terminals));
  table.advance_rows = std::move(rows);
}

void extend_advance_rows(GLRTable& table) {
  if (table.advance_rows.empty()) return;
  // Starts after the rows already present, which are not recomputed; a change to an earlier action
  // row needs `rebuild_advance_rows`.
  for (std::size_t s = table.advance_rows.size(); s < table.action_rows.size(); ++s) {
    table.advance_rows.push_back(advance_row_of(table.action_rows[s], table.num_terminals));
  }
}

std::uint32_t class_of_state(const std::vector<std::uint32_t>& classes, std::uint32_t state) {
  if (state >= classes.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " outside the class vector of length " +
                  std::to_string(classes.size()));
  }
  return classes[state];
}

namespace {

// Keeps length and order, since pushes are a sequence: [4, 7] with both in class 2 becomes [2, 2].
// Callers holding a set sort and deduplicate afterwards.
void map_states(std::vector<std::uint32_t>& states, const std::vector<std::uint32_t>& classes) {
  for (std::uint32_t& s : states) s = class_of_state(classes, s);
}

}  // namespace

// In place, so that a pass renumbering a whole table moves every action once
// and allocates nothing for it.
void remap_action_states(Action& action, const std::vector<std::uint32_t>& classes) {
  // Each state is mapped once per call; a second call would read the new numbers as old ones.
  // Reduce and Accept name no state and stay as they are.
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          a.target = class_of_state(classes, a.target);
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          for (StackShift& s : a.shifts) map_states(s.pushes, classes);
          // Sorting has to follow the mapping, which can reorder entries, and precede
          // `std::unique`, which drops only adjacent repeats.
          std::sort(a.shifts.begin(), a.shifts.end());
          a.shifts.erase(std::unique(a.shifts.begin(), a.shifts.end()), a.shifts.end());
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          for (GuardedStackShift& s : a.shifts) {
            map_states(s.pushes, classes);
            for (StackShiftGuard& g : s.guards) {
              map_states(g.states, classes);
              std::sort(g.states.begin(), g.states.end());
              g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
            }
          }
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          if (a.shift) a.shift->target = class_of_state(classes, a.shift->target);
        }
      },
      action.kind);
}

Action action_to_classes(const Action& action, const std::vector<std::uint32_t>& classes) {
  Action out = action;
  remap_action_states(out, classes);
  return out;
}

}  // namespace quarvel::compiler::glr
