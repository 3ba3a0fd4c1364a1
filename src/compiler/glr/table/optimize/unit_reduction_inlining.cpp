/*
 * Runs unit reduction inlining as rounds over one table and then keeps or undoes the whole result.
 * A full round refreshes the synthetic rows, rebuilds the predecessor lists and scans the base
 * states that hold reductions; a dirty round reuses the lists and looks only at cells that changed
 * or depend on a change. Both hand their candidates to the scan, write its updates through the
 * journal and let the outcome choose the kind of the next round. The journal has to be open before
 * the first round, because an exhausted budget is answered by rolling the table back to it. The
 * budget object also carries the counters that the outcome and the profile lines report.
 */
#include "compiler/glr/table/optimize/unit_reduction_inlining.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// Digits come out lowest first and are reversed at the end: 120 collects "021" and returns "120".
// Zero needs its own case, since the loop would leave the string empty.
std::string decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<unsigned>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

template <std::size_t N>
std::string bracketed(const std::array<std::uint64_t, N>& counters) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(counters[i]);
  }
  return out + "]";
}

// Sorting has to come first, because std::unique drops only adjacent duplicates. The predecessor
// fixpoint relies on this form when it compares list sizes.
void sort_unique_states(StateList& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Turns an edge to a state without a predecessor list into an internal stop instead of an
// out-of-range access.
StateList& predecessors_of(std::vector<StateList>& predecessors, std::uint32_t state) {
  if (state >= predecessors.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " outside the predecessor index");
  }
  return predecessors[state];
}

// f(target, replace) over every shift edge of a row and every goto entry.
template <typename F>
void for_each_push_edge(const GLRTable& table, std::uint32_t state, F&& f) {
  // A reduction gives no edge of its own here: the push that follows it is a goto, which the goto
  // row below supplies.
  for_each_row_action(table.action_rows[state], [&](std::uint32_t, const Action& a) {
    if (const auto* shift = std::get_if<Action::Shift>(&a.kind)) f(shift->target, shift->replace);
    if (const auto* split = std::get_if<Action::Split>(&a.kind)) {
      if (split->shift) f(split->shift->target, split->shift->replace);
    }
  });
  table.goto_rows[state].for_each([&](std::uint32_t, const StateTarget& target) { f(target.target, target.replace); });
}

// The times stay 0 when profiling is off or the step was skipped in that round. The two counts are
// one round's share of the budget's running totals.
struct IterationLine {
  std::uint64_t iteration = 0;
  double refresh_ms = 0;
  double predecessors_ms = 0;
  double scan_ms = 0;
  double apply_ms = 0;
  std::uint64_t scanned_cells = 0;
  std::uint64_t stack_effect_visits = 0;
};

// The argument terminal is the way the round ended (abort, stable or continue), not a grammar
// terminal.
void print_inlining_iteration_line(const IterationLine& line, const ScanOutput& scan, const char* terminal) {
  using platform::format_ms;
  const ScanCounters& c = scan.counters;
  std::string text = "iteration=" + std::to_string(line.iteration);
  text += " refresh_ms=" + format_ms(line.refresh_ms);
  text += " predecessors_ms=" + format_ms(line.predecessors_ms);
  text += " stack_phase_ms=" + format_ms(scan.stack_phase_ms);
  text += " unit_phase_ms=" + format_ms(scan.unit_phase_ms);
  text += " scan_ms=" + format_ms(line.scan_ms);
  text += " apply_ms=" + format_ms(line.apply_ms);
  text += " candidates=" + std::to_string(c.candidates);
  text += " unit_candidates=" + std::to_string(c.unit_candidates);
  text += " stack_resolved=" + std::to_string(c.stack_resolved);
  text += " stack_updates=" + std::to_string(c.stack_updates);
  text += " unit_updates=" + std::to_string(c.unit_updates);
  text += " kinds=" + bracketed(c.kinds);
  text += " resolved_kinds=" + bracketed(c.resolved_kinds);
  text += " direct_unit_candidates=" + std::to_string(c.direct_unit_candidates);
  text += " direct_unit_resolved=" + std::to_string(c.direct_unit_resolved);
  text += " outcomes=" + bracketed(c.outcomes);
  text += " scanned_cells=" + std::to_string(line.scanned_cells);
  text += " stack_effect_visits=" + std::to_string(line.stack_effect_visits);
  text += " pending_updates=" + std::to_string(scan.updates.size());
  text += std::string(" terminal=") + terminal;
  platform::profile_line("unit_reduction_inlining_iteration", text);
}

// Rebuilds the rows of every synthetic state with a changed member (states
// created meanwhile are visited too). Rows whose merge fails stay.
void refresh_synthetic_states(GLRTable& table, SyntheticStates& synthetic, InliningBudget& budget,
                              const std::set<std::uint32_t>& changed, std::uint32_t entry) {
  for (std::uint32_t s = entry; s < table.num_states && !budget.aborted(); ++s) {
    if (!budget.check_time()) return;
    // Copied rather than referenced, because a merge that creates a state can grow member_sets and
    // move its elements.
    const StateList members = synthetic.member_sets.at(s);
    if (std::none_of(members.begin(), members.end(), [&](std::uint32_t m) { return changed.contains(m); })) continue;
    MergeContext context{table, synthetic, budget};
    std::optional<ActionRow> actions = merge_member_action_rows(members, context);
    if (!actions) continue;
    // Both merges must succeed before either row is written, so a failed goto merge also leaves
    // the old action row in place and the two rows keep matching each other.
    std::optional<GotoRow> gotos = merge_member_goto_rows(members, context);
    if (!gotos) continue;
    table.action_rows[s] = std::move(*actions);
    table.goto_rows[s] = std::move(*gotos);
    // Advance rows are kept up only when the table has one for every state, the same test as
    // table_has_advance_rows.
    if (table.advance_rows.size() == table.num_states) table.advance_rows[s] = member_set_advance_row(table, members);
  }
}

// With a dirty list the states need no sort, since next_dirty_cells has ordered the cells by
// state: cells (3,1), (3,7), (5,2) give states 3 and 5. Without one, only states below entry are
// tried, so synthetic states are left out. Both ways give the ascending order that the scan input
// asks for.
std::vector<std::uint32_t> candidate_states(const GLRTable& table, const std::optional<std::vector<Cell>>& dirty,
                                            std::uint32_t entry) {
  std::vector<std::uint32_t> states;
  if (dirty) {
    for (const Cell& cell : *dirty) states.push_back(cell.first);
    states.erase(std::unique(states.begin(), states.end()), states.end());
    return states;
  }
  for (std::uint32_t s = 0; s < entry; ++s) {
    if (row_holds_reduce(table, s)) states.push_back(s);
  }
  return states;
}

// Adds just the cells recorded directly under a changed cell. Cells further along a chain get
// their turn in a later round, if the cells between them really change.
std::vector<Cell> next_dirty_cells(const std::vector<Cell>& changed, const CellDependencyMap& dependencies) {
  std::vector<Cell> cells = changed;
  for (const Cell& cell : changed) {
    if (auto it = dependencies.find(cell); it != dependencies.end()) {
      cells.insert(cells.end(), it->second.begin(), it->second.end());
    }
  }
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

}  // namespace

// Works in two steps, plain edges first and replacing edges after. If state 1 shifts to 2, and 2
// has a replacing edge to 3, then 2 gets {1} in the first step and 3 gets {1} in the second; 2
// itself never enters the list of 3 by that edge, because it is gone from the stack.
std::vector<StateList> unit_inlining_predecessors(const GLRTable& table, const std::vector<StateList>& member_sets,
                                                  std::uint32_t base_states) {
  std::vector<StateList> predecessors(table.num_states);
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    if (s >= member_sets.size()) internal_stop("index out of range: state " + std::to_string(s) + " has no member set");
    for_each_push_edge(table, s, [&](std::uint32_t target, bool replace) {
      if (replace) return;
      StateList& list = predecessors_of(predecessors, target);
      list.insert(list.end(), member_sets[s].begin(), member_sets[s].end());
    });
  }
  // The lists must be free of duplicates before the fixpoint measures growth by size. A list {1,
  // 1} that gains 2 would become {1, 2}, still two long, and the growth would go unnoticed.
  for (StateList& list : predecessors) sort_unique_states(list);
  // A replacing edge takes the place of its source on the stack, so what lay
  // below the source lies below the target.
  for (bool grew = true; grew;) {
    // Another pass is needed after any growth, because a state visited earlier in this pass may
    // take from a list that grew later. The loop ends since the lists only gain states and the
    // states are finite.
    grew = false;
    for (std::uint32_t s = 0; s < base_states; ++s) {
      for_each_push_edge(table, s, [&](std::uint32_t target, bool replace) {
        if (!replace) return;
        // A copy, because an edge may lead from s to itself; below and list would then be the same
        // vector, and inserting a vector's own range into it is not allowed.
        const StateList below = predecessors_of(predecessors, s);
        StateList& list = predecessors_of(predecessors, target);
        const std::size_t before = list.size();
        list.insert(list.end(), below.begin(), below.end());
        sort_unique_states(list);
        if (list.size() != before) grew = true;
      });
    }
  }
  return predecessors;
}

// An empty dirty means the next round is a full one, and predecessors is then rebuilt. A set dirty
// means the lists of the last full round still hold. The function returns nothing, so callers have
// to ask the budget whether the end was a stable table or an abort.
void unit_inlining_iterate(GLRTable& table, InliningBudget& budget, TableJournal& journal, tbb::task_arena* pool) {
  const bool profiling = compile_profile_enabled();
  // States from this number on are synthetic; the value stays fixed while table.num_states grows.
  const std::uint32_t entry = table.num_states;
  SyntheticStates synthetic = base_member_sets(entry);
  std::optional<std::vector<StateList>> predecessors;
  std::set<std::uint32_t> changed_states;
  CellDependencyMap dependencies;
  std::optional<std::vector<Cell>> dirty;
  for (;;) {
    if (!budget.charge_iteration() || budget.aborted() || !budget.check_time()) return;
    IterationLine line;
    line.iteration = budget.iterations.load();
    // The budget counts over the whole run, so a round's share is the difference from these
    // starting values.
    const std::uint64_t cells_before = budget.cells.load();
    const std::uint64_t visits_before = budget.stack_effect_visits.load();

    Stopwatch refresh_clock;
    // Dirty rounds can skip the refresh: they happen only while the table has no synthetic states.
    // changed_states keeps collecting across them and is emptied only after a refresh has used it.
    if (!dirty && !changed_states.empty()) {
      refresh_synthetic_states(table, synthetic, budget, changed_states, entry);
      if (budget.aborted()) return;
      changed_states.clear();
    }
    if (profiling) line.refresh_ms = refresh_clock.elapsed_ms();

    CellSet dirty_set;
    if (!dirty) {
      Stopwatch clock;
      // Has to follow the refresh, since the rebuilt synthetic rows contribute edges too.
      predecessors = unit_inlining_predecessors(table, synthetic.member_sets, entry);
      if (profiling) line.predecessors_ms = clock.elapsed_ms();
    } else {
      // Reusing the lists is sound because a dirty round follows only an apply step that changed
      // no shift part and added no state, so the push edges are the same as before.
      if (!predecessors) internal_stop("first unit-inlining pass constructs predecessors");
      dirty_set.insert(dirty->begin(), dirty->end());
    }

    Stopwatch scan_clock;
    const std::vector<std::uint32_t> candidates = candidate_states(table, dirty, entry);
    // Taken before the scan, which may append synthetic states.
    const std::uint32_t states_before = table.num_states;
    const ScanOutput scan = scan_and_resolve({table, budget, candidates, dirty ? &dirty_set : nullptr, *predecessors,
                                              synthetic, dependencies, profiling, pool});
    if (profiling) line.scan_ms = scan_clock.elapsed_ms();
    // After an abort the proposals are dropped unapplied, even if there are some. With no updates
    // and no abort, the table has reached its stable form.
    if (scan.updates.empty() || budget.aborted()) {
      if (profiling) {
        line.scanned_cells = budget.cells.load() - cells_before;
        line.stack_effect_visits = budget.stack_effect_visits.load() - visits_before;
        print_inlining_iteration_line(line, scan, budget.aborted() ? "abort" : "stable");
      }
      return;
    }

    Stopwatch apply_clock;
    const ApplyOutput applied = apply_pending_updates(table, journal, scan.updates, changed_states);
    // A changed shift part alters the push edges, and synthetic states need their rows refreshed,
    // so either calls for a full round. The last test stays true once a synthetic state exists:
    // with 100 base states and one synthetic, 101 differs from 100 in every later round.
    const bool full_scan_next =
        applied.shift_part_changes > 0 || table.num_states != states_before || table.num_states != entry;
    if (full_scan_next) {
      predecessors.reset();
      dirty.reset();
    } else {
      dirty = next_dirty_cells(applied.changed_cells, dependencies);
    }
    if (profiling) {
      line.apply_ms = apply_clock.elapsed_ms();
      line.scanned_cells = budget.cells.load() - cells_before;
      line.stack_effect_visits = budget.stack_effect_visits.load() - visits_before;
      print_inlining_iteration_line(line, scan, "continue");
    }
  }
}

// The clock of the budget starts after the journal is open, so elapsed_ms leaves the journal's
// cost out and the profile line gives it apart as journal_ms. The time is also taken before any
// rollback.
UnitInliningOutcome unit_reduction_inlining(GLRTable& table, tbb::task_arena* pool) {
  const bool profiling = compile_profile_enabled();
  Stopwatch journal_clock;
  TableJournal journal = open_table_journal(table);
  const double journal_ms = profiling ? journal_clock.elapsed_ms() : 0;
  Stopwatch inner_clock;
  InliningBudget budget;
  budget.start = std::chrono::steady_clock::now();
  InliningBudget::read_limits(budget);

  unit_inlining_iterate(table, budget, journal, pool);

  UnitInliningOutcome outcome;
  outcome.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - budget.start).count();
  const double inner_ms = profiling ? inner_clock.elapsed_ms() : 0;
  outcome.aborted = budget.aborted();
  if (outcome.aborted) {
    outcome.abort_reason = std::string(abort_reason_name(budget.reason()));
    roll_back_table(table, journal);
  } else {
    // The journal's cells sit in a hash map and a state can have several, so the list is sorted
    // and made unique to give a fixed order. A cell that was changed and later got its first
    // content back still counts, as nothing is compared with the table here.
    for (const auto& [cell, content] : journal.cells) outcome.changed_states.push_back(static_cast<std::uint32_t>(cell.first));
    std::sort(outcome.changed_states.begin(), outcome.changed_states.end());
    outcome.changed_states.erase(std::unique(outcome.changed_states.begin(), outcome.changed_states.end()),
                                 outcome.changed_states.end());
  }
  // These totals are filled in after an abort too and then tell how much work was done before the
  // rollback.
  outcome.iterations = budget.iterations.load();
  outcome.cells = budget.cells.load();
  outcome.synthetic_states = budget.synthetic_states.load();
  outcome.stack_effect_visits = budget.stack_effect_visits.load();

  if (profiling) {
    using platform::format_ms;
    std::string text = std::string("outcome=") + (outcome.aborted ? "aborted" : "committed");
    text += " reason=" + outcome.abort_reason.value_or("none");
    text += " iterations=" + std::to_string(outcome.iterations);
    text += " cells=" + std::to_string(outcome.cells);
    text += " synthetic_states=" + std::to_string(outcome.synthetic_states);
    text += " stack_effect_visits=" + std::to_string(outcome.stack_effect_visits);
    text += " journal_ms=" + format_ms(journal_ms);
    text += " inner_ms=" + format_ms(inner_ms);
    text += " elapsed_ms=" + format_ms(outcome.elapsed_ms);
    text += " max_ms=" + decimal(budget.max_ms);
    text += " max_iterations=" + std::to_string(budget.max_iterations);
    text += " max_cells=" + std::to_string(budget.max_cells);
    text += " max_synthetic_states=" + std::to_string(budget.max_synthetic_states);
    text += " max_stack_effect_visits=" + std::to_string(budget.max_stack_effect_visits);
    platform::profile_line("unit_reduction_inlining", text);
  }
  return outcome;
}

}  // namespace quarvel::compiler::glr
