/*
 * Checks that the state numbers in a table fit its state count, and builds and queries the index
 * for guarded shifts. The checks read the table without changing it and stop at the first
 * mismatch. The index turns each guarded action into counts and lookup lists, so that a query
 * tallies matched guards instead of testing every shift in turn. Rebuilding replaces the whole
 * index, so it has to run again after the actions change.
 */
#include "compiler/glr/table/table_validate.hpp"

#include <algorithm>
#include <set>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

[[noreturn]] void invalid_target(std::string_view context, std::uint32_t state, const char* word, std::uint32_t key,
                                 const std::string& kind, std::uint32_t target, std::uint32_t num_states) {
  internal_stop(std::string(context) + ": state " + str(state) + " " + word + " " + str(key) + " has invalid " + kind +
                " target " + str(target) + " >= num_states " + str(num_states));
}

// Checks each state number an action carries, in guards as well as in pushes. Reduce has no
// branch, and the reduces of a Split are passed over, because they hold a nonterminal and a pop
// count but no state. With num_states 10, target 9 passes and 10 stops.
void check_action(std::string_view context, const GLRTable& table, std::uint32_t s, std::uint32_t t, const Action& action) {
  const std::uint32_t n = table.num_states;
  const auto check = [&](std::uint32_t x, const std::string& kind) {
    if (x >= n) invalid_target(context, s, "terminal", t, kind, x, n);
  };
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          check(a.target, "Action::Shift");
        } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
          for (std::size_t i = 0; i < a.shifts.size(); ++i)
            for (std::size_t j = 0; j < a.shifts[i].pushes.size(); ++j)
              check(a.shifts[i].pushes[j], "Action::StackShifts[" + str(i) + "].pushes[" + str(j) + "]");
        } else if constexpr (std::is_same_v<A, Action::GuardedStackShifts>) {
          for (std::size_t i = 0; i < a.shifts.size(); ++i) {
            const GuardedStackShift& shift = a.shifts[i];
            for (std::size_t k = 0; k < shift.guards.size(); ++k)
              for (std::size_t j = 0; j < shift.guards[k].states.size(); ++j)
                check(shift.guards[k].states[j],
                      "Action::GuardedStackShifts[" + str(i) + "].guards[" + str(k) + "].states[" + str(j) + "]");
            for (std::size_t j = 0; j < shift.pushes.size(); ++j)
              check(shift.pushes[j], "Action::GuardedStackShifts[" + str(i) + "].pushes[" + str(j) + "]");
          }
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          if (a.shift) check(a.shift->target, "Action::Split.shift");
        }
      },
      action.kind);
}

}  // namespace

void table_validate(const GLRTable& table, std::string_view context) {
  const std::uint32_t n = table.num_states;
  const std::string ctx(context);
  // The row counts come first because the loops below index both row lists with every state below
  // num_states.
  if (table.action_rows.size() != n)
    internal_stop(ctx + ": action row count " + str(table.action_rows.size()) + " does not match num_states " + str(n));
  if (table.goto_rows.size() != n)
    internal_stop(ctx + ": goto row count " + str(table.goto_rows.size()) + " does not match num_states " + str(n));
  // Advance rows are optional: none at all is accepted, but a partial list is not.
  if (!table.advance_rows.empty() && table.advance_rows.size() != n)
    internal_stop(ctx + ": advance row count " + str(table.advance_rows.size()) + " does not match num_states " + str(n));
  for (std::uint32_t s = 0; s < n; ++s) {
    for_each_row_action(table.action_rows[s], [&](std::uint32_t t, const Action& a) { check_action(context, table, s, t, a); });
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    table.goto_rows[s].for_each([&](std::uint32_t nonterminal, const StateTarget& target) {
      if (target.target >= n) invalid_target(context, s, "nonterminal", nonterminal, "goto", target.target, n);
    });
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (s >= n) internal_stop(ctx + ": forwarded_shifts has invalid state " + str(s) + " for terminal " + str(t) +
                              " >= num_states " + str(n));
  }
}

namespace {

// Suppose shift 0 has guards (pop 1, states 4 and 5) and (pop 2, state 7). Its guard count is 2,
// the depths are 1 and 2, and the keys (1,4), (1,5) and (2,7) each list shift 0. The states within
// one guard are taken to be distinct, since each listing adds one to the tally in
// guarded_shift_candidates.
GuardedShiftEntry index_entry(const Action::GuardedStackShifts& action) {
  GuardedShiftEntry entry;
  std::set<std::uint32_t> depths;
  entry.guard_counts.assign(action.shifts.size(), 0);
  for (std::uint32_t i = 0; i < action.shifts.size(); ++i) {
    const GuardedStackShift& shift = action.shifts[i];
    // A shift without guards always applies. It is kept apart because its count of 0 would never
    // be reached by counting up.
    if (shift.guards.empty()) {
      entry.unguarded_shifts.push_back(i);
      continue;
    }
    for (const StackShiftGuard& guard : shift.guards) {
      depths.insert(guard.pop);
      // Tested before the increment, so a count can reach 65535 but not pass it. A guard with no
      // states is counted too, and as nothing matches it, its shift stays out of the results.
      if (entry.guard_counts[i] == 0xFFFF) internal_stop("guarded stack shift has more than 65535 guards");
      ++entry.guard_counts[i];
      for (std::uint32_t q : guard.states) entry.shifts_by_guard[{guard.pop, q}].push_back(i);
    }
  }
  // The set has already made the depths distinct and ascending, so a query looks at each depth
  // once.
  entry.guard_depths.assign(depths.begin(), depths.end());
  for (auto& [key, list] : entry.shifts_by_guard) list.shrink_to_fit();
  entry.unguarded_shifts.shrink_to_fit();
  return entry;
}

}  // namespace

void rebuild_guarded_stack_index(GLRTable& table) {
  // The index has one slot per state, and a row beyond num_states would write past its end.
  if (table.action_rows.size() > table.num_states) {
    internal_stop("guarded-shift index: " + str(table.action_rows.size()) + " action rows exceed num_states " +
                  str(table.num_states));
  }
  GuardedShiftIndex index(table.num_states);
  for (std::size_t s = 0; s < table.action_rows.size(); ++s) {
    for_each_row_action(table.action_rows[s], [&](std::uint32_t t, const Action& a) {
      if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&a.kind)) index[s][t] = index_entry(*guarded);
    });
  }
  // The old index stays in place until the new one is complete.
  table.guarded_shift_index = std::move(index);
}

std::vector<std::uint32_t> guarded_shift_candidates(
    const GuardedShiftEntry& entry, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& state_at_depth) {
  // One tally per shift, counting the guards matched so far.
  std::vector<std::uint32_t> counters(entry.guard_counts.size(), 0);
  std::vector<std::uint32_t> candidates(entry.unguarded_shifts.begin(), entry.unguarded_shifts.end());
  for (std::uint32_t depth : entry.guard_depths) {
    const std::optional<std::uint32_t> state = state_at_depth(depth);
    // A depth beyond the stack matches nothing, so shifts with a guard there fall short of their
    // count.
    if (!state) continue;
    auto it = entry.shifts_by_guard.find(std::pair{depth, *state});
    if (it == entry.shifts_by_guard.end()) continue;
    for (std::uint32_t i : it->second) {
      // Testing for equality adds a shift at the moment its last guard matches. In the example
      // above, state 5 at depth 1 and state 7 at depth 2 raise the tally to 2.
      if (++counters[i] == entry.guard_counts[i]) candidates.push_back(i);
    }
  }
  // Shifts were added in the order they were completed: unguarded shift 2 followed by guarded
  // shift 0 gives 2, 0, which becomes 0, 2.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

}  // namespace quarvel::compiler::glr
