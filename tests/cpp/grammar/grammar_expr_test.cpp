/*
 * Checks that grammar expressions behave as values: equal trees hash alike, clones compare equal,
 * and interning finds a symbol again by its content. Two helpers build the automaton-valued nodes,
 * and a random generator mixes them with the plain variants into a pool whose pairs are compared.
 * The other tests use hand-built trees to pin single fields, what a clone shares or owns, and how
 * literals and alternatives are gathered.
 */
#include "grammar/grammar_expr.hpp"

#include <gtest/gtest.h>

#include <random>

#include "grammar/expr_nfa.hpp"
#include "grammar/format_expr.hpp"

namespace quarvel::grammar {
namespace {

// One lexer DFA state per text; each state's one transition is on the
// text's first byte, so different texts give different automata.
LexerDfaHandle dfa_with_states(std::vector<std::string> states) {
  LexerDfaAutomaton dfa;
  for (const std::string& s : states) {
    automata::lexer::DfaState state;
    state.transitions.push_back({static_cast<std::uint8_t>(s.empty() ? 0 : s[0]), 0});
    dfa.states.push_back(std::move(state));
  }
  return std::make_shared<const LexerDfaAutomaton>(std::move(dfa));
}

// Builds a two-state automaton in which start state 0 goes to final state 1 on `symbol`. The
// builder is fresh, so the symbol gets label 0, and two results differ only when their symbols do.
ExprNFA small_nfa(GrammarExpr symbol) {
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  automata::nfa_add_state(builder.nfa);
  automata::nfa_add_transition(builder.nfa, 0, intern_expr_nfa_symbol(builder, symbol), 1);
  automata::nfa_set_final(builder.nfa, 1);
  return finish_expr_nfa(std::move(builder));
}

// Random trees over every variant, small enough that collisions of equal
// trees are frequent.
GrammarExpr random_expr(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // At depth 0 or below the draw is limited to kinds 8 to 13, which have no children, so the
  // recursion ends. Above that it covers 0 to 15.
  int kind = depth <= 0 ? 8 + pick(6) : pick(16);
  auto child = [&] { return random_expr(rng, depth - 1); };
  auto children = [&] {
    std::vector<GrammarExpr> list;
    for (int i = pick(3); i > 0; --i) list.push_back(child());
    return list;
  };
  auto quantifier = [&] {
    switch (pick(4)) {
      case 0: return RepeatQuantifier::optional();
      case 1: return RepeatQuantifier::zero_or_more();
      case 2: return RepeatQuantifier::one_or_more();
      // The minimum can exceed the maximum, as in counted(1, 0). The trees are just cloned,
      // compared, hashed and printed, so the range need not be usable.
      default: return RepeatQuantifier::counted(pick(2), pick(2) ? std::optional<std::uint64_t>(pick(3)) : std::nullopt);
    }
  };
  switch (kind) {
    case 0: return ref_expr(pick(2) ? "a" : "b");
    case 1: return group_expr(child());
    case 2: return seq_expr(children());
    case 3: return choice_expr(children());
    case 4: return epsilon_expr();
    case 5: return subtract_expr(child(), child());
    case 6: return intersect_expr(child(), child());
    case 7: return repeat_expr(quantifier(), child());
    // The length argument keeps the zero byte; built from the pointer alone, the string would be
    // empty.
    case 8: return literal_expr(pick(2) ? "x" : std::string("\0", 1));
    case 9: return special_token_expr(pick(2));
    case 10: return char_class_expr("a-z", pick(2), pick(2));
    case 11: return regex_expr(pick(2) ? "r" : "s");
    case 12: return GrammarExpr{GrammarExpr::LexerDfa{dfa_with_states({pick(2) ? "p" : "q"})}};
    case 13: return any_expr();
    case 14: {
      std::vector<SeparatedItem> items;
      items.push_back({child(), pick(2) ? std::optional(quantifier()) : std::nullopt});
      return separated_sequence_expr(std::move(items), child(), pick(2));
    }
    default: return expr_nfa_expr(small_nfa(child()));
  }
}

TEST(GrammarExprTest, EqualTreesHashAlikeAndCopiesAreEqual) {
  std::mt19937 rng(7);
  std::vector<GrammarExpr> pool;
  for (int i = 0; i < 400; ++i) pool.push_back(random_expr(rng, 1 + i % 3));
  std::size_t equal_pairs = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    GrammarExpr copy = grammar_expr_clone(pool[i]);
    EXPECT_TRUE(grammar_expr_eq(copy, pool[i]));
    EXPECT_EQ(grammar_expr_hash(copy), grammar_expr_hash(pool[i]));
    for (std::size_t j = i + 1; j < pool.size(); ++j) {
      // Equality agrees with the printed form except where the form hides
      // fields (LexerDfa states, ExprNFA contents), so the hash is checked
      // on every equal pair and the text on every unequal readable pair.
      if (grammar_expr_eq(pool[i], pool[j])) {
        // Unequal trees that share a hash are allowed and pass unnoticed; the rule tested is that
        // equal trees never hash or print differently.
        ++equal_pairs;
        EXPECT_EQ(grammar_expr_hash(pool[i]), grammar_expr_hash(pool[j]));
        EXPECT_EQ(format_grammar_expr(pool[i]), format_grammar_expr(pool[j]));
      }
    }
  }
  // Without enough equal pairs the checks inside the loop would hardly run, so a generator change
  // that makes collisions rare fails here.
  EXPECT_GT(equal_pairs, 50u);
}

TEST(GrammarExprTest, EqualityLooksAtEveryField) {
  // The sides of a pair differ in one respect, such as the variant, a flag, a bound or a nested
  // state, so a comparison that skips it would call them equal.
  const std::pair<GrammarExpr, GrammarExpr> unequal[] = {
      {ref_expr("a"), literal_expr("a")},
      {group_expr(ref_expr("a")), ref_expr("a")},
      {seq_expr({}), choice_expr({})},
      {char_class_expr("a", true, false), char_class_expr("a", false, false)},
      {char_class_expr("a", false, true), char_class_expr("a", false, false)},
      {repeat_expr(RepeatQuantifier::counted(1, 2), ref_expr("a")),
       repeat_expr(RepeatQuantifier::counted(1, std::nullopt), ref_expr("a"))},
      {separated_sequence_expr({{ref_expr("a"), std::nullopt}}, literal_expr(","), false),
       separated_sequence_expr({{ref_expr("a"), std::nullopt}}, literal_expr(","), true)},
      {separated_sequence_expr({{ref_expr("a"), std::nullopt}}, literal_expr(","), false),
       separated_sequence_expr({{ref_expr("a"), RepeatQuantifier::optional()}}, literal_expr(","), false)},
      {subtract_expr(ref_expr("a"), ref_expr("b")), intersect_expr(ref_expr("a"), ref_expr("b"))},
      {GrammarExpr{GrammarExpr::LexerDfa{dfa_with_states({"s"})}},
       GrammarExpr{GrammarExpr::LexerDfa{dfa_with_states({"t"})}}},
      {expr_nfa_expr(small_nfa(ref_expr("a"))), expr_nfa_expr(small_nfa(ref_expr("b")))},
  };
  for (const auto& [a, b] : unequal) EXPECT_FALSE(a == b) << format_grammar_expr(a) << " vs " << format_grammar_expr(b);
  // Counts are not part of the non-counted quantifiers.
  EXPECT_EQ((RepeatQuantifier{RepeatQuantifier::Kind::Optional, 3, 4}), RepeatQuantifier::optional());
}

TEST(GrammarExprTest, CopiesShareTheLexerDfaAndDuplicateTheExprNfa) {
  LexerDfaHandle dfa = dfa_with_states({"s0", "s1"});
  GrammarExpr original = seq_expr({GrammarExpr{GrammarExpr::LexerDfa{dfa}}, expr_nfa_expr(small_nfa(ref_expr("a")))});
  GrammarExpr copy = grammar_expr_clone(original);
  const auto& items = copy.as<GrammarExpr::Seq>()->items;
  EXPECT_EQ(items[0].as<GrammarExpr::LexerDfa>()->dfa.get(), dfa.get());
  // Three owners: the local handle, `original` and `copy`. The temporaries used to build the
  // sequence are gone by the end of that statement.
  EXPECT_EQ(dfa.use_count(), 3);
  // Takes the address of the automaton itself, not of its holder, so the next check shows that the
  // clone has its own object.
  const auto* copied_nfa = &*items[1].as<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_NE(copied_nfa, &*original.as<GrammarExpr::Seq>()->items[1].as<GrammarExpr::ExprNFA>()->nfa);
  EXPECT_EQ(copy, original);
  // A different handle with equal states compares equal.
  EXPECT_EQ(GrammarExpr{GrammarExpr::LexerDfa{dfa_with_states({"s0", "s1"})}}, items[0]);
}

TEST(GrammarExprTest, ExprNfaEqualityIgnoresTheCachedAutomaton) {
  ExprNFA a = small_nfa(literal_expr("x"));
  ExprNFA b = a;
  // Fills just the cache fields of the copy. Equality and hash must not notice, or a tree would
  // change its identity once its automaton was minimized.
  b.minimized = true;
  b.minimized_dfa = automata::U32Dfa{};
  EXPECT_TRUE(expr_nfa_eq(a, b));
  EXPECT_EQ(expr_nfa_hash(a), expr_nfa_hash(b));
  // State 1 is final, so making it a start state too lets the automaton accept the empty input.
  // This difference must count.
  b.nfa.starts.push_back(1);
  EXPECT_FALSE(expr_nfa_eq(a, b));
}

// A label is the position of the symbol in builder.symbols. Lookup is by value: the choice is
// built twice yet gets label 2 both times, while literal "a" and reference "a" stay apart.
TEST(GrammarExprTest, InternedSymbolsShareLabelsInOrderOfFirstUse) {
  ExprNFABuilder builder;
  EXPECT_EQ(intern_expr_nfa_symbol(builder, literal_expr("a")), 0u);
  EXPECT_EQ(intern_expr_nfa_symbol(builder, ref_expr("a")), 1u);
  EXPECT_EQ(intern_expr_nfa_symbol(builder, literal_expr("a")), 0u);
  EXPECT_EQ(intern_expr_nfa_symbol(builder, choice_expr({ref_expr("a"), seq_expr({})})), 2u);
  EXPECT_EQ(intern_expr_nfa_symbol(builder, choice_expr({ref_expr("a"), seq_expr({})})), 2u);
  EXPECT_EQ(builder.symbols.size(), 3u);
}

TEST(GrammarExprTest, CollectsAnonymousLiteralsOutsideSubtractAndIntersect) {
  GrammarExpr expr = choice_expr(
      {seq_expr({literal_expr("b"), repeat_expr(RepeatQuantifier::one_or_more(), group_expr(literal_expr("a")))}),
       subtract_expr(literal_expr("s"), literal_expr("t")), intersect_expr(literal_expr("i"), literal_expr("j")),
       separated_sequence_expr({{literal_expr("item"), std::nullopt}}, literal_expr(","), false),
       expr_nfa_expr(small_nfa(literal_expr("\xFF"))), literal_expr("b")});
  LiteralSet literals;
  // The walk goes through repeats, groups, separators and the symbols of a nested automaton. The
  // second "b" adds nothing, and s, t, i and j stay out.
  collect_expr_literals(expr, literals);
  EXPECT_EQ(literals, (LiteralSet{",", "a", "b", "item", "\xFF"}));
}

TEST(GrammarExprTest, AlternativesLookThroughGroups) {
  EXPECT_EQ(alternatives_of(group_expr(group_expr(choice_expr({ref_expr("a"), ref_expr("b")})))),
            (std::vector<GrammarExpr>{ref_expr("a"), ref_expr("b")}));
  // A body that is not a choice counts as one alternative, returned without its group.
  EXPECT_EQ(alternatives_of(group_expr(seq_expr({}))), std::vector<GrammarExpr>{seq_expr({})});
}

}  // namespace
}  // namespace quarvel::grammar
