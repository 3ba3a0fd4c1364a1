/*
 * Checks the grammar analysis on small grammars worked out by hand, then compares its FIRST and
 * FOLLOW sets with a slower fixpoint on random ones. A test builds a grammar with make_grammar,
 * may push raw rules or names that the letter notation cannot express, and hands it to
 * analyze_grammar. The token sets reserve one bit past the terminals for end of input, so with two
 * terminals bit 2 means the input is over. The last two tests cover terminal display names and the
 * UTF-8 repair they need.
 */
#include "compiler/glr/analysis/analyzed_grammar.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compiler/possible_matches/terminal_display_name.hpp"
#include "glr_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;
using testing::make_grammar;

// Ids are the letter's distance from 'A', the same numbering make_grammar uses.
constexpr std::uint32_t A = 0, B = 1, C = 2, S = 18;

std::vector<std::uint64_t> bits(const BitSet& set) { return set.members(); }

TEST(GrammarAnalysisTest, GrammarWithoutRulesHasOnlyTheAugmentedRule) {
  // Nothing but the augmented start is counted here, so it takes id 0. The start symbol 'A' is 0
  // as well, which is why the single rule reads 0 -> 0.
  const AnalyzedGrammar g = analyze_grammar(make_grammar(0, {}, 'A'));
  EXPECT_EQ(g.num_nonterminals, 1u);
  EXPECT_EQ(g.augmented_start(), 0u);
  ASSERT_EQ(g.rules.size(), 1u);
  EXPECT_EQ(g.rules[0], (Rule{0, {Symbol::nonterminal(0)}}));
  EXPECT_EQ(g.rules_by_lhs, (std::vector<std::vector<std::uint32_t>>{{0}}));
  EXPECT_EQ(g.nonterminal_names, (std::vector<std::string>{"<augmented-start>"}));
}

TEST(GrammarAnalysisTest, NullableFirstAndFollowOfTheClassicExample) {
  // A -> B C, B -> a, B -> (empty), C -> b.
  const AnalyzedGrammar g = analyze_grammar(make_grammar(2, {"A -> B C", "B -> a", "B ->", "C -> b"}, 'A'));
  EXPECT_EQ(g.nullable, (absl::btree_set<std::uint32_t>{B}));
  // B contributes a, and because B can be empty the b that begins C shows through as well.
  EXPECT_EQ(bits(g.first_sets[A]), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(bits(g.first_sets[B]), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(bits(g.follow_sets[B]), (std::vector<std::uint64_t>{1}));
  // C stands last in A's rule and nowhere else, so exactly what follows A follows C.
  EXPECT_EQ(g.follow_sets[C], g.follow_sets[A]);
  EXPECT_EQ(bits(g.follow_sets[g.augmented_start()]), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(g.follow_sets[A].contains(2));
  // The augmented rule sits at index 0 and moves the grammar's own rules up by one: B -> a is rule
  // 1 in the definition and rule 2 here.
  EXPECT_EQ(g.rules_by_lhs[B], (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(g.rules_by_lhs[g.augmented_start()], (std::vector<std::uint32_t>{0}));
}

TEST(GrammarAnalysisTest, TerminalIdsAtTheEdges) {
  grammar::GrammarDef def = make_grammar(2, {"A -> A a", "A -> b", "B -> C"}, 'A');
  // End of input in a right-hand side, and a terminal id beyond the list.
  def.rules.push_back(Rule{B, {Symbol::terminal(0xFFFFFFFFu)}});
  // Only two terminals are declared, so id 7 has no bit of its own and leaves FIRST of C empty.
  def.rules.push_back(Rule{C, {Symbol::terminal(7)}});
  const AnalyzedGrammar g = analyze_grammar(def);
  EXPECT_EQ(g.num_terminals, 2u);
  EXPECT_EQ(bits(g.first_sets[A]), (std::vector<std::uint64_t>{1}));  // left recursion terminates
  // The end-of-input id 0xFFFFFFFF is mapped to bit 2, just after the two terminals. The other
  // rule, B -> C, adds nothing.
  EXPECT_EQ(bits(g.first_sets[B]), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(g.first_sets[C].any());
  // Bit 0 comes from A -> A a, and bit 2 from the augmented start, which ends in A.
  EXPECT_EQ(bits(g.follow_sets[A]), (std::vector<std::uint64_t>{0, 2}));
}

TEST(GrammarAnalysisTest, RightHandSideOnlyNonterminalIsCountedButEmpty) {
  // D is id 3, so the unused ids 1 and 2 are counted too.
  const AnalyzedGrammar g = analyze_grammar(make_grammar(1, {"A -> a D"}, 'A'));
  EXPECT_EQ(g.num_nonterminals, 5u);  // A..D, then the augmented start 4
  EXPECT_TRUE(g.rules_by_lhs[3].empty());
  // Having no rules is not the same as having an empty rule: D derives no string at all, not even
  // the empty one.
  EXPECT_FALSE(g.nullable.contains(3));
  EXPECT_FALSE(g.first_sets[3].any());
  EXPECT_EQ(g.nonterminal_names[1], "N1");
}

TEST(GrammarAnalysisTest, DisplayNamesOfNonterminals) {
  grammar::GrammarDef def = make_grammar(1, {"M -> a"}, 'M');
  // M is id 12, so the augmented start becomes 13 and its fixed name must win over the one given
  // here.
  def.nonterminal_names = {{12, "twelve"}, {13, "claimed by the augmented start"}};
  const AnalyzedGrammar g = analyze_grammar(def);
  EXPECT_EQ(g.nonterminal_names[12], "twelve");
  EXPECT_EQ(g.nonterminal_names[11], "N11");
  EXPECT_EQ(g.nonterminal_names[13], "<augmented-start>");
  EXPECT_EQ(g.terminal_names, (std::vector<std::string>{"a"}));
}

TEST(GrammarAnalysisTest, StartSymbolOutsideTheRulesStops) {
  // 'C' is id 2, the first id after A and B, and 'Z' lies far beyond. Both must stop the analysis.
  for (char start : {'C', 'Z'}) {
    const grammar::GrammarDef def = make_grammar(1, {"A -> a", "B -> A"}, start);
    EXPECT_THROW(analyze_grammar(def), InternalStop) << start;
  }
  // A grammar without rules is accepted with start 0, as the first test shows, but not with start
  // 1.
  grammar::GrammarDef rule_less = make_grammar(0, {}, 'B');
  EXPECT_THROW(analyze_grammar(rule_less), InternalStop);
}

// FIRST and FOLLOW by rounds over every rule until nothing changes: the
// textbook reference the analysis must agree with.
struct RoundSets {
  std::vector<BitSet> first, follow;
};
// Rules and the nullable set are taken from g, so the comparison is about FIRST and FOLLOW given
// that nullable set.
RoundSets round_sets(const AnalyzedGrammar& g) {
  const BitSet empty = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  RoundSets r{std::vector<BitSet>(g.num_nonterminals, empty), std::vector<BitSet>(g.num_nonterminals, empty)};
  // (whether a bit was new, whether the suffix derives the empty string)
  const auto suffix_first = [&](const std::vector<Symbol>& rhs, std::size_t from,
                                BitSet& into) -> std::pair<bool, bool> {
    bool changed = false;
    for (std::size_t i = from; i < rhs.size(); ++i) {
      // The insertion stands to the left of the || so that it runs even when changed is already
      // true.
      if (rhs[i].is_terminal()) return {into.insert_new(terminal_bit(rhs[i].id, g.num_terminals)) || changed, false};
      changed |= into.union_with(r.first[rhs[i].id]);
      if (!g.nullable.contains(rhs[i].id)) return {changed, false};
    }
    return {changed, true};
  };
  // FIRST must be complete before the FOLLOW rounds begin, because suffix_first reads it. The sets
  // only grow and are finite, so the rounds end.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& rule : g.rules) changed |= suffix_first(rule.rhs, 0, r.first[rule.lhs]).first;
  }
  r.follow[g.augmented_start()].set_bit(g.num_terminals);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& rule : g.rules) {
      for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
        if (!rule.rhs[i].is_nonterminal()) continue;
        // For A -> B C with i at B, rest receives FIRST of C. FOLLOW of A joins it only if C can
        // be empty. The change flag must come from the union into FOLLOW, since rest starts empty
        // every time.
        BitSet rest = empty;
        if (suffix_first(rule.rhs, i + 1, rest).second) rest.union_with(r.follow[rule.lhs]);
        changed |= r.follow[rule.rhs[i].id].union_with(rest);
      }
    }
  }
  return r;
}

TEST(GrammarAnalysisTest, FirstAndFollowAgreeWithRoundsOnRandomGrammars) {
  // The fixed seed and plain remainders give the same grammars on each run and platform, so a
  // reported trial number can be reproduced.
  std::mt19937 random(5);
  std::size_t follow_bits = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // 14 and 5 share no factor, so 70 trials already meet each pairing of the two sizes.
    const std::uint32_t nonterminals = 1 + trial % 14, terminals = 1 + trial % 5;
    grammar::GrammarDef def = make_grammar(terminals, {}, 'A');
    // Empty rules, nullable chains, left and right recursion and cycles of
    // nonterminals all occur; ids past the terminal list and the end of
    // input too.
    for (std::uint32_t lhs = 0; lhs < nonterminals; ++lhs) {
      // At least one rule per nonterminal keeps the start symbol within the rules, which the
      // analysis insists on.
      for (std::uint32_t k = 1 + random() % 3; k > 0; --k) {
        Rule rule{lhs, {}};
        for (std::uint32_t length = random() % 5; length > 0; --length) {
          const std::uint32_t pick = random() % 10;
          // The remainder can equal terminals, which is the first id past the list.
          rule.rhs.push_back(pick < 3    ? Symbol::terminal(random() % (terminals + 1))
                             : pick == 3 ? Symbol::terminal(0xFFFFFFFFu)
                                         : Symbol::nonterminal(random() % nonterminals));
        }
        def.rules.push_back(std::move(rule));
      }
    }
    const AnalyzedGrammar g = analyze_grammar(def);
    const RoundSets expected = round_sets(g);
    ASSERT_EQ(g.first_sets, expected.first) << "trial " << trial;
    ASSERT_EQ(g.follow_sets, expected.follow) << "trial " << trial;
    for (const BitSet& set : g.follow_sets) follow_bits += set.members().size();
  }
  // Guards against a pass in which the sets agree merely because they are nearly empty.
  EXPECT_GT(follow_bits, 1000u);
}

TEST(TerminalDisplayNameTest, NamesByKindAndFallback) {
  grammar::GrammarDef def;
  // The literal is split after \xFF because b is a hex digit and would otherwise be read as part
  // of the escape.
  def.terminals.push_back({grammar::Terminal::Literal{0, std::string("a\xFF" "b")}});
  def.terminals.push_back({grammar::Terminal::Pattern{1, "[0-9]+", true}});
  def.terminals.push_back({grammar::Terminal::Expr{2, automata::lexer::Expr::u8_seq("xy")}});
  def.terminals.push_back({grammar::Terminal::SpecialToken{3, 7}});
  def.terminals.push_back({grammar::Terminal::Literal{4, "named"}});
  def.terminal_names = {{4, "NAME"}};
  // The arguments are a first id and a count, so this asks for ids 0 to 5. Id 5 has no definition
  // and falls back to T5.
  EXPECT_EQ(possible_matches::terminal_display_names(def, 0, 6),
            (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "[0-9]+", "\"xy\"", "@token(7)", "NAME", "T5"}));
  // Expression names among the others: a given name wins over the
  // expression, the first definition of an id over a later one, and an
  // object two expressions share reads the same in both.
  const automata::lexer::Expr keys = automata::lexer::Expr::shared(
      automata::lexer::Expr::choice({automata::lexer::Expr::u8_seq("k"), automata::lexer::Expr::u8_seq("v")}));
  def.terminals.push_back({grammar::Terminal::Expr{6, keys}});
  def.terminals.push_back({grammar::Terminal::Expr{7, automata::lexer::Expr::seq({keys, keys})}});
  def.terminals.push_back({grammar::Terminal::Expr{8, automata::lexer::Expr::u8_seq("named")}});
  def.terminals.push_back({grammar::Terminal::Expr{2, automata::lexer::Expr::u8_seq("later")}});
  def.terminal_names[8] = "EIGHT";
  EXPECT_EQ(possible_matches::terminal_display_names(def, 2, 7),
            (std::vector<std::string>{"\"xy\"", "@token(7)", "NAME", "T5", "(\"k\" | \"v\")",
                                      "((\"k\" | \"v\") (\"k\" | \"v\"))", "EIGHT"}));
  // The batch and the single lookup must agree for each id, including 5 and 9, which have no
  // definition.
  for (std::uint32_t id = 0; id < 10; ++id) {
    EXPECT_EQ(possible_matches::terminal_display_names(def, id, 1).front(),
              possible_matches::terminal_display_name(def, id)) << id;
  }
  EXPECT_EQ(possible_matches::terminal_display_name(def, 12), "T12");
}

TEST(TerminalDisplayNameTest, LossyUtf8ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(possible_matches::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(possible_matches::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");            // truncated: one unit
  EXPECT_EQ(possible_matches::utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  // C0 can never begin a sequence, so each of the two bytes is replaced separately.
  EXPECT_EQ(possible_matches::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong lead
  // After ED only 80 to 9F may follow, so A0 already breaks the sequence and three units come out.
  EXPECT_EQ(possible_matches::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace quarvel::compiler::glr
