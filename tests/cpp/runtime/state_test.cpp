// Run-time state: initial parse, snapshot ring, query copies, scratch reset.
#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime {
namespace {

// Checks the bookkeeping of a run-time state with an empty record, which is enough because no
// grammar is needed. One state goes through snapshots, copying and cache clearing in turn, so the
// later counts rely on the earlier steps.
TEST(RuntimeState, DynamicStartSnapshotsAndCopies) {
  Constraint record;
  auto state = new_dynamic_runtime_state(record);
  ASSERT_EQ(state->stacks.size(), 1u);
  EXPECT_TRUE(state->stacks.count(0));
  EXPECT_EQ(state->commit_counter, 0u);
  EXPECT_FALSE(state->last_mask.present);

  take_history_snapshot(*state);  // capacity 0: nothing recorded
  EXPECT_TRUE(state->history.empty());
  state->max_rollback_tokens = 2;
  // With room for two, the third snapshot pushes out the oldest, leaving counters 2 and 3.
  for (std::uint64_t c = 1; c <= 3; ++c) {
    state->commit_counter = c;
    take_history_snapshot(*state);
  }
  ASSERT_EQ(state->history.size(), 2u);
  EXPECT_EQ(state->history.front().commit_counter, 2u);
  EXPECT_EQ(state->history.back().commit_counter, 3u);

  auto copy = clone_state_for_query(*state);
  // Wrecking the copy shows that it shares no containers with the original.
  copy->stacks.clear();
  copy->history.clear();
  copy->commit_counter = 99;
  EXPECT_EQ(state->stacks.size(), 1u);
  EXPECT_EQ(state->history.size(), 2u);
  EXPECT_EQ(state->commit_counter, 3u);

  state->scan_scratch.matches.push_back({1, 2, 3});
  state->position_stacks.resize(2);
  // Clearing must empty each position's map but keep the two slots.
  state->position_stacks[1].emplace(0, state->stacks.at(0));
  clear_step_caches(*state);
  EXPECT_TRUE(state->scan_scratch.matches.empty());
  EXPECT_EQ(state->position_stacks.size(), 2u);
  EXPECT_TRUE(state->position_stacks[1].empty());
  EXPECT_EQ(state->stacks.size(), 1u);
}

// The empty record needs no mask words, so only the present flag tells a primed mask from a
// missing one.
TEST(RuntimeState, StaticStartPrimesTheMaskUnderKeyZero) {
  Constraint record;
  auto state = new_runtime_state(record, 3);
  EXPECT_TRUE(state->last_mask.present);
  EXPECT_EQ(state->last_mask.key, 0u);
  EXPECT_TRUE(state->last_mask.words.empty());
  EXPECT_EQ(state->max_rollback_tokens, 3u);
}

}  // namespace
}  // namespace quarvel::runtime
