/*
 * Checks the LR(1) and LALR table builds on small grammars whose states, lookaheads and cells can
 * be worked out by hand. The item-set tests compare the automaton from lr1_item_sets with literal
 * items and edges; some table tests follow its transitions to a state and read the same row of the
 * lr1_table result. Another feeds hand-made pending cells to both finishing routes, and the last
 * two look for Split cells in lalr_table results. Items are written as rule, dot, stack depth,
 * where rule 0 is the added start rule, so a grammar's own rules count from 1.
 */
#include "compiler/glr/table/lr1_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/glr/table/lalr_table.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "glr_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using testing::make_grammar;
// These must match the letter numbering of make_grammar, where A is 0; S is 18 letters further on.
constexpr std::uint32_t LR_A = 0, LR_B = 1, LR_E = 4, LR_S = 18;

// The set has one bit more than there are terminals: bit num_terminals stands for the end of
// input, so with three terminals {2, 3} means c or end.
BitSet terminal_set(std::uint32_t num_terminals, std::vector<std::uint64_t> members) {
  BitSet set = bitset_new_zeroed(num_terminals + 1);
  for (std::uint64_t m : members) set.set_bit(m);
  return set;
}

LR1ItemSet items(std::uint32_t num_terminals, std::vector<std::pair<LR1ItemCore, std::vector<std::uint64_t>>> list) {
  LR1ItemSet set;
  for (auto& [core, members] : list) set.emplace(core, terminal_set(num_terminals, members));
  return set;
}

Action shift(std::uint32_t target, bool replace) { return {Action::Shift{target, replace}}; }
Action reduce(std::uint32_t nonterminal, std::uint32_t pop) { return {Action::Reduce{nonterminal, pop}}; }

// Each shift that replaces the stack top lowers the item's stack depth by one. For S -> a b c the
// depth is 3 after a, 2 after b and 1 after c, so the final reduction pops one entry, not three.
TEST(Lr1ItemSetsTest, SequenceGrammarStatesAndReplaceFlags) {
  const AnalyzedGrammar g = analyze_grammar(make_grammar(3, {"S -> a b c"}));
  const LR1Automaton a = lr1_item_sets(g);
  ASSERT_EQ(a.item_sets.size(), 5u);
  EXPECT_EQ(a.item_sets[0], items(3, {{{0, 0, 1}, {3}}, {{1, 0, 3}, {3}}}));
  EXPECT_EQ(a.item_sets[1], items(3, {{{1, 1, 3}, {3}}}));
  EXPECT_EQ(a.item_sets[2], items(3, {{{0, 1, 1}, {3}}}));
  EXPECT_EQ(a.item_sets[3], items(3, {{{1, 2, 2}, {3}}}));
  EXPECT_EQ(a.item_sets[4], items(3, {{{1, 3, 1}, {3}}}));
  using grammar::Symbol;
  // Both edges move their kernel items to dot 1, which rules out replacing: the state below must
  // stay on the stack for the later goto.
  EXPECT_EQ(a.transitions[0], (StateTransitions{{Symbol::terminal(0), {1, false}}, {Symbol::nonterminal(LR_S), {2, false}}}));
  EXPECT_EQ(a.transitions[1], (StateTransitions{{Symbol::terminal(1), {3, true}}}));
  EXPECT_EQ(a.transitions[3], (StateTransitions{{Symbol::terminal(2), {4, true}}}));

  const GLRTable t = lr1_table(g, a);
  EXPECT_EQ(t.construction, TableConstruction::LegacyRowBisim);
  EXPECT_EQ(t.row_presence, RowPresence::Exact);
  EXPECT_EQ(t.num_states, 5u);
  EXPECT_EQ(t.num_rules, 2u);
  const std::vector<std::pair<std::uint32_t, Action>> expected[] = {
      {{0, shift(1, false)}}, {{1, shift(3, true)}}, {{END_OF_INPUT, Action{Action::Accept{}}}},
      {{2, shift(4, true)}}, {{END_OF_INPUT, reduce(LR_S, 1)}}};
  for (std::uint32_t s = 0; s < 5; ++s) {
    // With exactly one cell per row, the comparison below covers the whole row and no extra action
    // can go unnoticed.
    EXPECT_EQ(row_cell_count(t.action_rows[s]), 1u) << s;
    for (const auto& [terminal, action] : expected[s]) {
      ASSERT_NE(row_action(t.action_rows[s], terminal), nullptr) << s;
      EXPECT_EQ(*row_action(t.action_rows[s], terminal), action) << s;
    }
  }
  ASSERT_NE(goto_lookup(t, 0, LR_S), nullptr);
  EXPECT_EQ(*goto_lookup(t, 0, LR_S), (StateTarget{2, false}));
  EXPECT_TRUE(t.advance_rows.empty());
  EXPECT_TRUE(t.forwarded_shifts.empty());
}

TEST(Lr1ItemSetsTest, EmptyRuleIsPredictedCompleteAndNullableSuffixFeedsLookahead) {
  // S -> A B, A -> a, B -> (empty), B -> c: A's item carries {c, end}.
  const AnalyzedGrammar g = analyze_grammar(make_grammar(3, {"S -> A B", "A -> a", "B ->", "B -> c"}));
  const LR1Automaton a = lr1_item_sets(g);
  // B can be empty, so what follows S, the end bit 3, joins B's first terminal c, bit 2.
  EXPECT_EQ(a.item_sets[0].at({2, 0, 1}), terminal_set(3, {2, 3}));
  // In the state after A, B's empty rule is complete at once and pops nothing.
  const std::uint32_t after_a = a.transitions[0].at(grammar::Symbol::nonterminal(LR_A)).target;
  EXPECT_TRUE(a.item_sets[after_a].contains({3, 0, 0}));

  // Without the empty alternative the lookahead is {c} only.
  const AnalyzedGrammar g2 = analyze_grammar(make_grammar(3, {"S -> A B", "A -> a", "B -> c"}));
  EXPECT_EQ(lr1_item_sets(g2).item_sets[0].at({2, 0, 1}), terminal_set(3, {2}));
}

TEST(Lr1TableTest, AmbiguousSumKeepsShiftAndReduceInASplit) {
  // E -> E a E | b, with a as "+" and b as "n".
  const AnalyzedGrammar g = analyze_grammar(make_grammar(2, {"E -> E a E", "E -> b"}, 'E'));
  const LR1Automaton a = lr1_item_sets(g);
  const GLRTable t = lr1_table(g, a);
  // Follow E, a, E from state 0.
  const auto step = [&](std::uint32_t s, grammar::Symbol x) { return a.transitions[s].at(x); };
  const StateTarget e1 = step(0, grammar::Symbol::nonterminal(LR_E));
  const StateTarget plus = step(e1.target, grammar::Symbol::terminal(0));
  // The kernel is only E -> E a . E, so the shift replaces and the depth drops from 3 to 2.
  EXPECT_TRUE(plus.replace);  // kernel item at dot 2
  const StateTarget e2 = step(plus.target, grammar::Symbol::nonterminal(LR_E));
  // The automaton's state number is used as a row index, so this relies on lr1_table keeping the
  // automaton's numbering.
  const Action* cell = row_action(t.action_rows[e2.target], 0);
  ASSERT_NE(cell, nullptr);
  const auto* split = std::get_if<Action::Split>(&cell->kind);
  ASSERT_NE(split, nullptr);
  ASSERT_TRUE(split->shift.has_value());
  // The pop is 2, although the rule has three symbols, because a replaced the first E. The second
  // E did not replace: its kernel also holds E -> E . a E at dot 1.
  EXPECT_EQ(split->reduces, (std::vector<ReducePair>{{LR_E, 2}}));
  EXPECT_FALSE(split->accept);
  const StateTarget n = step(0, grammar::Symbol::terminal(1));
  EXPECT_EQ(*row_action(t.action_rows[n.target], END_OF_INPUT), reduce(LR_E, 1));
}

// After S, the start item is complete and A's empty rule is too, both on end of input. Neither may
// displace the other, and the reduction pops nothing.
TEST(Lr1TableTest, AcceptBesideAnEmptyReductionIsASplit) {
  // S -> S A, A -> (empty), S -> b.
  const AnalyzedGrammar g = analyze_grammar(make_grammar(2, {"S -> S A", "A ->", "S -> b"}));
  const LR1Automaton a = lr1_item_sets(g);
  const GLRTable t = lr1_table(g, a);
  const std::uint32_t after_s = a.transitions[0].at(grammar::Symbol::nonterminal(LR_S)).target;
  EXPECT_EQ(*row_action(t.action_rows[after_s], END_OF_INPUT),
            (Action{Action::Split{std::nullopt, {{LR_A, 0}}, true}}));
}

// A reduce cell names only the nonterminal and the pop count, so both completed items in the state
// after a yield the same pair, which must be kept once.
TEST(Lr1TableTest, IdenticalRulesGiveOneReduce) {
  const AnalyzedGrammar g = analyze_grammar(make_grammar(1, {"S -> a", "S -> a"}));
  const LR1Automaton a = lr1_item_sets(g);
  const GLRTable t = lr1_table(g, a);
  EXPECT_EQ(*row_action(t.action_rows[1], END_OF_INPUT), reduce(LR_S, 1));
}

// A lone accept, reduce or shift becomes that plain action, and any mixture becomes a Split.
// Repeated reductions count once: {4,2}, {3,1}, {4,2} ends as {3,1}, {4,2}.
TEST(Lr1TableTest, FinishingRule) {
  const std::optional<StateTarget> to7 = StateTarget{7, true};
  struct Case {
    PendingAction cell;
    Action expected;
  };
  const Case cases[] = {
      {{{}, std::nullopt, true}, Action{Action::Accept{}}},
      {{{{3, 1}}, std::nullopt, false}, reduce(3, 1)},
      {{{{3, 1}}, std::nullopt, true}, Action{Action::Split{std::nullopt, {{3, 1}}, true}}},
      {{{{4, 2}, {3, 1}, {4, 2}}, std::nullopt, false}, Action{Action::Split{std::nullopt, {{3, 1}, {4, 2}}, false}}},
      {{{}, to7, false}, shift(7, true)},
      {{{}, to7, true}, Action{Action::Split{to7, {}, true}}},
      {{{{3, 1}}, to7, false}, Action{Action::Split{to7, {{3, 1}}, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PendingAction(c.cell).finish(), c.expected);
    // The same cell handed over by its parts, reductions already sorted.
    std::vector<ReducePair> sorted = c.cell.reduces;
    // Sorting comes first because std::unique drops only neighbouring duplicates.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted_cell_action(c.cell.shift, sorted, c.cell.accept), c.expected);
  }
  // The two routes differ on a cell with nothing in it: finish throws, while sorted_cell_action
  // returns no action.
  EXPECT_THROW(PendingAction{}.finish(), InternalStop);
  EXPECT_EQ(sorted_cell_action(std::nullopt, {}, false), std::nullopt);
}

// After a c, A is reduced on d and B on e; after b c it is the other way round. Merging the two
// states gives both reductions both lookaheads.
TEST(LalrTableTest, MergedCoresTurnAReduceReduceClashIntoASplit) {
  // LR(1) but not LALR(1): S -> a A d | b B d | a B e | b A e, A -> c, B -> c.
  const AnalyzedGrammar g = analyze_grammar(
      make_grammar(5, {"S -> a A d", "S -> b B d", "S -> a B e", "S -> b A e", "A -> c", "B -> c"}));
  const GLRTable canonical = lr1_table(g, lr1_item_sets(g));
  const GLRTable lalr = lalr_table(g);
  EXPECT_EQ(lalr.construction, TableConstruction::Lalr);
  EXPECT_EQ(lalr.row_presence, RowPresence::Inexact);
  EXPECT_LT(lalr.num_states, canonical.num_states);
  // Counts by position in the action variant, so the 4 has to change with the order of its
  // alternatives.
  const auto count_splits = [](const GLRTable& t) {
    std::size_t n = 0;
    for (const ActionRow& row : t.action_rows)
      for_each_row_action(row, [&](std::uint32_t, const Action& a) { n += a.kind.index() == 4; });
    return n;
  };
  EXPECT_EQ(count_splits(canonical), 0u);
  EXPECT_EQ(count_splits(lalr), 2u);  // on d and on e in the merged state after c
}

// After L from state 0, the parser can shift a or reduce R -> L. The terminal a can follow R
// elsewhere, through L -> b R, but in this state the reduction's lookahead is only the end of
// input, so the two never meet in one cell.
TEST(LalrTableTest, LalrButNotSlrGrammarHasNoConflicts) {
  // S -> L = R | R, L -> * R | id, R -> L, with = a, * b, id c.
  const AnalyzedGrammar g =
      analyze_grammar(make_grammar(3, {"S -> L a R", "S -> R", "L -> b R", "L -> c", "R -> L"}));
  const GLRTable lalr = lalr_table(g);
  for (const ActionRow& row : lalr.action_rows)
    for_each_row_action(row, [&](std::uint32_t, const Action& a) { EXPECT_NE(a.kind.index(), 4u); });
  // Accept only on end of input, in the state reached on S from state 0.
  const StateTarget* on_s = goto_lookup(lalr, 0, LR_S);
  ASSERT_NE(on_s, nullptr);
  EXPECT_EQ(*row_action(lalr.action_rows[on_s->target], END_OF_INPUT), Action{Action::Accept{}});
}

}  // namespace
}  // namespace quarvel::compiler::glr
