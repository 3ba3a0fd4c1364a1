/*
 * Provides two independent ways to decide whether a string belongs to a grammar: an Earley
 * recogniser that works from the rules, and a simulator that runs a GLR table on explicit stacks.
 * Tests build a grammar from letters, list short inputs with all_strings and demand the same
 * answer from both. Inputs are terminal ids without an end marker; the table simulator supplies
 * END_OF_INPUT itself after the last one.
 */
#include "glr_test_support.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr::testing {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

// Each rule is text split at blanks: a left side, an arrow that is skipped, then symbols of which
// only the first letter counts. "S -> a A" gives left side 18 with terminal 0 and nonterminal 0,
// and "B ->" gives an empty rule. Neither the start nor the letters are checked, so tests can
// build grammars that are out of range.
GrammarDef make_grammar(std::uint32_t num_terminals, const std::vector<std::string>& rules, char start) {
  GrammarDef g;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    g.terminals.push_back({grammar::Terminal::Literal{t, std::string(1, static_cast<char>('a' + t))}});
  }
  for (const std::string& text : rules) {
    std::istringstream in(text);
    std::string lhs, arrow, sym;
    in >> lhs >> arrow;
    Rule rule{static_cast<std::uint32_t>(lhs[0] - 'A'), {}};
    while (in >> sym) {
      if (sym[0] >= 'a' && sym[0] <= 'z') {
        rule.rhs.push_back(Symbol::terminal(static_cast<std::uint32_t>(sym[0] - 'a')));
      } else {
        rule.rhs.push_back(Symbol::nonterminal(static_cast<std::uint32_t>(sym[0] - 'A')));
      }
    }
    g.rules.push_back(rule);
  }
  g.start = static_cast<std::uint32_t>(start - 'A');
  return g;
}

namespace {

// An empty right side leaves all true and qualifies in the first round. Longer rules qualify once
// each of their symbols has, and a terminal rules its rule out for good.
std::set<std::uint32_t> nullable_set(const std::vector<Rule>& rules) {
  std::set<std::uint32_t> nullable;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      bool all = true;
      for (const Symbol& s : r.rhs) all = all && s.is_nonterminal() && nullable.count(s.id);
      if (all && nullable.insert(r.lhs).second) changed = true;
    }
  }
  return nullable;
}

}  // namespace

// sets[k] holds the items reachable after k symbols. Each set is worked until nothing new appears,
// and the input is accepted if the start item is complete in the last one.
bool earley_accepts(const GrammarDef& g, const std::vector<std::uint32_t>& input) {
  // Item: (rule index, dot, origin). Rule index == rules.size() is the start item.
  std::vector<Rule> rules = g.rules;
  // The added rule's left side matches no nonterminal in use, so completing it advances no other
  // item.
  rules.push_back(Rule{0xFFFFFFFFu, {Symbol::nonterminal(g.start)}});
  const std::size_t start_rule = rules.size() - 1;
  const std::set<std::uint32_t> nullable = nullable_set(g.rules);
  using Item = std::tuple<std::size_t, std::size_t, std::size_t>;
  std::vector<std::set<Item>> sets(input.size() + 1);
  sets[0].insert({start_rule, 0, 0});
  for (std::size_t k = 0; k <= input.size(); ++k) {
    std::vector<Item> work(sets[k].begin(), sets[k].end());
    while (!work.empty()) {
      auto [r, dot, origin] = work.back();
      work.pop_back();
      const auto add = [&](std::size_t set, Item item) {
        // Only new items of the current set are queued; those for k + 1 wait for their own round.
        // Without the duplicate check a left-recursive rule would be predicted forever.
        if (sets[set].insert(item).second && set == k) work.push_back(item);
      };
      const Rule& rule = rules[r];
      if (dot == rule.rhs.size()) {
        // Works on a copy because origin may be k, in which case add grows the very set being
        // walked.
        for (const Item& parent : std::vector<Item>(sets[origin].begin(), sets[origin].end())) {
          auto [pr, pd, po] = parent;
          if (pd < rules[pr].rhs.size() && rules[pr].rhs[pd] == Symbol::nonterminal(rule.lhs)) add(k, {pr, pd + 1, po});
        }
        continue;
      }
      const Symbol& next = rule.rhs[dot];
      if (next.is_terminal()) {
        if (k < input.size() && input[k] == next.id) add(k + 1, {r, dot + 1, origin});
        continue;
      }
      for (std::size_t q = 0; q < g.rules.size(); ++q)
        if (g.rules[q].lhs == next.id) add(k, {q, 0, k});
      // An empty derivation of next may have been completed before this item arrived, and would
      // not be completed again. Stepping over a nullable symbol at once keeps such items from
      // being lost.
      if (nullable.count(next.id)) add(k, {r, dot + 1, origin});
    }
  }
  return sets[input.size()].count({start_rule, 1, 0}) > 0;
}

// Follows every possible stack at once, one input position per round. Stacks deeper than max_depth
// are dropped, which keeps the search finite, so the limit has to be large enough for the input.
bool table_accepts(const GLRTable& table, const std::vector<std::uint32_t>& input, std::size_t max_depth) {
  using Stack = std::vector<std::uint32_t>;
  std::set<Stack> current{{0}};
  for (std::size_t k = 0; k <= input.size(); ++k) {
    const std::uint32_t t = k < input.size() ? input[k] : END_OF_INPUT;
    // Remembers stacks already handled for this terminal, so that unit cycles such as A -> B, B ->
    // A come to an end.
    std::set<Stack> seen = current;
    std::vector<Stack> work(current.begin(), current.end());
    std::set<Stack> shifted;
    bool accepted = false;
    // A forwarded replacing shift keeps the top it would replace.
    const auto shift = [&](Stack s, const StateTarget& target) {
      // With stack 0 4 and target 7, a plain shift gives 0 4 7 and a replacing one gives 0 7,
      // unless it is forwarded.
      if (target.replace && !table.forwarded_shifts.contains({s.back(), t})) s.pop_back();
      s.push_back(target.target);
      if (s.size() <= max_depth) shifted.insert(std::move(s));
    };
    // Guards name the entry that many below the top (0 = top) before the pop.
    const auto stack_shift = [&](const Stack& s, const std::vector<StackShiftGuard>& guards, std::uint32_t pop,
                                 const std::vector<std::uint32_t>& pushes) {
      // All guards must hold, and one that reaches below the bottom fails. With stack 0 3 5, a
      // guard with pop 1 looks at 3.
      for (const StackShiftGuard& g : guards) {
        if (g.pop >= s.size()) return;
        const std::uint32_t below = s[s.size() - 1 - g.pop];
        if (std::find(g.states.begin(), g.states.end(), below) == g.states.end()) return;
      }
      // Like a replacing goto, a shift may take the place of the bottom entry.
      if (pop > s.size()) return;
      Stack r(s.begin(), s.end() - pop);
      r.insert(r.end(), pushes.begin(), pushes.end());
      if (!r.empty() && r.size() <= max_depth) shifted.insert(std::move(r));
    };
    const auto reduce = [&](const Stack& s, std::uint32_t nonterminal, std::uint32_t pop) {
      // At least one entry has to remain, because the goto is looked up from the new top.
      if (pop >= s.size()) return;
      Stack r(s.begin(), s.end() - pop);
      const StateTarget* go = goto_lookup(table, r.back(), nonterminal);
      if (go == nullptr) return;
      if (go->replace) r.pop_back();
      r.push_back(go->target);
      // A reduction consumes no input, so its result is queued again for the same terminal.
      if (r.size() <= max_depth && seen.insert(r).second) work.push_back(std::move(r));
    };
    while (!work.empty()) {
      Stack s = std::move(work.back());
      work.pop_back();
      if (s.back() >= table.action_rows.size()) internal_stop("test recognizer: state out of range");
      const Action* action = row_action(table.action_rows[s.back()], t);
      // This stack dies here, while the others carry on.
      if (action == nullptr) continue;
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Action::Shift>) {
              shift(s, StateTarget{a.target, a.replace});
            } else if constexpr (std::is_same_v<A, Action::Reduce>) {
              reduce(s, a.nonterminal, a.pop);
            } else if constexpr (std::is_same_v<A, Action::Split>) {
              // The parts of a split are alternatives that all start from the same stack, so each
              // works on its own copy.
              if (a.shift) shift(s, *a.shift);
              for (const ReducePair& r : a.reduces) reduce(s, r.nonterminal, r.pop);
              if (a.accept) accepted = true;
            } else if constexpr (std::is_same_v<A, Action::Accept>) {
              accepted = true;
            } else if constexpr (std::is_same_v<A, Action::StackShifts>) {
              for (const StackShift& shift : a.shifts) stack_shift(s, {}, shift.pop, shift.pushes);
            } else {
              for (const GuardedStackShift& shift : a.shifts) stack_shift(s, shift.guards, shift.pop, shift.pushes);
            }
          },
          action->kind);
    }
    // Accepting counts only at the end of input, once every stack has been worked through.
    if (t == END_OF_INPUT) return accepted;
    current = std::move(shifted);
    if (current.empty()) return false;
  }
  return false;
}

// Builds each length from the previous one, starting with the empty string. Two terminals up to
// length 6 give 1 + 2 + 4 + ... + 64 = 127 strings, so max_length must stay small.
std::vector<std::vector<std::uint32_t>> all_strings(std::uint32_t num_terminals, std::size_t max_length) {
  std::vector<std::vector<std::uint32_t>> out{{}};
  std::vector<std::vector<std::uint32_t>> layer{{}};
  for (std::size_t len = 1; len <= max_length; ++len) {
    std::vector<std::vector<std::uint32_t>> next;
    for (const auto& s : layer)
      for (std::uint32_t t = 0; t < num_terminals; ++t) {
        auto e = s;
        e.push_back(t);
        next.push_back(e);
      }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

// Turns ids back into the letters make_grammar reads, so {0, 1} prints as ab in quotes.
std::string describe(const std::vector<std::uint32_t>& input) {
  std::string s = "\"";
  for (std::uint32_t t : input) s += static_cast<char>('a' + t);
  return s + "\"";
}

}  // namespace quarvel::compiler::glr::testing
