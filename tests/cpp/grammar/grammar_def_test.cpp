/*
 * Pins the value semantics of the basic grammar types: the sort order and equality of symbols and
 * rules, the id handling of terminals, and the count of nonterminals over a rule list.
 */
#include "grammar/grammar_def.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarvel::grammar {
namespace {

using S = Symbol;

TEST(GrammarDefTest, SymbolListsOrderTerminalsFirstThenIdThenPrefix) {
  std::vector<std::vector<Symbol>> lists = {
      {S::nonterminal(0)},
      {S::terminal(5), S::nonterminal(1)},
      {S::terminal(5)},
      {},
      {S::terminal(2), S::terminal(9)},
      {S::terminal(5), S::terminal(0)},
  };
  // Kind outranks id, so nonterminal 0 sorts after terminal 5. A list sorts before a longer one
  // that it begins, so {5} comes before {5, 0}.
  std::sort(lists.begin(), lists.end());
  std::vector<std::vector<Symbol>> expected = {
      {},
      {S::terminal(2), S::terminal(9)},
      {S::terminal(5)},
      {S::terminal(5), S::terminal(0)},
      {S::terminal(5), S::nonterminal(1)},
      {S::nonterminal(0)},
  };
  EXPECT_EQ(lists, expected);
}

TEST(GrammarDefTest, RuleEqualityComparesLhsAndEverySymbol) {
  Rule a{1, {S::terminal(3), S::nonterminal(3)}};
  EXPECT_EQ(a, (Rule{1, {S::terminal(3), S::nonterminal(3)}}));
  EXPECT_NE(a, (Rule{2, {S::terminal(3), S::nonterminal(3)}}));
  EXPECT_NE(a, (Rule{1, {S::terminal(3), S::terminal(3)}}));
  EXPECT_NE(a, (Rule{1, {S::terminal(3)}}));
}

TEST(GrammarDefTest, TerminalVariantsCarryTheirOwnId) {
  std::vector<Terminal> terminals = {
      {Terminal::Literal{4, "ab"}},
      {Terminal::Pattern{5, "[a-z]", true}},
      {Terminal::SpecialToken{6, 99}},
  };
  for (Terminal& t : terminals) t.set_id(t.id() + 10);
  EXPECT_EQ(terminals[0].id(), 14u);
  EXPECT_EQ(terminals[1].id(), 15u);
  EXPECT_EQ(terminals[2].id(), 16u);
  EXPECT_EQ(terminals[0].kind.index(), 0u);
  // Pins SpecialToken at index 3 of the variant, so reordering the alternatives fails here.
  EXPECT_EQ(terminals[2].kind.index(), 3u);
}

TEST(GrammarDefTest, NonterminalCountIsOneAboveLargestMentionedId) {
  EXPECT_EQ(nonterminal_count({}), 0u);
  // Terminal 40 is ignored; the largest nonterminal is 7, on a right-hand side, which gives 8.
  EXPECT_EQ(nonterminal_count({Rule{2, {S::nonterminal(7), S::terminal(40)}}, Rule{0, {}}}), 8u);
}

}  // namespace
}  // namespace quarvel::grammar
