// The LALR(1) build against a plain reference: every closure item of every
// LR(0) state its own node, lookaheads pushed along the item graph until
// nothing changes. The two must give the same table, state for state, on
// the corpus grammars and on random ones (empty rules, unit cycles, left and
// right recursion, rules shared by several left-hand sides).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/lalr_table.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "glr_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using grammar::Symbol;

struct ReferenceState {
  std::vector<LR1ItemCore> closure;
  StateTransitions transitions;
};

std::uint32_t length_of(const AnalyzedGrammar& g, std::uint32_t rule) {
  return static_cast<std::uint32_t>(g.rules[rule].rhs.size());
}

std::vector<ReferenceState> reference_lr0(const AnalyzedGrammar& g) {
  std::vector<ReferenceState> states;
  std::map<std::vector<LR1ItemCore>, std::uint32_t> kernels;
  const std::vector<LR1ItemCore> start{{0, 0, length_of(g, 0)}};
  kernels.emplace(start, 0);
  states.push_back({core_closure(g, start), {}});
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    std::map<Symbol, std::vector<LR1ItemCore>> advanced;
    for (const LR1ItemCore& item : states[s].closure) {
      const auto& rhs = g.rules[item.rule].rhs;
      if (item.dot < rhs.size()) advanced[rhs[item.dot]].push_back({item.rule, item.dot + 1, item.stack_depth});
    }
    for (auto& [symbol, kernel] : advanced) {
      const bool replace = std::none_of(kernel.begin(), kernel.end(), [](const LR1ItemCore& c) { return c.dot == 1; });
      if (replace)
        for (LR1ItemCore& c : kernel) c.stack_depth = c.stack_depth > 0 ? c.stack_depth - 1 : 0;
      std::sort(kernel.begin(), kernel.end());
      kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
      auto [it, inserted] = kernels.try_emplace(kernel, static_cast<std::uint32_t>(states.size()));
      if (inserted) states.push_back({core_closure(g, kernel), {}});
      states[s].transitions[symbol] = StateTarget{it->second, replace};
    }
  }
  return states;
}

GLRTable reference_lalr_table(const AnalyzedGrammar& g) {
  const std::vector<ReferenceState> states = reference_lr0(g);
  std::vector<std::map<LR1ItemCore, BitSet>> lookaheads(states.size());
  const BitSet empty = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  for (std::uint32_t s = 0; s < states.size(); ++s)
    for (const LR1ItemCore& item : states[s].closure) lookaheads[s].emplace(item, empty);
  lookaheads[0].at({0, 0, length_of(g, 0)}).set_bit(g.num_terminals);
  // Rounds over every item until a round adds nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < states.size(); ++s) {
      for (const LR1ItemCore& item : states[s].closure) {
        const auto& rhs = g.rules[item.rule].rhs;
        if (item.dot >= rhs.size()) continue;
        const BitSet here = lookaheads[s].at(item);
        const StateTarget& t = states[s].transitions.at(rhs[item.dot]);
        const std::uint32_t depth = t.replace && item.stack_depth > 0 ? item.stack_depth - 1 : item.stack_depth;
        changed |= lookaheads[t.target].at({item.rule, item.dot + 1, depth}).union_with(here);
        if (!rhs[item.dot].is_nonterminal()) continue;
        BitSet passed = empty;
        bool nullable = true;
        for (std::size_t i = item.dot + 1; i < rhs.size() && nullable; ++i) {
          if (rhs[i].is_terminal()) {
            passed.insert(terminal_bit(rhs[i].id, g.num_terminals));
            nullable = false;
          } else {
            passed.union_with(g.first_sets[rhs[i].id]);
            nullable = g.nullable.contains(rhs[i].id);
          }
        }
        if (nullable) passed.union_with(here);
        for (std::uint32_t q : g.rules_by_lhs[rhs[item.dot].id])
          changed |= lookaheads[s].at({q, 0, length_of(g, q)}).union_with(passed);
      }
    }
  }
  std::vector<StateTransitions> transitions;
  for (const ReferenceState& state : states) transitions.push_back(state.transitions);
  PendingTable pending = seed_pending_rows(transitions);
  for (std::uint32_t s = 0; s < states.size(); ++s)
    for (const auto& entry : lookaheads[s]) {
      const LR1ItemCore item = entry.first;
      if (item.dot != length_of(g, item.rule)) continue;
      entry.second.for_each([&](std::uint64_t bit) { add_reduction_cell(pending.rows[s], item.rule, item.stack_depth, bit, g); });
    }
  return new_glr_table(g, std::move(pending), TableConstruction::Lalr, RowPresence::Inexact);
}

// Rule texts over `terminals` terminals and nonterminals S, A, B, C, D: each
// nonterminal gets one to four rules of up to four symbols, empty ones
// included, and S is used by some rule of another nonterminal often enough
// to give cycles through the start.
std::vector<std::string> random_rules(std::mt19937& random, std::uint32_t terminals) {
  const std::string nonterminals = "SABCD";
  std::vector<std::string> rules;
  for (char lhs : nonterminals) {
    const int count = 1 + static_cast<int>(random() % 4);
    for (int r = 0; r < count; ++r) {
      std::string rule = std::string(1, lhs) + " ->";
      const int length = static_cast<int>(random() % 5);
      for (int i = 0; i < length; ++i) {
        const bool terminal = random() % 2 == 0;
        rule += ' ';
        rule += terminal ? static_cast<char>('a' + random() % terminals)
                         : nonterminals[random() % nonterminals.size()];
      }
      rules.push_back(rule);
    }
  }
  return rules;
}

TEST(LalrTableTest, SameTableAsThePerItemFixpoint) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> fixed = {
      {3, {"S -> L a R", "S -> R", "L -> b R", "L -> c", "R -> L"}},
      {5, {"S -> a A d", "S -> b B d", "S -> a B e", "S -> b A e", "A -> c", "B -> c"}},
      {2, {"S -> A S b", "S -> a", "A ->"}},
      {2, {"S -> A", "A -> B", "A -> a", "B -> A", "B -> b"}},
      {1, {"S -> S S", "S -> a", "S ->"}},
      {3, {"S -> A B A", "A -> B", "A ->", "B -> A c", "B -> a S b", "B ->"}},
  };
  std::size_t states = 0, reductions_in_splits = 0;
  auto check = [&](std::uint32_t terminals, const std::vector<std::string>& rules) {
    const AnalyzedGrammar g = analyze_grammar(testing::make_grammar(terminals, rules));
    const GLRTable fast = lalr_table(g);
    const GLRTable reference = reference_lalr_table(g);
    std::string text;
    for (const std::string& rule : rules) text += rule + "; ";
    EXPECT_TRUE(same_table(fast, reference)) << text;
    states += fast.num_states;
    for (const ActionRow& row : fast.action_rows)
      for_each_row_action(row, [&](std::uint32_t, const Action& a) {
        if (const auto* split = std::get_if<Action::Split>(&a.kind)) reductions_in_splits += split->reduces.size();
      });
  };
  for (const auto& [terminals, rules] : fixed) check(terminals, rules);
  std::mt19937 random(31);
  for (int trial = 0; trial < 400; ++trial) check(1 + static_cast<std::uint32_t>(trial % 3), random_rules(random, 1 + trial % 3));
  // The grammars are not all trivial: many states, and conflicts whose
  // lookaheads had to be computed exactly to match.
  EXPECT_GT(states, 4000u);
  EXPECT_GT(reductions_in_splits, 400u);
}

}  // namespace
}  // namespace quarvel::compiler::glr
