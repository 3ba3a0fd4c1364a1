/*
 * Shrinks a canonical LR(1) table by partition refinement. core_numbers puts states with equal
 * cores in one class, and refine_step splits classes until their members agree on where shifts and
 * gotos lead. Only then are the members' cells gathered with merge_cell into one pending row per
 * class, which finish_pending_row turns into the final row. Merging relies on the partition being
 * stable, because it keeps the first shift it meets and does not compare the others.
 */
#include "compiler/glr/table/core_merged_table.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "compiler/glr/table/lr1_table.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// The part of a cell that can split a class. Reductions and accepts are left out on purpose, so
// states that differ only in their lookaheads stay together.
struct ShiftEntry {
  std::uint32_t terminal = 0;
  std::uint32_t target_class = 0;
  bool replace = false;
  friend auto operator<=>(const ShiftEntry&, const ShiftEntry&) = default;
};

using Signature = std::tuple<std::vector<ShiftEntry>, std::vector<GotoEntry>, std::uint32_t>;

// Maps a target state to its class; a target outside the table stops the build instead of reading
// past the vector.
std::uint32_t class_of(const std::vector<std::uint32_t>& classes, std::uint32_t state) {
  if (state >= classes.size()) internal_stop("core-merged build: target state " + std::to_string(state) + " >= num_states");
  return classes[state];
}

// Numbers cores by first appearance: the map's size before the insert is the next free number, and
// a known core keeps its old one. Cores A, B, A give 0, 1, 0.
std::vector<std::uint32_t> core_numbers(const LR1Automaton& automaton) {
  std::map<std::vector<LR1ItemCore>, std::uint32_t> numbers;
  std::vector<std::uint32_t> classes;
  classes.reserve(automaton.item_sets.size());
  for (const LR1ItemSet& set : automaton.item_sets) {
    classes.push_back(numbers.try_emplace(core_key(set), static_cast<std::uint32_t>(numbers.size())).first->second);
  }
  return classes;
}

// One refinement round. The signature includes the state's current class, so classes can split but
// never join. With classes 0, 1, 0, if states 0 and 2 shift the same terminal into different
// classes, the result is 0, 1, 2.
std::vector<std::uint32_t> refine_step(const GLRTable& t1, const std::vector<std::uint32_t>& classes) {
  std::map<Signature, std::uint32_t> numbers;
  std::vector<std::uint32_t> next(t1.num_states);
  for (std::uint32_t s = 0; s < t1.num_states; ++s) {
    std::vector<ShiftEntry> shifts;
    for_each_row_action(t1.action_rows[s], [&](std::uint32_t t, const Action& a) {
      if (const auto* shift = std::get_if<Action::Shift>(&a.kind)) {
        shifts.push_back({t, class_of(classes, shift->target), shift->replace});
      } else if (const auto* split = std::get_if<Action::Split>(&a.kind); split && split->shift) {
        shifts.push_back({t, class_of(classes, split->shift->target), split->shift->replace});
      }
    });
    // Signatures compare element by element, so both lists are sorted to keep the rows' iteration
    // order from splitting equal states.
    std::sort(shifts.begin(), shifts.end());
    std::vector<GotoEntry> gotos = remap_goto_entries(t1.goto_rows[s], classes);
    std::sort(gotos.begin(), gotos.end());
    Signature sig{std::move(shifts), std::move(gotos), classes[s]};
    next[s] = numbers.try_emplace(std::move(sig), static_cast<std::uint32_t>(numbers.size())).first->second;
  }
  return next;
}

// Adds one cell of a member state to its class's pending cell; false to give up.
bool merge_cell(PendingAction& cell, const Action& action, const std::vector<std::uint32_t>& classes) {
  // The first member's shift stands for all: in a stable partition, the members agree on target
  // class and replace flag for each terminal.
  const auto set_shift = [&](const StateTarget& shift) {
    if (!cell.shift) cell.shift = StateTarget{class_of(classes, shift.target), shift.replace};
  };
  return std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          set_shift(StateTarget{a.target, a.replace});
        } else if constexpr (std::is_same_v<A, Action::Reduce>) {
          cell.reduces.push_back({a.nonterminal, a.pop});
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          if (a.shift) set_shift(*a.shift);
          // Reduces are appended as they come, so a reduce shared by two members is in the pending
          // cell twice.
          cell.reduces.insert(cell.reduces.end(), a.reduces.begin(), a.reduces.end());
          if (a.accept) cell.accept = true;
        } else if constexpr (std::is_same_v<A, Action::Accept>) {
          cell.accept = true;
        } else {
          return false;
        }
        return true;
      },
      action.kind);
}

}  // namespace

std::optional<GLRTable> core_merged_table(const AnalyzedGrammar& grammar, const LR1Automaton& automaton,
                                          GLRTable t1) {
  // State s must index the item sets, action rows and goto rows alike; a mismatch would pair a
  // core with another state's row.
  if (automaton.item_sets.size() != t1.num_states || t1.action_rows.size() != t1.num_states ||
      t1.goto_rows.size() != t1.num_states) {
    internal_stop("core-merged build: item sets and table rows differ from num_states");
  }
  std::vector<std::uint32_t> classes = core_numbers(automaton);
  // Numbering by first appearance gives equal partitions equal vectors, so a plain comparison
  // finds the fixed point. Every earlier round adds at least one class and there are at most
  // num_states, so the loop ends.
  for (;;) {
    std::vector<std::uint32_t> next = refine_step(t1, classes);
    if (next == classes) break;
    classes = std::move(next);
  }
  // Class numbers have no gaps, so the highest plus one is the count.
  const std::uint32_t num_classes = classes.empty() ? 0 : *std::max_element(classes.begin(), classes.end()) + 1;

  // Ordered cell maps give the ascending terminal order the finish step wants.
  std::vector<std::map<std::uint32_t, PendingAction>> cells(num_classes);
  std::vector<GotoMap> gotos(num_classes);
  for (std::uint32_t s = 0; s < t1.num_states; ++s) {
    const std::uint32_t c = classes[s];
    bool ok = true;
    for_each_row_action(t1.action_rows[s], [&](std::uint32_t t, const Action& a) {
      // The callback does not stop the row walk, so after a failure `ok` turns the remaining cells
      // into no-ops.
      if (ok) ok = merge_cell(cells[c][t], a, classes);
    });
    if (!ok) return std::nullopt;
    bool gotos_agree = true;
    t1.goto_rows[s].for_each([&](std::uint32_t nonterminal, const StateTarget& target) {
      const StateTarget mapped{class_of(classes, target.target), target.replace};
      auto [it, inserted] = gotos[c].try_emplace(nonterminal, mapped);
      // Only nonterminals that two members both have can disagree; one found in a single member is
      // simply added to the class.
      if (!inserted && !(it->second == mapped)) gotos_agree = false;
    });
    if (!gotos_agree) return std::nullopt;
  }

  GLRTable merged;
  merged.action_rows.reserve(num_classes);
  for (auto& row : cells) {
    PendingRow pending;
    for (auto& [t, cell] : row) pending.emplace(t, std::move(cell));
    merged.action_rows.push_back(finish_pending_row(std::move(pending)));
  }
  merged.goto_rows = goto_rows_from_maps(gotos);
  merged.num_states = num_classes;
  merged.num_terminals = t1.num_terminals;
  merged.num_rules = t1.num_rules;
  merged.rules = std::move(t1.rules);
  merged.nonterminal_names = std::move(t1.nonterminal_names);
  merged.construction = TableConstruction::ExperimentalCoreMerged;
  // A merged row may hold a reduce on a terminal for which some member had no action, so the
  // presence of a cell no longer proves that the canonical state had one.
  merged.row_presence = RowPresence::Inexact;
  rebuild_advance_rows(merged);
  (void)grammar;
  return merged;
}

}  // namespace quarvel::compiler::glr
