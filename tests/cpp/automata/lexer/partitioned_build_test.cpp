#include "automata/lexer/partitioned_build.hpp"

#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "automata/lexer/scans.hpp"
#include "lexer_test_support.hpp"

namespace quarvel::automata::lexer {
namespace {

using testing::accepted_groups;
using testing::all_strings;
using testing::stop_message;
using testing::reference_matches;

enum class DfaShape { Deterministic, Dispatch };

DfaShape shape_of(const DFA& d) {
  if (!d.has_epsilon_targets()) return DfaShape::Deterministic;
  // Structured dispatch: state 0 without byte transitions and with two or
  // more epsilon targets, each a root without epsilon targets.
  EXPECT_TRUE(d.states[0].transitions.empty());
  EXPECT_GE(d.states[0].epsilon_targets.size(), 2u);
  for (std::uint32_t q = 1; q < d.states.size(); ++q) EXPECT_TRUE(d.states[q].epsilon_targets.empty());
  return DfaShape::Dispatch;
}

// The (group, width) pairs of a scan from state 0: the state numbers differ
// between builds, the records must not.
std::set<std::pair<std::uint32_t, std::size_t>> match_records(const DFA& d, const std::string& s) {
  std::set<std::pair<std::uint32_t, std::size_t>> out;
  for (const TokenizerMatch& m : scan_match_groups(d, s, 0).matches) out.insert({m.id, m.width});
  return out;
}

struct Scheme {
  const char* name;
  std::vector<std::uint32_t> ids;
};

std::vector<Scheme> schemes(std::size_t n) {
  std::vector<Scheme> out = {{"one", std::vector<std::uint32_t>(n, 7)}, {"singletons", {}}, {"mixed", {}}};
  for (std::size_t t = 0; t < n; ++t) {
    out[1].ids.push_back(static_cast<std::uint32_t>(n - t));  // descending ids: jobs still go ascending
    out[2].ids.push_back(static_cast<std::uint32_t>(t % 3 == 1 ? 5 : t % 2));
  }
  return out;
}

TEST(LexerPartitionedBuild, LengthMismatchStops) {
  const std::vector<Expr> exprs = {Expr::u8_seq("a"), Expr::u8_seq("b")};
  EXPECT_EQ(stop_message([&] { partitioned_build(exprs, std::nullopt, {0}, true); }),
            "one lexer partition id is required per terminal");
  EXPECT_EQ(stop_message([&] { partitioned_build(exprs, std::vector<std::string>{"a"}, {0, 1}, true); }),
            "one profile label is required per terminal");
  // No terminal: a DFA of one state without groups.
  const DFA empty = partitioned_build({}, std::nullopt, {}, true);
  EXPECT_EQ(empty.state_count(), 1u);
  EXPECT_EQ(empty.group_count(), 0u);
}

// Every scheme and both adaptive settings give the language of each
// terminal and the same match records; shapes as documented; a fully merged
// adaptive build is the single-partition DFA itself.
TEST(LexerPartitionedBuild, SchemesAgreeWithReference) {
  testing::RandomExprs gen(99);
  const std::vector<std::string> strings = all_strings("abc\xF0", 4);
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 2 + round % 4;
    std::vector<Expr> exprs;
    // A nested group operation shared across partitions exercises the
    // shared cache and its prewarm.
    const Expr common = Expr::exclude(gen.make(2), gen.make(1));
    for (std::size_t t = 0; t < n; ++t) {
      exprs.push_back(t % 2 == 0 ? Expr::seq({common, gen.make(2)}) : gen.make(3));
    }
    exprs.push_back(Expr::choice({}));  // a special-token terminal
    const std::size_t total = exprs.size();
    const DFA single = partitioned_build(exprs, std::nullopt, std::vector<std::uint32_t>(total, 0), true);
    for (const Scheme& sc : schemes(total)) {
      for (bool adaptive : {true, false}) {
        const DFA d = partitioned_build(exprs, std::nullopt, sc.ids, adaptive);
        const std::string what = std::string(sc.name) + (adaptive ? " adaptive" : " plain") + " round " +
                                 std::to_string(round);
        ASSERT_EQ(d.group_count(), total) << what;
        const DfaShape shape = shape_of(d);
        if (std::string(sc.name) == "one") EXPECT_EQ(shape, DfaShape::Deterministic) << what;
        if (!adaptive && std::string(sc.name) != "one") EXPECT_EQ(shape, DfaShape::Dispatch) << what;
        if (shape == DfaShape::Deterministic) EXPECT_TRUE(lexer_dfa_eq(d, single)) << what;
        for (const DfaState& s : d.states) {
          ASSERT_EQ(s.finalizers.len(), total);
          ASSERT_FALSE(s.finalizers.contains(total - 1));
          ASSERT_FALSE(s.possible_future.contains(total - 1));
        }
        for (const std::string& s : strings) {
          std::set<std::uint64_t> want;
          for (std::size_t g = 0; g < total; ++g) {
            if (reference_matches(exprs[g], s)) want.insert(g);
          }
          ASSERT_EQ(accepted_groups(d, s), want) << what << " on \"" << s << "\"";
          ASSERT_EQ(match_records(d, s), match_records(single, s)) << what << " on \"" << s << "\"";
        }
      }
    }
  }
}

TEST(LexerPartitionedBuild, SameDfaForAnyPoolSize) {
  testing::RandomExprs gen(5);
  std::vector<Expr> exprs;
  std::vector<std::uint32_t> ids;
  const Expr common = Expr::intersect(gen.make(3), gen.make(3));
  for (std::uint32_t t = 0; t < 12; ++t) {
    exprs.push_back(t % 3 == 0 ? Expr::choice({common, gen.make(2)}) : gen.make(3));
    ids.push_back(t % 5);
  }
  tbb::task_arena one(1), eight(8);
  for (bool adaptive : {true, false}) {
    const DFA serial = partitioned_build(exprs, std::nullopt, ids, adaptive, nullptr);
    EXPECT_TRUE(lexer_dfa_eq(serial, partitioned_build(exprs, std::nullopt, ids, adaptive, &one)));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(lexer_dfa_eq(serial, partitioned_build(exprs, std::nullopt, ids, adaptive, &eight)));
    }
  }
}

TEST(LexerPartitionedBuild, AdaptiveMergeStopsAtGrowthBound) {
  // Each of these crosses with every other: ([ab]{k} anything), so merging
  // all of them would multiply states; the adaptive build keeps several
  // roots when a merge would more than double the states.
  std::vector<Expr> exprs;
  const Expr any = Expr::u8_class(U8Set::range('a', 'b'));
  for (int k = 0; k < 6; ++k) {
    exprs.push_back(Expr::seq({Expr::repeat(any, static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(k)),
                               Expr::u8_seq("a"), Expr::repeat(any, 0, std::nullopt), Expr::u8_seq("b"),
                               Expr::repeat(any, static_cast<std::uint64_t>(5 - k), static_cast<std::uint64_t>(5 - k))}));
  }
  const std::vector<std::uint32_t> ids = {0, 1, 2, 3, 4, 5};
  const DFA merged = partitioned_build(exprs, std::nullopt, ids, true);
  const DFA single = partitioned_build(exprs, std::nullopt, std::vector<std::uint32_t>(6, 0), true);
  for (const std::string& s : all_strings("ab", 9)) {
    ASSERT_EQ(accepted_groups(merged, s), accepted_groups(single, s)) << s;
  }
  if (merged.has_epsilon_targets()) {
    shape_of(merged);
    EXPECT_LT(merged.states[0].epsilon_targets.size(), 6u);
  }
}

// Shared subexpressions met in several partitions are compiled once and
// substituted; the DFA is the one built without the substitution.
TEST(LexerPartitionedBuild, SharedSubexpressionsKeepTheDfa) {
  testing::RandomExprs gen(31);
  const Expr word = Expr::shared(Expr::seq({Expr::repeat(Expr::u8_class(U8Set::range('a', 'b')), 1, 3),
                                            Expr::choice({Expr::u8_seq("c"), Expr::u8_seq("ab"), Expr::epsilon()})}));
  ASSERT_GE(expr_node_count(word), SHARED_SUBEXPR_MIN_NODES);
  std::vector<Expr> exprs;
  for (int t = 0; t < 6; ++t) {
    exprs.push_back(t % 2 == 0 ? Expr::seq({word, gen.make(2)}) : Expr::choice({gen.make(2), word}));
  }
  exprs.push_back(Expr::exclude(word, Expr::u8_seq("ab")));
  const std::vector<std::uint32_t> ids = {0, 1, 2, 0, 1, 2, 1};
  const DFA single = partitioned_build(exprs, std::nullopt, std::vector<std::uint32_t>(exprs.size(), 0), true);
  const DFA merged = partitioned_build(exprs, std::nullopt, ids, true);
  if (!merged.has_epsilon_targets()) EXPECT_TRUE(lexer_dfa_eq(merged, single));
  const DFA dispatch = partitioned_build(exprs, std::nullopt, ids, false);
  for (const std::string& s : all_strings("abc", 6)) {
    std::set<std::uint64_t> want;
    for (std::size_t g = 0; g < exprs.size(); ++g) {
      if (reference_matches(exprs[g], s)) want.insert(g);
    }
    ASSERT_EQ(accepted_groups(merged, s), want) << s;
    ASSERT_EQ(accepted_groups(dispatch, s), want) << s;
  }
}

// Partitions whose terminal lists are equal (by content, not by object) are
// compiled once; every partition still holds its own terminals, and each
// root is the DFA its list compiles to alone.
TEST(LexerPartitionedBuild, RepeatedPartitionsKeepTheirTerminals) {
  testing::RandomExprs gen(47), again(47);
  const Expr a = Expr::exclude(gen.make(2), gen.make(1));
  const Expr b = gen.make(3);
  const Expr a2 = Expr::exclude(again.make(2), again.make(1));
  const Expr b2 = again.make(3);
  const Expr c = gen.make(2);
  // Partition lists: {a, b}, {a, b} again (built anew), {a, c}, {b}, {b}.
  const std::vector<Expr> exprs = {a, b, a2, b2, a, c, b, b};
  const std::vector<std::uint32_t> ids = {0, 0, 1, 1, 2, 2, 3, 4};
  const std::vector<std::vector<Expr>> lists = {{a, b}, {a, b}, {a, c}, {b}, {b}};
  std::size_t states = 1;  // the dispatch state
  for (const std::vector<Expr>& list : lists) {
    states += partitioned_build(list, std::nullopt, std::vector<std::uint32_t>(list.size(), 0), false).state_count();
  }
  const DFA d = partitioned_build(exprs, std::nullopt, ids, false);
  ASSERT_EQ(shape_of(d), DfaShape::Dispatch);
  EXPECT_EQ(d.states[0].epsilon_targets.size(), lists.size());
  EXPECT_EQ(d.state_count(), states);
  for (const std::string& s : all_strings("abc\xF0", 4)) {
    std::set<std::uint64_t> want;
    for (std::size_t g = 0; g < exprs.size(); ++g) {
      if (reference_matches(exprs[g], s)) want.insert(g);
    }
    ASSERT_EQ(accepted_groups(d, s), want) << s;
  }
}

// A one-terminal partition named by its terminal id as it is built is the
// partition built plainly with its groups renamed afterwards: a literal (the
// empty one too), a key list minus an object's own keys and any key minus
// the key list (the two products with a known DFA), and expressions of the
// general construction; over a terminal count of word-form sets and one of
// id-form sets.
TEST(LexerPartitionedBuild, NamedPartitionsEqualRenamedOnes) {
  std::vector<Expr> keys;
  for (int k = 0; k < 40; ++k) keys.push_back(Expr::u8_seq("key_" + std::to_string(k * 7919)));
  const Expr key_list = Expr::choice(keys);
  const Expr own = Expr::choice({Expr::u8_seq("key_0"), Expr::u8_seq("key_7919"), Expr::u8_seq("other")});
  const Expr any_key = Expr::repeat(Expr::u8_class(U8Set::range('0', 'z')), 1, std::nullopt);
  testing::RandomExprs gen(13);
  const std::vector<Expr> cases = {Expr::u8_seq("name"), Expr::u8_seq(""),      Expr::exclude(key_list, own),
                                   Expr::exclude(any_key, key_list), gen.make(3), gen.make(3)};
  for (const std::size_t n : {2 * cases.size() + 1, GROUP_SET_WORDS_LEN + 100}) {
    // Case c is terminal n - 1 - 2c, the others a literal each.
    std::vector<Expr> all;
    for (std::size_t t = 0; t < n; ++t) {
      const std::size_t from_end = n - 1 - t;
      all.push_back(from_end % 2 == 0 && from_end / 2 < cases.size() ? cases[from_end / 2] : Expr::u8_seq("x"));
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const std::size_t t = n - 1 - c * 2;
      const PartitionItem item{static_cast<std::uint32_t>(t), {t}};
      PartitionJobInputs inputs{&all};
      const PartitionDfa plain = compile_partition(item, inputs);
      inputs.name_over = n;
      const PartitionDfa named = compile_partition(item, inputs);
      ASSERT_FALSE(plain.named);
      ASSERT_TRUE(named.named) << "case " << c;
      DFA renamed = plain.dfa;
      for (DfaState& s : renamed.states) {
        for (GroupSet* set : {&s.finalizers, &s.possible_future}) {
          ASSERT_EQ(set->len(), 1u);
          std::vector<std::uint32_t> ids;
          set->for_each([&](std::uint64_t g) { ids.push_back(static_cast<std::uint32_t>(item.terminals[g])); });
          *set = GroupSet::from_ids(n, ids);
        }
      }
      EXPECT_TRUE(lexer_dfa_eq(named.dfa, renamed)) << "case " << c << " over " << n;
    }
  }
}

TEST(LexerPartitionedBuild, AdaptiveSettingDefaultsOn) { EXPECT_TRUE(lexer_adaptive_enabled()); }

}  // namespace
}  // namespace quarvel::automata::lexer
