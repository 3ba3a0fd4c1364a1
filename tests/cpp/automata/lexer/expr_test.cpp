/*
 * Treats lexer expression trees as plain values and pins down how they compare, hash, copy, split
 * and print. Some tests state the expected tree or text outright. Others reach one answer by two
 * routes and demand agreement, such as maps with plain and prehashed keys, or list and single
 * rendering. Nullability is checked against the reference matcher from the test support code.
 * Failure output mostly goes through expr_debug, so a broken random or table case can be read from
 * the log.
 */
#include "automata/lexer/expr.hpp"

#include "automata/lexer/compile.hpp"
#include "automata/lexer/internal/expr_hash.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/flat_hash.hpp"

#include "lexer_test_support.hpp"
#include "support/lexer_exprs.hpp"

namespace quarvel::automata::lexer {
namespace {

using test_support::lit;

// Equality is about tree shape, not about the strings matched: "a" or "b" differs from "b" or "a",
// and a Shared wrapper differs from its bare content. Hashes are compared only for equal pairs,
// because unequal trees may collide without breaking a hash map.
TEST(LexerExpr, StructuralEqualityAndHashAgree) {
  // Two separate compiles give two DFA objects, so the Expr::dfa row is equal only if the
  // comparison looks through the pointers at the automata.
  const auto dfa_a = std::make_shared<const DFA>(compile_expr_dfa(lit("ab")));
  const auto dfa_b = std::make_shared<const DFA>(compile_expr_dfa(lit("ab")));
  // One payload behind both sides covers the same-pointer case; the row after it builds its
  // payload twice and must still come out equal.
  const auto shared = std::make_shared<const Expr>(lit("x"));
  struct Case {
    Expr a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {Expr::choice({lit("a"), lit("b")}), Expr::choice({lit("b"), lit("a")}), false},
      {Expr::repeat(lit("x"), 0, std::nullopt), Expr::repeat(lit("x"), 0, 5), false},
      {Expr::repeat(lit("x"), 2, 5), Expr::repeat(lit("x"), 2, 5), true},
      {Expr::dfa(dfa_a), Expr::dfa(dfa_b), true},
      {Expr::shared(Expr::epsilon()), Expr::epsilon(), false},
      {Expr::shared(shared), Expr::shared(shared), true},
      {Expr::shared(lit("x")), Expr::shared(lit("x")), true},
      {Expr::seq({}), Expr::choice({}), false},
      {Expr::exclude(lit("a"), lit("b")), Expr::intersect(lit("a"), lit("b")), false},
      {Expr::u8_class(U8Set::range('a', 'c')), Expr::u8_class(U8Set::range('a', 'c')), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lexer_expr_eq(c.a, c.b), c.equal) << expr_debug(c.a) << " vs " << expr_debug(c.b);
    if (c.equal) EXPECT_EQ(hash_lexer_expr(c.a), hash_lexer_expr(c.b));
  }
  // Bit sets of the same members but different length are unequal.
  DFA x = compile_expr_dfa(lit("a"));
  // Copied before either side is edited, so the two automata differ only in the finalizers of
  // state 0. Both of those sets are empty, one over 128 ids and the other over 64.
  DFA y = x;
  y.states[0].finalizers = bitset_new_zeroed(128);
  x.states[0].finalizers = bitset_new_zeroed(64);
  EXPECT_FALSE(lexer_dfa_eq(x, y));
}

// Hashing with the DFAs' hashes handed in gives the plain hash, and asks
// for each Dfa node met (a null DFA is no node to ask for).
TEST(LexerExpr, HashWithKnownDfaHashesIsThePlainHash) {
  const auto ab = std::make_shared<const DFA>(compile_expr_dfa(lit("ab")));
  const auto cls = std::make_shared<const DFA>(compile_expr_dfa(Expr::repeat(Expr::u8_class(U8Set::range('a', 'c')), 1, 4)));
  struct Case {
    Expr expr;
    int dfa_nodes;
  };
  // The expected number counts occurrences, not distinct automata: the Seq row uses ab twice and
  // cls once and expects 3. Nodes below Repeat, Choice, Exclude, Intersect and Shared count too.
  const std::vector<Case> cases = {
      {lit("ab"), 0},
      {Expr::dfa(ab), 1},
      {Expr::dfa(nullptr), 0},
      {Expr::seq({Expr::dfa(ab), lit("-"), Expr::dfa(cls), Expr::dfa(ab)}), 3},
      {Expr::exclude(Expr::repeat(Expr::dfa(cls), 0, std::nullopt), Expr::choice({Expr::dfa(ab), lit("x")})), 2},
      {Expr::intersect(Expr::shared(Expr::seq({Expr::dfa(ab)})), Expr::dfa(cls)), 2},
  };
  for (const Case& c : cases) {
    int asked = 0;
    // The callback dereferences its argument, so it relies on not being called for the
    // Expr::dfa(nullptr) row, whose expected count is 0.
    const std::uint64_t with = internal::hash_lexer_expr_with(c.expr, [&](const SharedDfa& d) {
      ++asked;
      return hash_lexer_dfa(*d);
    });
    EXPECT_EQ(with, hash_lexer_expr(c.expr)) << expr_debug(c.expr);
    EXPECT_EQ(asked, c.dfa_nodes) << expr_debug(c.expr);
  }
}

// Keys that keep their hashes are found exactly as plain keys are, through
// the growths that rehash them.
TEST(LexerExpr, HashedKeysAgreeWithPlainKeys) {
  platform::FlatHashMap<HashedExpr, int, LexerExprHash, LexerExprEq> hashed;
  platform::FlatHashMap<Expr, int, LexerExprHash, LexerExprEq> plain;
  std::vector<Expr> keys;
  // Repeats are deliberate. i = 1 and i = 71 both build the sequence of "k1" and "x" repeated 0 to
  // 1 times, since 70 is a multiple of 5 and neither index is divisible by 3. Both insertion
  // outcomes, new and already present, are therefore exercised.
  for (int i = 0; i < 200; ++i) {
    const Expr item = Expr::u8_seq("k" + std::to_string(i % 70));
    keys.push_back(i % 3 == 0 ? Expr::exclude(item, Expr::shared(Expr::choice({lit("a"), item})))
                              : Expr::seq({item, Expr::repeat(lit("x"), 0, i % 5)}));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PrehashedExpr key(keys[i]);
    EXPECT_EQ(key.hash, hash_lexer_expr(keys[i]));
    // Both maps get the same keys in the same order, so each insertion has to give the same
    // verdict on whether the key is new.
    const bool fresh = hashed.try_emplace(HashedExpr(key), static_cast<int>(i)).second;
    EXPECT_EQ(fresh, plain.try_emplace(keys[i], static_cast<int>(i)).second) << expr_debug(keys[i]);
  }
  ASSERT_EQ(hashed.size(), plain.size());
  for (const Expr& k : keys) {
    // Looking up through a copy shows that a key is found by its structure and not by the address
    // of the tree first inserted.
    const Expr copy = k;
    const auto it = hashed.find(PrehashedExpr(copy));
    ASSERT_NE(it, hashed.end()) << expr_debug(k);
    EXPECT_EQ(it->second, plain.at(k));
    EXPECT_TRUE(lexer_expr_eq(it->first.expr, k));
  }
  EXPECT_EQ(hashed.find(PrehashedExpr(lit("absent"))), hashed.end());
}

TEST(LexerExpr, CopiesAreDeepExceptSharedPayloads) {
  const auto inner = std::make_shared<const Expr>(lit("s"));
  Expr e = Expr::seq({Expr::shared(inner), Expr::repeat(lit("r"), 1, 2)});
  Expr copy = e;
  // items[1] is the Repeat, whose child is reached through a pointer. Writing through the copy
  // would show up in e if copying merely duplicated that pointer.
  copy.as<Expr::Seq>()->items[1].as<Expr::Repeat>()->expr->as<Expr::U8Seq>()->bytes = "changed";
  EXPECT_EQ(e.as<Expr::Seq>()->items[1].as<Expr::Repeat>()->expr->as<Expr::U8Seq>()->bytes, "r");
  // This compares pointers, not trees: the copied Shared node must still refer to the very object
  // in inner.
  EXPECT_EQ(copy.as<Expr::Seq>()->items[0].as<Expr::Shared>()->expr, inner);
}

TEST(LexerExpr, NullableAgreesWithTheReference) {
  testing::RandomExprs gen(99);
  for (int i = 0; i < 400; ++i) {
    // Asking the reference matcher about the empty string serves as the definition of nullable.
    // Generated trees may hold repeats whose max is below min, which match nothing at all.
    const Expr e = gen.make(3);
    EXPECT_EQ(expr_is_nullable(e), testing::reference_matches(e, "")) << expr_debug(e);
  }
}

TEST(LexerExpr, SplitTopLevelGroupOps) {
  const Expr a = lit("A"), b = lit("B"), c = lit("C");
  // Nested operations unwind along the left side, innermost operand first: (A - B) - C gives base
  // A and exclusions B, then C.
  auto s = split_top_level_group_ops(Expr::exclude(Expr::exclude(a, b), c));
  EXPECT_TRUE(lexer_expr_eq(s.base, a));
  ASSERT_EQ(s.exclusions.size(), 2u);
  EXPECT_TRUE(lexer_expr_eq(s.exclusions[0], b));
  EXPECT_TRUE(lexer_expr_eq(s.exclusions[1], c));
  // A Shared node around a group operation is looked through, so the exclusion inside it is still
  // collected next to the outer intersection.
  s = split_top_level_group_ops(Expr::intersect(Expr::shared(Expr::exclude(a, b)), c));
  EXPECT_TRUE(lexer_expr_eq(s.base, a));
  ASSERT_EQ(s.exclusions.size(), 1u);
  ASSERT_EQ(s.intersections.size(), 1u);
  // A Shared node wrapping anything else is the base; operands are not split.
  s = split_top_level_group_ops(Expr::exclude(Expr::shared(a), Expr::exclude(b, c)));
  EXPECT_EQ(s.base.kind(), ExprKind::Shared);
  EXPECT_EQ(s.exclusions[0].kind(), ExprKind::Exclude);
  EXPECT_TRUE(expr_contains_group_op(Expr::repeat(Expr::shared(Expr::intersect(a, b)), 0, 1)));
  EXPECT_FALSE(expr_contains_group_op(Expr::dfa(nullptr)));
  EXPECT_TRUE(expr_contains_shared(Expr::exclude(a, Expr::shared(b))));
  // Five nodes: the Seq, the Shared, A, the Repeat and B. Wrapper nodes count like the others.
  EXPECT_EQ(expr_node_count(Expr::seq({Expr::shared(a), Expr::repeat(b, 0, 1)})), 5u);
}

TEST(LexerExpr, StripHelpers) {
  // Using up the last byte gives an Epsilon node, not a literal with no bytes: "ab" becomes "b",
  // while "c" becomes Epsilon. An Epsilon input has no byte to strip and stops with an error.
  const auto firsts = strip_first_literal_byte({lit("ab"), lit("c")});
  EXPECT_TRUE(lexer_expr_eq(firsts[0], lit("b")));
  EXPECT_EQ(firsts[1].kind(), ExprKind::Epsilon);
  EXPECT_THROW(strip_first_literal_byte({Expr::epsilon()}), InternalStop);
  const std::vector<Expr> in = {lit("x"), Expr::seq({lit("1")}), Expr::shared(Expr::seq({lit("1"), lit("2")})),
                                Expr::seq({lit("1"), lit("2"), lit("3")})};
  // A non-sequence counts as one item, so "x" leaves Epsilon. A two-item sequence leaves its other
  // item bare instead of a one-item Seq, and a Shared around a sequence is looked through.
  const auto tails = strip_first_items(in);
  EXPECT_EQ(tails[0].kind(), ExprKind::Epsilon);
  EXPECT_EQ(tails[1].kind(), ExprKind::Epsilon);
  EXPECT_TRUE(lexer_expr_eq(tails[2], lit("2")));
  EXPECT_TRUE(lexer_expr_eq(tails[3], Expr::seq({lit("2"), lit("3")})));
  const auto heads = strip_last_items(in);
  EXPECT_TRUE(lexer_expr_eq(heads[2], lit("1")));
  EXPECT_TRUE(lexer_expr_eq(heads[3], Expr::seq({lit("1"), lit("2")})));
}

TEST(LexerExpr, DisplayAndDebugForms) {
  const Expr e = Expr::seq({lit("a\"\n"), Expr::u8_class(U8Set::range('0', '9')),
                            Expr::repeat(Expr::choice({lit("x"), Expr::epsilon()}), 1, std::nullopt),
                            Expr::exclude(Expr::choice({}), Expr::repeat(lit("y"), 2, 2))});
  // The text covers each bound style: {1,} for no upper limit and {2} when min equals max. An
  // empty Choice prints as (|), which keeps it distinct from <epsilon>.
  EXPECT_EQ(expr_display(e), "(\"a\\\"\\x0A\" [0-9] (\"x\" | <epsilon>){1,} ((|) - \"y\"{2}))");
  EXPECT_EQ(expr_debug(Expr::repeat(lit("z"), 0, 3)), "Repeat { expr: U8Seq(\"z\"), min: 0, max: Some(3) }");
  EXPECT_EQ(expr_debug(Expr::shared(Expr::choice({}))), "Shared(Choice([]))");
}

// Rendering a list renders each shared object once and copies its text where
// it recurs: in the same expression, in a later one, nested in another shared
// object, or holding nothing. Every text is the one-expression display.
TEST(LexerExpr, DisplaysOfAListAreTheOneByOneDisplays) {
  const Expr keys = Expr::shared(Expr::choice({lit("\"a\": "), lit("\"b\": ")}));
  const Expr outer = Expr::shared(Expr::seq({keys, Expr::u8_class(U8Set::range('0', '9')), keys}));
  // A Shared node with a null payload must still render, both alone and inside a sequence.
  const Expr empty_shared = Expr::shared(std::shared_ptr<const Expr>());
  const Expr key = Expr::seq({lit("\""), Expr::repeat(Expr::u8_class(U8Set::range('a', 'z')), 0, std::nullopt),
                              lit("\": ")});
  const std::vector<Expr> exprs = {
      Expr::exclude(key, keys),
      lit("plain"),
      Expr::choice({keys, outer, Expr::intersect(outer, keys)}),
      Expr::repeat(outer, 1, 3),
      empty_shared,
      Expr::seq({empty_shared, keys}),
  };
  std::vector<const Expr*> list;
  for (const Expr& e : exprs) list.push_back(&e);
  // The null entry goes in at position 1 and shifts the later ones, so results are checked against
  // list and not against exprs. A null pointer must give an empty string.
  list.insert(list.begin() + 1, nullptr);
  list.push_back(&exprs[0]);
  const std::vector<std::string> texts = expr_displays(list);
  ASSERT_EQ(texts.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(texts[i], list[i] ? expr_display(*list[i]) : std::string()) << i;
  }
  // The loop would also pass if both renderers were wrong in the same way, so one text is fixed
  // literally.
  EXPECT_EQ(texts[0], "((\"\\\"\" [a-z]{0,} \"\\\": \") - (\"\\\"a\\\": \" | \"\\\"b\\\": \"))");
}

// Class displays escape the bytes a class reader would misread and write
// unprintable ones in upper-case hex, ranges of three or more with a dash.
TEST(LexerExpr, ClassDisplayEscapes) {
  U8Set set = U8Set::range(0x00, 0x02);
  // 'a' and 'b' are adjacent but only two, so they print as ab without a dash, while 0x00 to 0x02
  // prints as a range.
  for (unsigned b : {0x20u, unsigned{'-'}, unsigned{']'}, unsigned{'^'}, unsigned{'a'}, unsigned{'b'}, 0x7Fu}) {
    set.insert(static_cast<std::uint8_t>(b));
  }
  set = set | U8Set::range(0xC0, 0xFF);
  const std::string expected = "[\\x00-\\x02\\x20\\-\\]\\^ab\\x7F\\xC0-\\xFF]";
  EXPECT_EQ(u8_set_display(set), expected);
  EXPECT_EQ(expr_display(Expr::choice({Expr::u8_class(set), Expr::u8_class(U8Set::of_byte(0x0A))})),
            "(" + expected + " | [\\x0A])");
}

// Runs found a word at a time are the runs of a byte-by-byte reading, at
// every word edge and at both ends of the byte range.
TEST(LexerExpr, ClassDisplayRunsAreTheByteByByteRuns) {
  // Reference rendering that finds runs one byte at a time. It borrows u8_set_display for the text
  // of single bytes, so it checks how runs are found and joined, not how bytes are escaped.
  const auto byte_by_byte = [](const U8Set& set) {
    std::string out;
    for (unsigned b = 0; b < 256; ++b) {
      if (!set.contains(static_cast<std::uint8_t>(b))) continue;
      unsigned end = b;
      while (end + 1 < 256 && set.contains(static_cast<std::uint8_t>(end + 1))) ++end;
      // A one-byte set prints in brackets; substr(1) and pop_back remove them and keep the byte's
      // text. For the run 63 to 64, end equals b + 1, so both ends are written without a dash.
      out += u8_set_display(U8Set::of_byte(static_cast<std::uint8_t>(b))).substr(1);
      out.pop_back();
      if (end > b + 1) out += '-';
      if (end > b) out += u8_set_display(U8Set::of_byte(static_cast<std::uint8_t>(end))).substr(1, std::string::npos);
      if (end > b) out.pop_back();
      // Continues after the run. For a run ending at 255, the loop's increment gives 256 and ends
      // it.
      b = end;
    }
    return "[" + out + "]";
  };
  std::mt19937 rng(12);
  // Runs that cross or touch the 64-bit word edges at 63/64 and 127/128, plus the empty set, the
  // full set and the last byte alone.
  std::vector<U8Set> sets = {U8Set{}, U8Set::all(), U8Set::range(63, 64), U8Set::range(0, 127), U8Set::range(127, 128),
                             U8Set::range(128, 255), U8Set::of_byte(255), U8Set::range(1, 254)};
  for (int i = 0; i < 300; ++i) {
    U8Set set;
    const auto runs = static_cast<unsigned>(rng() % 6);
    for (unsigned r = 0; r < runs; ++r) {
      const auto first = static_cast<unsigned>(rng() % 256);
      // The clamp keeps the cast in range: 250 + 79 would be 329 and wrap to 73 as a byte. Runs
      // may overlap or touch, and then merge into one.
      const unsigned last = std::min(255u, first + static_cast<unsigned>(rng() % 80));
      set = set | U8Set::range(static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last));
    }
    sets.push_back(set);
  }
  for (const U8Set& set : sets) EXPECT_EQ(u8_set_display(set), byte_by_byte(set));
}

}  // namespace
}  // namespace quarvel::automata::lexer
