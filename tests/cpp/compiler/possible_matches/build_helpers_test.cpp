// The shared pieces of the possible-match build: set interning with its
// flag byte, closures, per-state tables and range normalisation.
#include "compiler/constraint_possible_matches/build_helpers.hpp"

#include <gtest/gtest.h>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::constraint_possible_matches {
namespace {

// The list {3, 1, 3} is sorted and deduplicated to {1, 3} before lookup, so the next call finds it
// as id 0.
TEST(PmBuildHelpers, InterningSortsOrsTheFlagAndRefusesEmptyLists) {
  LexerStateSetTable table;
  EXPECT_EQ(intern_lexer_state_set(table, {3, 1, 3}, 0), std::optional<std::uint32_t>(0));
  // The flag of a repeated set is ORed into the stored one: 0 | 1 leaves flags[0] at 1.
  EXPECT_EQ(intern_lexer_state_slice(table, std::vector<std::uint32_t>{1, 3}, 1), std::optional<std::uint32_t>(0));
  EXPECT_EQ(intern_lexer_state_set(table, {2}, 0), std::optional<std::uint32_t>(1));
  // An empty list gets no id and adds no row, even with a flag set.
  EXPECT_EQ(intern_lexer_state_set(table, {}, 1), std::nullopt);
  EXPECT_EQ(intern_lexer_state_slice(table, {}, 1), std::nullopt);
  EXPECT_EQ(table.sets, (std::vector<std::vector<std::uint32_t>>{{1, 3}, {2}}));
  EXPECT_EQ(table.flags, (std::vector<std::uint8_t>{1, 0}));
}

// 0 -eps-> {1, 2}; 1 finalizes groups 2 and 0; 2 has a future, 1 none.
automata::lexer::DFA small_lexer() {
  automata::lexer::DFA d = automata::lexer::testing::blank_dfa(3, 3);
  d.states[0].epsilon_targets = {1, 2};
  d.states[1].finalizers.insert(2);
  d.states[1].finalizers.insert(0);
  d.states[2].finalizers.insert(0);
  d.states[2].possible_future.insert(1);
  return d;
}

TEST(PmBuildHelpers, ClosuresFinalizersAndDeadFlags) {
  const automata::lexer::DFA d = small_lexer();
  const automata::lexer::EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(d);
  LexerStateSetTable table;
  // The output needs one slot per state in the half-open range [0, 3).
  std::vector<std::uint32_t> ids(3);
  intern_tokenizer_state_closures(closures, table, 0, 3, ids);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(table.sets[0], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(table.flags, (std::vector<std::uint8_t>{1, 1, 1}));
  // Ids are merged in sorted order but duplicates stay: state 2 gives 0, state 1 gives 0 and 2.
  EXPECT_EQ(collect_state_list_finalizer_ids(d, std::vector<std::uint32_t>{2, 1}),
            (std::vector<std::uint32_t>{0, 0, 2}));
  // Only a state's own future counts: state 0 is dead although its closure reaches state 2, and
  // finalizing does not keep state 1 alive.
  EXPECT_EQ(dead_state_flags(d, 0, 3), (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_TRUE(dead_state_flags(d, 2, 2).empty());
  std::vector<std::vector<std::uint32_t>> lists(2);
  // Slots are relative to the range start, so lists[0] belongs to state 1.
  state_finalizer_lists(d, 1, 3, lists);
  EXPECT_EQ(lists, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {0}}));
  state_finalizer_lists(d, 3, 3, {});
  // Indices come first, values second; an index past the values throws.
  EXPECT_EQ(gather_by_index(std::vector<std::uint32_t>{2, 0, 2}, std::vector<std::uint32_t>{7, 8, 9}),
            (std::vector<std::uint32_t>{9, 7, 9}));
  EXPECT_THROW(gather_by_index(std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{7}), InternalStop);
  EXPECT_THROW(dead_state_flags(d, 0, 4), InternalStop);
}

TEST(PmBuildHelpers, NormalizedRangesAndPrunedLists) {
  // At the largest id, end + 1 would wrap to 0, so the adjacency check must not rely on it.
  constexpr std::uint32_t MAX = 0xFFFFFFFFu;
  const std::vector<std::pair<TokenRangeList, TokenRangeList>> cases = {
      {{{5, 9}, {1, 4}, {7, 12}}, {{1, 12}}},
      {{{1, 2}, {4, 5}}, {{1, 2}, {4, 5}}},
      {{{0, MAX}, {3, 4}}, {{0, MAX}}},
      {{{MAX, MAX}, {MAX, MAX}}, {{MAX, MAX}}},
      {{}, {}},
  };
  // Each pair is copied because normalization works in place. Ranges join when they overlap or
  // touch, as 1-4 and 5-9 do, while 1-2 and 4-5 keep their gap at 3.
  for (auto [in, want] : cases) {
    normalize_token_ranges(in);
    EXPECT_EQ(in, want);
  }
  // Pruning also normalizes the lists it keeps, and reports the removed keys in ascending order.
  absl::btree_map<std::uint32_t, TokenRangeList> lists{{1, {{4, 4}, {3, 3}}}, {2, {}}, {3, {}}};
  const auto removed = prune_empty_range_lists(lists);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].first, 2u);
  EXPECT_EQ(removed[1].first, 3u);
  EXPECT_EQ(lists.at(1), (TokenRangeList{{3, 4}}));
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
