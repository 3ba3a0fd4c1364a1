/*
 * Checks two calculations on lexer expressions: the shortest and longest match length, and the set
 * of offsets where a match from a given start can end. Both can decline to answer by returning
 * nullopt, which differs from a result of zero or an empty set. The expressions are built by hand,
 * and some are wrapped as compiled automata to reach the cases where structure is no longer
 * visible.
 */
#include <gtest/gtest.h>

#include "automata/lexer/compile.hpp"
#include "import/json_schema/length_bounds.hpp"

namespace quarvel::import::json_schema {
namespace {

using automata::lexer::Expr;
using automata::lexer::U8Set;
using Ends = std::vector<std::uint64_t>;

Expr letters() {
  U8Set set;
  for (int c = 'a'; c <= 'z'; ++c) set.insert(static_cast<std::uint8_t>(c));
  return Expr::u8_class(set);
}
Expr dfa_of(const Expr& e) {
  return Expr::dfa(std::make_shared<const automata::lexer::DFA>(automata::lexer::compile_expr_dfa(e)));
}

TEST(LoweringBoundsTest, LengthBounds) {
  // A sequence adds its parts: three bytes for "abc" plus one letter gives 4 for both bounds.
  Expr abc_letter = Expr::seq({Expr::u8_seq("abc"), letters()});
  EXPECT_EQ(expr_min_length(abc_letter), 4u);
  EXPECT_EQ(expr_max_length(abc_letter), 4u);
  EXPECT_EQ(expr_max_length(Expr::repeat(letters(), 0, std::nullopt)), std::nullopt);
  // Repeating something of length zero without limit still gives zero, so a missing upper bound
  // alone does not make the length unbounded.
  EXPECT_EQ(expr_max_length(Expr::repeat(Expr::epsilon(), 0, std::nullopt)), 0u);
  EXPECT_EQ(expr_max_length(Expr::repeat(letters(), 0, 3)), 3u);
  EXPECT_EQ(expr_min_length(Expr::repeat(letters(), 0, 3)), 0u);
  EXPECT_EQ(expr_min_length(Expr::choice({Expr::u8_seq("ab"), Expr::u8_seq("c")})), 1u);
  EXPECT_EQ(expr_min_length(Expr::choice({})), 0u);
  EXPECT_EQ(expr_max_length(Expr::choice({})), 0u);
  // Saturation and overflow.
  Expr huge = Expr::repeat(Expr::u8_seq("ab"), UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(expr_min_length(huge), UINT64_MAX);
  EXPECT_EQ(expr_max_length(huge), std::nullopt);
  EXPECT_EQ(expr_min_length(dfa_of(Expr::u8_seq("xyz"))), 3u);
  // An automaton reports no maximum even when its language is finite, as here with one three-byte
  // string.
  EXPECT_EQ(expr_max_length(dfa_of(Expr::u8_seq("xyz"))), std::nullopt);
}

TEST(LoweringBoundsTest, MatchEnds) {
  struct Case {
    Expr expr;
    std::string bytes;
    std::optional<Ends> ends;
  };
  // Ends are sorted and free of duplicates: the choice of "ab", "a" and "a" gives {1, 2}. An empty
  // list means no match. An automaton gives nullopt, but after a "z" that fails on "a" it is not
  // needed and the answer is an empty list. An unbounded repeat of a nullable operand gives
  // nullopt, whereas a bound of 5 gives {0, 1, 2}.
  std::vector<Case> cases;
  cases.push_back({letters(), "ab", Ends{1}});
  cases.push_back({Expr::repeat(letters(), 1, std::nullopt), "ab", Ends{1, 2}});
  cases.push_back({Expr::repeat(letters(), 0, std::nullopt), "ab", Ends{0, 1, 2}});
  cases.push_back({Expr::repeat(Expr::repeat(letters(), 0, 1), 0, std::nullopt), "ab", std::nullopt});
  cases.push_back({Expr::repeat(Expr::repeat(letters(), 0, 1), 0, 5), "ab", Ends{0, 1, 2}});
  cases.push_back({dfa_of(letters()), "a", std::nullopt});
  cases.push_back({Expr::seq({Expr::u8_seq("z"), dfa_of(letters())}), "a", Ends{}});
  cases.push_back({Expr::exclude(letters(), Expr::u8_seq("a")), "a", Ends{}});
  cases.push_back({Expr::exclude(letters(), Expr::u8_seq("a")), "b", Ends{1}});
  cases.push_back({Expr::intersect(Expr::repeat(letters(), 1, 2), Expr::u8_seq("ab")), "ab", Ends{2}});
  cases.push_back({Expr::u8_seq("abc"), "ab", Ends{}});
  cases.push_back({Expr::choice({Expr::u8_seq("ab"), Expr::u8_seq("a"), Expr::u8_seq("a")}), "ab", Ends{1, 2}});
  cases.push_back({Expr::repeat(Expr::u8_seq("a"), 2, 3), "aaaa", Ends{2, 3}});
  for (const auto& c : cases) {
    EXPECT_EQ(expr_match_ends(c.expr, c.bytes, 0), c.ends) << automata::lexer::expr_debug(c.expr) << " on " << c.bytes;
  }
}

// A nullable operand under a huge bound reaches its fixed point at once; the
// walk stops there instead of counting to the bound.
TEST(LoweringBoundsTest, StableRepetitionStops) {
  Expr nullable = Expr::repeat(Expr::u8_seq("a"), 0, 1);
  // The reachable ends grow from {0} to {0, 1} to {0, 1, 2} and then stay the same. In the next
  // check empty rounds make up the huge minimum, so offset 0 remains a valid end.
  EXPECT_EQ(expr_match_ends(Expr::repeat(nullable, 0, UINT64_MAX), "aa", 0), (Ends{0, 1, 2}));
  EXPECT_EQ(expr_match_ends(Expr::repeat(nullable, UINT64_MAX - 1, UINT64_MAX), "aa", 0), (Ends{0, 1, 2}));
  EXPECT_EQ(expr_match_ends(Expr::repeat(nullable, 1000000, 1000000), "", 0), (Ends{0}));
}

}  // namespace
}  // namespace quarvel::import::json_schema
