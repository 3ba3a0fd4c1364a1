/*
 * Checks how sets of lexer states are closed over epsilon targets, stepped on a byte and turned
 * into group ids. A small hand-built DFA serves both the direct closure calls and the table that a
 * Tokenizer builds on first use, so the two can be compared state by state. The group queries use
 * a DFA with only finalizers and possible futures filled in.
 */
#include <gtest/gtest.h>

#include <thread>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "lexer_test_support.hpp"

namespace quarvel::automata::lexer {
namespace {

// States 0..4; 0 -eps-> 1, 3; 1 -eps-> 2; 3 -'a'-> 4; 2 -'a'-> 2; 4 -eps-> 0.
DFA epsilon_dfa() {
  DFA d = testing::blank_dfa(5, 2);
  // The targets are listed out of order, while the closures expected below ascend.
  d.states[0].epsilon_targets = {3, 1};
  d.states[1].epsilon_targets = {2};
  d.states[3].transitions = {{'a', 4}};
  // The step on 'b' leads back to state 1, whose epsilon target is state 2 again.
  d.states[2].transitions = {{'a', 2}, {'b', 1}};
  d.states[4].epsilon_targets = {0};
  d.states[4].finalizers.set_bit(1);
  d.states[2].finalizers.set_bit(0);
  return d;
}

StateSet set_of(std::initializer_list<std::uint32_t> v) { return StateSet(v); }

TEST(LexerStepping, EpsilonClosureAndStep) {
  const DFA d = epsilon_dfa();
  const std::vector<std::uint32_t> zero = {0};
  EXPECT_EQ(epsilon_closure(d, zero), set_of({0, 1, 2, 3}));
  // Unsorted input with duplicates and an id beyond the DFA.
  const std::vector<std::uint32_t> messy = {4, 2, 2, 99};
  // State 4 leads to 0 and from there to 1, 2 and 3. The repeated 2 counts once, and 99 is dropped
  // without an error.
  EXPECT_EQ(epsilon_closure(d, messy), set_of({0, 1, 2, 3, 4}));
  const std::vector<std::uint32_t> out_of_range = {7};
  EXPECT_TRUE(epsilon_closure(d, out_of_range).empty());
  // step closes the input first: from {0} on 'a' reach 4 (-> 0 ...) and 2.
  EXPECT_EQ(step_states(d, zero, 'a'), set_of({0, 1, 2, 3, 4}));
  // 2 steps to 1, and closing the result brings 2 back in.
  EXPECT_EQ(step_states(d, set_of({2}), 'b'), set_of({1, 2}));
  EXPECT_TRUE(step_states(d, zero, 'z').empty());
  EXPECT_TRUE(step_states(d, set_of({99}), 'a').empty());
  // Scratch reuse gives the same answers.
  StateSet out;
  StepScratch scratch;
  for (int i = 0; i < 3; ++i) {
    step_states_into(d, zero, 'a', out, scratch);
    EXPECT_EQ(out, set_of({0, 1, 2, 3, 4}));
  }
}

TEST(LexerStepping, DeterministicSingleStatePath) {
  const DFA d = compile_expr_dfa(Expr::u8_seq("ab"));
  StateSet cur = set_of({0});
  cur = step_states(d, cur, 'a');
  ASSERT_EQ(cur.size(), 1u);
  cur = step_states(d, cur, 'b');
  // This has to be fatal, because the next check reads cur[0].
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_TRUE(d.states[cur[0]].finalizers.contains(0));
  EXPECT_TRUE(step_states(d, cur, 'b').empty());
}

TEST(LexerStepping, GroupQueries) {
  DFA d;
  d.states.resize(2);
  d.group_id_to_u8set.assign(8, U8Set{});
  d.states[0].finalizers = bitset_new_zeroed(8);
  d.states[0].finalizers.set_bit(3);
  d.states[0].possible_future = bitset_new_zeroed(8);
  d.states[0].possible_future.set_bit(3);
  d.states[0].possible_future.set_bit(7);
  d.states[1].finalizers = bitset_new_zeroed(8);
  d.states[1].finalizers.set_bit(5);
  d.states[1].possible_future = bitset_new_zeroed(8);
  std::vector<std::uint8_t> mask(8, 0);
  mask[3] = mask[7] = mask[5] = 1;
  // State 0 has 3 in both of its sets and 7 only among its possible futures. The answer merges the
  // two and lists 3 once; 5 is allowed by the mask but belongs to state 1.
  EXPECT_EQ(state_group_ids(d, 0, mask), (std::vector<std::uint32_t>{3, 7}));
  // A mask of 7 entries covers ids 0 to 6, so group 7 counts as not allowed.
  EXPECT_EQ(state_group_ids(d, 0, GroupMask(mask.data(), 7)), (std::vector<std::uint32_t>{3}));
  mask[7] = 2;  // only 1 allows
  EXPECT_EQ(state_group_ids(d, 0, mask), (std::vector<std::uint32_t>{3}));
  // Unlike epsilon_closure, which skips unknown ids, the group queries throw on a state beyond the
  // DFA.
  EXPECT_THROW(state_group_ids(d, 2, mask), InternalStop);
  const std::vector<std::uint32_t> both = {1, 0, 1};
  // Without a mask nothing is filtered. State 1 is given twice and first, yet 5 appears once and
  // after 3.
  EXPECT_EQ(collect_state_group_ids(d.states, both, std::nullopt, GroupSetChoice::Finalizers),
            (std::vector<std::uint64_t>{3, 5}));
  // The possible futures are 3 and 7, and mask[7] is still 2, so only 3 remains.
  EXPECT_EQ(collect_state_group_ids(d.states, both, GroupMask(mask), GroupSetChoice::PossibleFutures),
            (std::vector<std::uint64_t>{3}));
  const std::vector<std::uint32_t> bad = {0, 4};
  // State 0 is valid, but one bad id in the list is enough to throw.
  EXPECT_THROW(collect_state_group_ids(d.states, bad, std::nullopt, GroupSetChoice::Finalizers), InternalStop);
}

TEST(LexerStepping, TokenizerClosureTableIsComputedOnceAndSharedByCopies) {
  const Tokenizer t(epsilon_dfa(), 2);
  EXPECT_FALSE(t.closure_table_ready());
  std::vector<std::thread> threads;
  std::vector<const EpsilonClosureTable*> seen(4);
  // Each thread writes only its own element of seen, which has its full size beforehand, so the
  // writes need no lock. The joins must come before the pointers are read.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &t.epsilon_closure_table(); });
  for (auto& th : threads) th.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  const EpsilonClosureTable& table = *seen[0];
  ASSERT_EQ(table.state_count(), 5u);
  for (std::uint32_t q = 0; q < 5; ++q) {
    const auto c = table.closure(q);
    ASSERT_FALSE(c.empty());
    EXPECT_TRUE(std::find(c.begin(), c.end(), q) != c.end());
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    // Every state's entry, those alone between and after the ones with
    // epsilon targets included, is its own closure.
    EXPECT_EQ(StateSet(c.begin(), c.end()), epsilon_closure(t.dfa(), std::vector<std::uint32_t>{q}));
  }
  EXPECT_EQ(std::vector<std::uint32_t>(table.closure(4).begin(), table.closure(4).end()),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const Tokenizer copy = t;
  // Equal addresses show that the copy uses the table already built instead of computing its own.
  EXPECT_EQ(&copy.epsilon_closure_table(), &table);
  // Start closure {0,1,2,3}: finalizer 0 at state 2, no possible futures set.
  EXPECT_EQ(init_tokenizer(t), (std::vector<std::uint32_t>{0}));
  // A DFA without states gives an empty table, not an error.
  EXPECT_EQ(Tokenizer(DFA{}, 0).epsilon_closure_table().state_count(), 0u);
}

}  // namespace
}  // namespace quarvel::automata::lexer
