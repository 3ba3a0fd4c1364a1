/*
 * Recomputes a parser advance by slower routes and stops with an internal error when the result of
 * advance_gss differs. The checked entry points run the real advance first, then pass input and
 * result to run_advance_checks, which picks the comparisons from the flag bits. One comparison
 * expands the input into explicit value lists and works through a queue: reductions feed the queue
 * again, shifts end in a result map. The other advances each enumerated stack alone and unites the
 * outcomes. Both sides are then brought to canonical lists, so the input must still be intact
 * after the advance.
 */
#include "compiler/glr/parser/advance_checks.hpp"

#include <algorithm>
#include <deque>

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;
using Values = std::vector<std::uint32_t>;

// Stops rather than return a partial list when the enumeration gives up at its limit, since
// comparing only some of the stacks would prove nothing.
EnumeratedStacks enumerate_or_stop(const LeveledGss& gss) {
  auto stacks = enumerate_stacks<Td>(gss, ADVANCE_CHECK_STACK_LIMIT);
  if (!stacks) internal_stop("stack enumeration exceeded explicit limit");
  return std::move(*stacks);
}

// Tests the state left on top after g.pop pops: for s = [3 7 9] and pop 1 that is s[3 - 1 - 1] =
// 7. A pop reaching the whole stack fails, as does a guard without states. The binary search needs
// g.states sorted ascending.
bool guard_holds(const StackShiftGuard& g, const Values& s) {
  return g.pop < s.size() && !g.states.empty() &&
         std::binary_search(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop]);
}

// The caller must have checked pop <= s.size(). With s = [3 7 9], pop 2 and pushes [4 5] the
// result is [3 4 5]; popping everything is allowed here, because no exposed state is looked up.
void insert_effect(StackMap& results, const Values& s, std::uint32_t pop, const std::vector<std::uint32_t>& pushes,
                   const Td& side_map) {
  Values next(s.begin(), s.end() - pop);
  next.insert(next.end(), pushes.begin(), pushes.end());
  stack_map_insert(results, std::move(next), side_map);
}

// For s = [3 7 9] and n = 2 the prefix is [3], and a goto from 3 to 5 gives [3 5], or [5] when it
// replaces. At least one value must survive the pop to supply the goto state, hence the strict
// bound. A missing goto drops this path.
void reference_reduce(const GLRTable& table, const Values& s, const Td& side_map, std::uint32_t lhs, std::uint32_t n,
                      StackMap& visited, std::deque<Values>& queue) {
  if (n >= s.size()) return;
  Values prefix(s.begin(), s.end() - n);
  const StateTarget* go = goto_lookup(table, prefix.back(), lhs);
  if (!go) return;
  if (go->replace) prefix.pop_back();
  prefix.push_back(go->target);
  // Queued only if the stack is new or its side map grew; a stack already seen with a larger map
  // must run again so that its successors receive the addition.
  if (stack_map_insert(visited, prefix, side_map)) queue.push_back(std::move(prefix));
}

// Handles one stack under the terminal. Stacks that consume it go to results and are not looked at
// again in this advance; reduced stacks go to the queue and meet the same terminal once more.
void reference_step(const GLRTable& table, const Values& s, const Td& side_map, std::uint32_t terminal,
                    StackMap& visited, std::deque<Values>& queue, StackMap& results) {
  if (s.empty()) return;
  std::uint32_t t = s.back();
  const Action* action = state_action(table, t, terminal);
  if (!action) return;
  auto shift_to = [&](std::uint32_t target, bool replace) {
    Values r = s;
    if (replace) r.pop_back();
    r.push_back(target);
    stack_map_insert(results, std::move(r), side_map);
  };
  // An action kind without a branch, such as Accept, adds nothing, and the accept part of a Split
  // is likewise passed over.
  std::visit(
      [&](const auto& a) {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, Action::Shift>) {
          shift_to(a.target, a.replace);
        } else if constexpr (std::is_same_v<K, Action::StackShifts>) {
          // Every entry starts from the same s, so one stack can yield several results; entries
          // that pop deeper than the stack are skipped.
          for (const StackShift& e : a.shifts)
            if (e.pop <= s.size()) insert_effect(results, s, e.pop, e.pushes, side_map);
        } else if constexpr (std::is_same_v<K, Action::GuardedStackShifts>) {
          for (const GuardedStackShift& e : a.shifts) {
            // All guards are read against s before its pops. An entry with an empty guard list
            // holds.
            bool holds = std::all_of(e.guards.begin(), e.guards.end(), [&](const auto& g) { return guard_holds(g, s); });
            if (holds && e.pop <= s.size()) insert_effect(results, s, e.pop, e.pushes, side_map);
          }
        } else if constexpr (std::is_same_v<K, Action::Reduce>) {
          reference_reduce(table, s, side_map, a.nonterminal, a.pop, visited, queue);
        } else if constexpr (std::is_same_v<K, Action::Split>) {
          // A forwarded shift pushes on top of t even when its entry says replace. The Split's
          // reductions start from the same unshifted s.
          if (a.shift) shift_to(a.shift->target, a.shift->replace && !table.forwarded_shifts.count({t, terminal}));
          for (const ReducePair& r : a.reduces) reference_reduce(table, s, side_map, r.nonterminal, r.pop, visited, queue);
        }
      },
      action->kind);
}

[[noreturn]] void mismatch(const std::string& what, const GLRTable& table, std::uint32_t terminal,
                           const CanonicalStackList& left, const CanonicalStackList& right, const LeveledGss& input) {
  std::string message = what + std::to_string(terminal) + ": construction=" +
                        std::string(construction_name(table.construction)) +
                        " before=" + canonical_list_text(canonical_stack_list(input));
  message += "\n  left: " + canonical_list_text(left) + "\n right: " + canonical_list_text(right);
  internal_stop(std::move(message));
}

}  // namespace

// The environment is read on the first call and the value kept for the process, so later changes
// to the variables have no effect. Both switches on give 1 | 2 = 3.
std::uint8_t advance_check_flags() {
  static const std::uint8_t flags = static_cast<std::uint8_t>(
      (platform::parse_truthy_env_value("QUARVEL_ASSERT_ADVANCE_DISTRIBUTIVITY") ? 1 : 0) |
      (platform::parse_truthy_env_value("QUARVEL_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE") ? 2 : 0));
  return flags;
}

// Returns true when the map changed, which is the signal reference_advance and reference_reduce
// use to queue a stack.
bool stack_map_insert(StackMap& map, Values values, const Td& side_map) {
  auto it = map.find(values);
  if (it == map.end()) {
    map.emplace(std::move(values), side_map);
    return true;
  }
  Td joined = side_map_join(it->second, side_map);
  // The stored map already covers the new one, so nothing is written. The identity test comes
  // first and spares the full comparison.
  if (joined.same(it->second) || side_map_eq(joined, it->second)) return false;
  it->second = std::move(joined);
  return true;
}

// Different graph paths can spell the same values; their side maps are joined into one entry. The
// ordered map then gives the list in lexicographic order.
CanonicalStackList canonical_stack_list(const LeveledGss& gss) {
  StackMap merged;
  for (auto& s : enumerate_or_stop(gss)) {
    auto [it, fresh] = merged.emplace(std::move(s.values), s.annotation);
    if (!fresh) it->second = side_map_join(it->second, s.annotation);
  }
  CanonicalStackList out;
  for (auto& [values, side_map] : merged) out.push_back({values, side_map});
  return out;
}

// Compares position by position, which is valid only for lists from canonical_stack_list, sorted
// and free of duplicates.
bool canonical_lists_equal(const CanonicalStackList& a, const CanonicalStackList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].values != b[i].values || !side_map_eq(a[i].annotation, b[i].annotation)) return false;
  }
  return true;
}

// Values run from bottom to top, then the side map: two stacks print as [(3 7 | ...), (3 9 |
// ...)].
std::string canonical_list_text(const CanonicalStackList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "(";
    for (std::size_t k = 0; k < list[i].values.size(); ++k) {
      if (k) out += " ";
      out += std::to_string(list[i].values[k]);
    }
    out += " | " + side_map_text(list[i].annotation) + ")";
  }
  return out + "]";
}

LeveledGss reference_advance(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  StackMap visited, results;
  std::deque<Values> queue;
  for (auto& s : enumerate_or_stop(gss)) {
    // The values are copied into visited before they are moved into the queue.
    if (stack_map_insert(visited, s.values, s.annotation)) queue.push_back(std::move(s.values));
  }
  while (!queue.empty()) {
    Values s = std::move(queue.front());
    queue.pop_front();
    // Read when the stack is taken out, not when it was queued, so joins made in between are
    // included. The copy stays fixed while the step may change visited.
    Td side_map = visited.at(s);
    reference_step(table, s, side_map, terminal, visited, queue, results);
  }
  if (results.empty()) return empty_gss<Td>();
  std::vector<ExplicitStack> stacks;
  for (auto& [values, side_map] : results) stacks.push_back({values, side_map});
  return gss_from_stacks(stacks);
}

void assert_advance_fast_path_equivalence(const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                                          const LeveledGss& result) {
  CanonicalStackList left = canonical_stack_list(result);
  CanonicalStackList right = canonical_stack_list(reference_advance(table, input, terminal));
  if (!canonical_lists_equal(left, right)) {
    mismatch("parser fast-path advance mismatch for terminal ", table, terminal, left, right, input);
  }
}

void assert_advance_distributivity(const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                                   const LeveledGss& result) {
  EnumeratedStacks stacks = enumerate_or_stop(input);
  // With one stack or none, the union would just repeat the advance under test.
  if (stacks.size() < 2) return;
  LeveledGss united = empty_gss<Td>();
  for (auto& s : stacks) {
    // Calls advance_gss directly, so that the single-stack advances do not start checks of their
    // own.
    union_into<Td>(united, advance_gss(table, gss_push_values<Td>(std::move(s.values), s.annotation), terminal));
  }
  CanonicalStackList left = canonical_stack_list(result);
  CanonicalStackList right = canonical_stack_list(united);
  if (!canonical_lists_equal(left, right)) {
    mismatch("parser advance is not distributive over GSS path union for terminal ", table, terminal, left, right,
             input);
  }
}

void run_advance_checks(std::uint8_t flags, const GLRTable& table, const LeveledGss& input, std::uint32_t terminal,
                        const LeveledGss& result) {
  // Equivalence runs first; if it fails, the process stops before distributivity is tried.
  if (flags & 2) assert_advance_fast_path_equivalence(table, input, terminal, result);
  if (flags & 1) assert_advance_distributivity(table, input, terminal, result);
}

LeveledGss advance_gss_checked(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  // Passes a second reference to the stacks, keeping gss available as the checks' input.
  LeveledGss result = advance_gss(table, gss, terminal);
  if (std::uint8_t flags = advance_check_flags()) run_advance_checks(flags, table, gss, terminal, result);
  return result;
}

LeveledGss advance_gss_checked_profiled(const GLRTable& table, LeveledGss gss, std::uint32_t terminal) {
  // The flags are read before the advance because they decide whether gss may be moved away: with
  // a check selected, the input is needed afterwards.
  std::uint8_t flags = advance_check_flags();
  if (!flags) return advance_gss(table, std::move(gss), terminal);
  LeveledGss result = advance_gss(table, gss, terminal);
  run_advance_checks(flags, table, gss, terminal, result);
  return result;
}

TracedAdvance advance_gss_checked_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  TracedAdvance traced = advance_gss_traced(table, gss, terminal);
  if (std::uint8_t flags = advance_check_flags()) run_advance_checks(flags, table, gss, terminal, traced.stacks);
  return traced;
}

}  // namespace quarvel::compiler::glr
