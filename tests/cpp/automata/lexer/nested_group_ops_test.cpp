/*
 * Exercises the lowering that strips exclude and intersect operations out of lexer expressions
 * before they are compiled. Operations at the root of a terminal become extra groups tied to that
 * terminal by exclusion and intersection maps, while those deeper inside are compiled to DFA nodes
 * through a cache. The tests pin the numbering of those groups, the reuse of cached DFAs, and the
 * rule that a shared cache must be filled by a prewarming pass before ordinary lowering reads it.
 * The last test compares lowered and compiled plans with the reference matcher.
 */
#include "automata/lexer/nested_group_ops.hpp"

#include <gtest/gtest.h>

#include "lexer_test_support.hpp"
#include "support/lexer_exprs.hpp"

namespace quarvel::automata::lexer {
namespace {

using testing::accepted_groups;
using testing::all_strings;
using testing::stop_message;
using testing::reference_matches;

using test_support::lit;

TEST(LexerNestedGroupOps, WorkedExampleNumbersInternalGroups) {
  const Expr a = lit("a"), b = lit("b"), c = lit("c"), d = lit("d"), e = lit("e"), f = lit("f");
  const std::vector<Expr> exprs = {Expr::intersect(Expr::exclude(a, b), c),
                                   Expr::exclude(Expr::exclude(d, e), f)};
  const GroupOpLowering out = lower_nested_group_ops(exprs, std::vector<std::string>{"x", "y"});
  ASSERT_EQ(out.exprs.size(), 6u);
  // Visible groups come first, one per terminal, holding the innermost left operand: a is 0 and d
  // is 1. The right operands follow terminal by terminal, from the inside out: b is 2, c is 3, e
  // is 4 and f is 5.
  const std::vector<Expr> want = {a, d, b, c, e, f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(lexer_expr_eq(out.exprs[i], want[i])) << i;
  // Keys are visible groups and values are internal ones. Terminal 1 nests two exclusions, yet
  // both land flat in one set, {4, 5}, since (d minus e) minus f equals d minus either.
  EXPECT_EQ(out.exclusions, (std::map<std::uint32_t, std::set<std::uint32_t>>{{0, {2}}, {1, {4, 5}}}));
  EXPECT_EQ(out.intersections, (std::map<std::uint32_t, std::set<std::uint32_t>>{{0, {3}}}));
  EXPECT_EQ(out.visible_groups, 2u);
  ASSERT_TRUE(out.profile_labels);
  std::vector<std::string> names, origins;
  for (const ProfileLabel& l : *out.profile_labels) {
    names.push_back(l.name);
    origins.push_back(l.origin);
  }
  // The number after # counts per terminal and per kind: x has both an exclude#0 and an
  // intersect#0, and only the second exclusion of y reaches #1.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "x::exclude#0", "x::intersect#0", "y::exclude#0", "y::exclude#1"}));
  EXPECT_EQ(origins, (std::vector<std::string>{"visible", "visible", "internal_exclusion", "internal_intersection",
                                               "internal_exclusion", "internal_exclusion"}));
  // Without labels: no profile labels even with internal groups.
  EXPECT_FALSE(lower_nested_group_ops(exprs).profile_labels);
  EXPECT_TRUE(lower_nested_group_ops({}).exprs.empty());
}

TEST(LexerNestedGroupOps, NestedOperationsBecomeCachedDfaNodes) {
  const Expr op = Expr::exclude(Expr::repeat(Expr::u8_class(U8Set::range('a', 'c')), 1, 3), lit("ab"));
  // The same nested operation twice in one terminal, once as an operand.
  const std::vector<Expr> exprs = {Expr::seq({op, lit("-"), op}), Expr::exclude(lit("x"), op)};
  NestedGroupOpCache cache;
  const GroupOpLowering out = lower_nested_group_ops_with_cache(exprs, std::nullopt, cache);
  // Three occurrences of op are met: two in the sequence and one as the right operand of the
  // second terminal. The first compiles it and the other two hit. The outer exclude of the second
  // terminal is not counted, because it becomes a group instead of a DFA.
  EXPECT_EQ(cache.cache_misses, 1u);
  EXPECT_EQ(cache.cache_hits, 2u);
  for (const Expr& e : out.exprs) EXPECT_FALSE(expr_contains_group_op(e));
  const auto* seq = out.exprs[0].as<Expr::Seq>();
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->items[0].kind(), ExprKind::Dfa);
  EXPECT_EQ(seq->items[0].as<Expr::Dfa>()->dfa, seq->items[2].as<Expr::Dfa>()->dfa);
  // A Shared node without group operations stays the very same node.
  const Expr shared = Expr::shared(lit("q"));
  const Expr kept = lower_nested_group_op_expr(Expr::seq({shared}), cache);
  EXPECT_EQ(kept.as<Expr::Seq>()->items[0].as<Expr::Shared>()->expr, shared.as<Expr::Shared>()->expr);
  // One that wraps a group operation becomes the operation's DFA, the one a
  // bare occurrence gets.
  const Expr other = Expr::exclude(lit("ab"), lit("a"));
  const Expr bare = lower_nested_group_op_expr(Expr::seq({other}), cache);
  const Expr wrapped = lower_nested_group_op_expr(Expr::seq({Expr::shared(other)}), cache);
  ASSERT_EQ(wrapped.as<Expr::Seq>()->items[0].kind(), ExprKind::Dfa);
  EXPECT_EQ(wrapped.as<Expr::Seq>()->items[0].as<Expr::Dfa>()->dfa, bare.as<Expr::Seq>()->items[0].as<Expr::Dfa>()->dfa);
}

TEST(LexerNestedGroupOps, Stops) {
  // An empty label list is not the same as no labels: zero labels for one expression stops, while
  // std::nullopt is accepted.
  EXPECT_NE(stop_message([] { lower_nested_group_ops({lit("a")}, std::vector<std::string>{}); })
                .find("visible profile labels must match expression count"),
            std::string::npos);
  // No string satisfies this, as "ab" has two bytes and the class matches one. An operation with
  // an empty language must still lower to a DFA node.
  const Expr op = Expr::intersect(lit("ab"), Expr::u8_class(U8Set::range('a', 'b')));
  auto shared = std::make_shared<SharedNestedGroupOpCache>(std::vector<Expr>{op});
  const std::vector<Expr> exprs = {Expr::seq({op, lit("z")})};
  // This has to run before the prewarming below, which fills the entry whose absence causes the
  // stop.
  EXPECT_EQ(stop_message([&] { lower_nested_group_ops(exprs, std::nullopt, shared); }),
            "shared nested group-op cache must be prewarmed before parallel compilation");
  NestedGroupOpCache warm;
  warm.shared = shared;
  warm.prewarm = true;
  // Unlike lower_nested_group_ops, this call turns an operation at the root into a DFA node too,
  // so a chosen operation can be passed in directly.
  const Expr lowered = lower_nested_group_op_expr(op, warm);
  ASSERT_EQ(lowered.kind(), ExprKind::Dfa);
  EXPECT_EQ(warm.cache_misses, 0u);  // taken from the shared cache
  // The same call that stopped above now succeeds and must yield the prewarmed DFA.
  const GroupOpLowering out = lower_nested_group_ops(exprs, std::nullopt, shared);
  EXPECT_EQ(out.exprs[0].as<Expr::Seq>()->items[0].as<Expr::Dfa>()->dfa, lowered.as<Expr::Dfa>()->dfa);
}

// A list given with its hashes keeps what the plain list keeps (the first
// of equal entries, in order) and finds every probe alike.
TEST(LexerNestedGroupOps, ChosenListWithKnownHashesMatchesThePlainOne) {
  const Expr op = Expr::exclude(Expr::u8_class(U8Set::range('a', 'c')), lit("b"));
  const Expr other = Expr::intersect(lit("ab"), Expr::u8_class(U8Set::range('a', 'b')));
  const Expr third = Expr::exclude(Expr::repeat(lit("x"), 1, 3), lit("xx"));
  const std::vector<std::vector<Expr>> lists = {
      {},
      {op},
      {op, other, third},
      {op, op, other, op},            // equal copies of one entry
      {third, other, third, other},  // the first of each kept, in order
  };
  const std::vector<Expr> probes = {op, other, third, Expr::exclude(lit("b"), lit("c"))};
  for (const std::vector<Expr>& list : lists) {
    std::vector<std::size_t> hashes;
    // One hash per list entry, duplicates included; the constructor drops repeats itself, so {op,
    // op, other, op} takes four hashes and keeps two entries.
    for (const Expr& e : list) hashes.push_back(static_cast<std::size_t>(hash_lexer_expr(e)));
    const SharedNestedGroupOpCache plain(list);
    const SharedNestedGroupOpCache known(list, hashes);
    ASSERT_EQ(known.chosen().size(), plain.chosen().size());
    for (std::size_t i = 0; i < plain.chosen().size(); ++i) {
      EXPECT_TRUE(lexer_expr_eq(known.chosen()[i], plain.chosen()[i])) << i;
      EXPECT_EQ(known.chosen_at(&known.chosen()[i]), std::optional<std::size_t>(i));
    }
    // The last probe is in none of the lists, so a lookup that finds nothing must agree as well.
    for (const Expr& p : probes) EXPECT_EQ(known.chosen_id(PrehashedExpr(p)), plain.chosen_id(PrehashedExpr(p)));
  }
  EXPECT_NE(stop_message([&] { SharedNestedGroupOpCache(std::vector<Expr>{op}, std::vector<std::size_t>{}); })
                .find("hashes differ in count"),
            std::string::npos);
}

// A chosen operation is found by its place where it was noted and by its
// content elsewhere; both ways give the one shared DFA.
TEST(LexerNestedGroupOps, ChosenOperationsFoundByPlaceOrByContentAlike) {
  const Expr op = Expr::exclude(Expr::u8_class(U8Set::range('a', 'c')), lit("b"));
  const Expr other = Expr::intersect(lit("ab"), Expr::u8_class(U8Set::range('a', 'b')));
  auto shared = std::make_shared<SharedNestedGroupOpCache>(std::vector<Expr>{op, other});
  const std::vector<Expr> noted = {Expr::seq({lit("x"), op}), Expr::choice({other, lit("y")})};
  // The copy has equal content but its items live at other addresses, so it can be found by
  // content only.
  const std::vector<Expr> unnoted = noted;
  shared->note_occurrence(&noted[0].as<Expr::Seq>()->items[1], 0);
  shared->note_occurrence(&noted[1].as<Expr::Choice>()->items[0], 1);
  EXPECT_EQ(shared->chosen_at(&noted[0].as<Expr::Seq>()->items[1]), std::optional<std::size_t>(0));
  // The cache's own entries are found by place without having been noted.
  EXPECT_EQ(shared->chosen_at(&shared->chosen()[1]), std::optional<std::size_t>(1));
  EXPECT_EQ(shared->chosen_at(&unnoted[0].as<Expr::Seq>()->items[1]), std::nullopt);
  // Two operations are chosen, so the valid ids are 0 and 1, and 2 is the first one refused.
  EXPECT_NE(stop_message([&] { shared->note_occurrence(&op, 2); }).find("not in the shared nested group-op cache"),
            std::string::npos);
  NestedGroupOpCache warm;
  warm.shared = shared;
  warm.prewarm = true;
  std::vector<SharedDfa> entries;
  // Walking chosen() in order makes entries[i] the DFA of chosen id i, which the checks below rely
  // on.
  for (const Expr& e : shared->chosen()) entries.push_back(lower_nested_group_op_expr(e, warm).as<Expr::Dfa>()->dfa);
  EXPECT_EQ(warm.cache_misses, 0u);
  for (const std::vector<Expr>* exprs : {&noted, &unnoted}) {
    const GroupOpLowering out = lower_nested_group_ops(*exprs, std::nullopt, shared);
    EXPECT_EQ(out.exprs[0].as<Expr::Seq>()->items[1].as<Expr::Dfa>()->dfa, entries[0]);
    EXPECT_EQ(out.exprs[1].as<Expr::Choice>()->items[0].as<Expr::Dfa>()->dfa, entries[1]);
  }
}

// Lowering then compiling keeps every terminal's language exactly.
TEST(LexerNestedGroupOps, LoweredPlanMatchesReference) {
  testing::RandomExprs gen(1234);
  // Lengths 0 to 4 over four bytes give 1 + 4 + 16 + 64 + 256 = 341 strings.
  const std::vector<std::string> strings = all_strings("abc\xF0", 4);
  for (int round = 0; round < 60; ++round) {
    std::vector<Expr> exprs;
    for (int i = 0; i < 3; ++i) {
      Expr e = gen.make(3);
      // Even rounds force both operations at the root, so internal groups of each kind are present
      // whatever the generator returns.
      if (round % 2 == 0) e = Expr::exclude(Expr::intersect(std::move(e), gen.make(2)), gen.make(2));
      exprs.push_back(std::move(e));
    }
    const DFA dfa = compile_plan(lower_nested_group_ops(exprs));
    // Internal groups must not survive compilation; group g of the DFA is then terminal g, which
    // the comparison below depends on.
    ASSERT_EQ(dfa.group_count(), exprs.size());
    for (const std::string& s : strings) {
      std::set<std::uint64_t> want;
      for (std::size_t g = 0; g < exprs.size(); ++g) {
        if (reference_matches(exprs[g], s)) want.insert(g);
      }
      ASSERT_EQ(accepted_groups(dfa, s), want) << "round " << round << " on \"" << s << "\"";
    }
  }
}

}  // namespace
}  // namespace quarvel::automata::lexer
