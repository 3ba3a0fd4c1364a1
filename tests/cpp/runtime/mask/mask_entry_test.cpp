// The entry points' buffer and cache rules, the direct route's limits, the
// stack listing's limit and the failure-marking locks.
#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "runtime/commit/stack_introspection.hpp"
#include "runtime/mask/direct_route.hpp"
#include "runtime/mask/entry.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/mask_test_support.hpp"
#include "runtime/queries.hpp"

namespace quarvel::runtime::mask {
namespace {

using testing::state_over;
using testing::StackTable;

// Returns the text of the stop, or an empty string if f ran to its end, so comparing with "" tells
// whether a stop came. Other exceptions pass through and fail the test.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& e) {
    return e.message();
  }
  return "";
}

// One DWA state, final under FULL: every path meets a final weight, so the
// direct route decides whenever its limits allow.
std::shared_ptr<Constraint> accepting_record() {
  std::mt19937_64 rng(3);
  auto r = testing::random_record(rng, {.vocab = 70, .internal = 20, .dwa_states = 1, .labels = 2});
  // The random state is replaced as a whole, so no random transition or weight stays beside the
  // FULL one.
  r->parser_dwa.states[0] = automata::DwaState{};
  r->parser_dwa.states[0].final_weight = ds::full_weight();
  // Must follow the edits above, because the derived tables are computed from the DWA as it stands
  // at this call.
  finalize_runtime_constraint(*r);
  return r;
}

// A stack of `count` values that cycles through from, from + 1 and from + 2, so depth can grow
// without bringing in large parser states.
std::vector<std::uint32_t> run(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> v(count);
  for (std::uint32_t i = 0; i < count; ++i) v[i] = from + i % 3;
  return v;
}

TEST(MaskEntry, DirectRouteLimits) {
  auto record = accepting_record();
  // Every tokenizer state gets one stack of length 2. Even 17 of them add up to only 34 values, so
  // the number of states is the one limit that can be passed.
  auto tokenizer_states = [](std::uint32_t n) {
    StackTable t;
    for (std::uint32_t s = 0; s < n; ++s) t.push_back({s, {{1, 2}}});
    return t;
  };
  auto one_state = [](std::vector<std::vector<std::uint32_t>> stacks) { return StackTable{{0, std::move(stacks)}}; };
  // The stacks share the bottom value 7 and differ at the top, so n stacks make n paths while
  // depth and total length stay small.
  auto branching = [](std::uint32_t n) {
    std::vector<std::vector<std::uint32_t>> stacks;
    for (std::uint32_t i = 0; i < n; ++i) stacks.push_back({7, i});
    return stacks;
  };
  // Each limit is tried on both sides of its edge while the others hold. The length cases add up
  // over all stacks: 64 + 63 + 1 = 128 is still decided, and 64 + 64 + 1 = 129 is handed over
  // although no stack is deeper than 64.
  const struct {
    const char* name;
    StackTable table;
    DirectOutcome outcome;
  } cases[] = {
      {"16 tokenizer states", tokenizer_states(16), DirectOutcome::Decided},
      {"17 tokenizer states", tokenizer_states(17), DirectOutcome::HandOver},
      {"failed state", {}, DirectOutcome::HandOver},
      {"depth 64", one_state({run(0, 64)}), DirectOutcome::Decided},
      {"depth 65", one_state({run(0, 65)}), DirectOutcome::HandOver},
      {"16 paths", one_state(branching(16)), DirectOutcome::Decided},
      {"17 paths", one_state(branching(17)), DirectOutcome::HandOver},
      {"length 128", StackTable{{0, {run(0, 64)}}, {1, {run(0, 63)}}, {2, {{5}}}}, DirectOutcome::Decided},
      {"length 129", StackTable{{0, {run(0, 64)}}, {1, {run(0, 64)}}, {2, {{5}}}}, DirectOutcome::HandOver},
      {"empty stack", one_state({{}}), DirectOutcome::Decided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = state_over(*record, c.table);
    std::vector<std::uint32_t> words(record_mask_word_count(*record), 0u);
    EXPECT_EQ(direct_route_mask(*state, words), c.outcome);
    // Deciding also stores the mask as the last one. After a hand-over nothing may be stored, or a
    // later fill would copy an unfinished result.
    EXPECT_EQ(last_mask_is_current(*state), c.outcome == DirectOutcome::Decided);
    // Whichever route decides, the mask is the same.
    std::vector<std::uint32_t> filled(words.size(), 0u);
    // Makes the mask stored by the direct route out of date, so the fill below computes one and
    // does not copy it.
    state->commit_counter += 1;
    state_fill_mask(*state, filled);
    EXPECT_EQ(filled, testing::naive_mask(*record, *state));
  }
}

TEST(MaskEntry, BufferAndCacheRules) {
  auto record = accepting_record();
  const std::uint64_t w = mask_word_count(*record);
  ASSERT_EQ(w, 3u);
  auto state = new_runtime_state(*record, 4);
  // A new state already carries its mask, which is why the first fill below is a cache hit.
  EXPECT_TRUE(last_mask_is_current(*state));

  // All bits start set, so the two words past the mask read 0 only if the fill clears the whole
  // buffer and not just its own three words.
  std::vector<std::uint32_t> longer(w + 2, 0xFFFFFFFFu);
  MaskProfile first = state_fill_mask_profiled(*state, longer);
  EXPECT_EQ(first[ProfileField::cache_hit], 1u);
  EXPECT_EQ(longer[w], 0u);
  EXPECT_EQ(longer[w + 1], 0u);
  std::vector<std::uint32_t> again(w + 1, 0xFFFFFFFFu);
  EXPECT_EQ(state_fill_mask_profiled(*state, again)[ProfileField::cache_hit], 1u);
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + 3, longer.begin()));
  EXPECT_EQ(again[w], 0u);

  state->commit_counter += 1;  // what any commit attempt does
  std::vector<std::uint32_t> miss(w + 1, 0xFFFFFFFFu);
  MaskProfile recomputed = state_fill_mask_profiled(*state, miss);
  // The counter no longer matches the stored key, so the mask is computed again, and the direct
  // route does it.
  EXPECT_EQ(recomputed[ProfileField::cache_hit], 0u);
  EXPECT_EQ(recomputed[ProfileField::single_path_direct], 1u);
  EXPECT_EQ(miss[w], 0u);

  // A buffer that is too long is cleared at the end, but one that is too short stops, because the
  // mask would lose tokens.
  std::vector<std::uint32_t> shorter(w - 1, 0u);
  EXPECT_EQ(stop_message([&] { state_fill_mask(*state, shorter); }), "mask buffer is smaller than constraint mask");

  // With 0 as the last argument the answer is 2, which is neither of the values 0 and 1 that the
  // calls below give for absent and present.
  EXPECT_EQ(mask_contains_token(*state, 0, 0), 2u);
  // 96 is the first id past the three mask words. It reads as absent and causes no stop.
  EXPECT_EQ(mask_contains_token(*state, 32 * 3, 1), 0u);
  // Takes an id that has an internal token where it can, and id 0 if the class is empty. The
  // expected answer is read from the filled mask, so both values are fine.
  const std::uint32_t some = record->internal_token_to_tokens[0].empty() ? 0 : record->internal_token_to_tokens[0][0];
  EXPECT_EQ(mask_contains_token(*state, some, 1), (miss[some / 32] >> (some % 32)) & 1u);

  // Rollback of 0 keeps the cache; of one token or more it empties it even
  // though the counter goes back to a value an earlier entry carried.
  take_history_snapshot(*state);
  state->commit_counter += 1;
  state_fill_mask(*state, miss);
  EXPECT_FALSE(rollback_state(*state, 0));
  EXPECT_TRUE(last_mask_is_current(*state));
  EXPECT_FALSE(rollback_state(*state, 1));
  EXPECT_FALSE(state->last_mask.present);
  EXPECT_FALSE(last_mask_is_current(*state));
}

TEST(MaskEntry, NoTokensMeansNoWords) {
  Constraint record;
  finalize_runtime_constraint(record);
  auto state = new_runtime_state(record, 0);
  std::vector<std::uint32_t> none;
  state_fill_mask(*state, none);
  // Without tokens every word is surplus, so the old values are cleared and the buffer counts as
  // long enough.
  std::vector<std::uint32_t> some(2, 7u);
  state_fill_mask(*state, some);
  EXPECT_EQ(some, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_TRUE(state_compute_mask(*state).empty());
}

TEST(MaskEntry, StoresAndTheirDenseSets) {
  auto record = accepting_record();
  auto state = state_over(*record, {{0, {{1}}}});
  const std::vector<std::uint32_t> words = {1, 2, 3};
  const std::vector<std::uint64_t> dense = {5};
  store_last_mask_and_dense(*state, words, dense);
  EXPECT_EQ(state->last_mask.dense, dense);
  // Storing words without a dense set must drop the one stored before. Otherwise finalization
  // could compare against a set that does not belong to these words.
  store_last_mask(*state, words);
  EXPECT_TRUE(state->last_mask.dense.empty());
  std::vector<std::uint32_t> out(3, 0);
  EXPECT_TRUE(last_mask_cache_lookup(*state, out));
  EXPECT_EQ(out, words);
  // The lookup itself stops on a buffer one word short, even though the entry is current.
  std::vector<std::uint32_t> wrong(2, 0);
  EXPECT_THROW(last_mask_cache_lookup(*state, wrong), InternalStop);
}

TEST(MaskEntry, AStopUnderALockMarksItFailed) {
  auto record = accepting_record();
  auto state = state_over(*record, {{0, {{1}}}});
  // The stop leaves the callback while the lock is held, so the cache may be half changed. From
  // then on the lock counts as failed, and both the lookup and the whole fill must stop.
  EXPECT_THROW(with_last_mask(*state, [](LastMaskCache&) -> int { internal_stop("broken"); }), InternalStop);
  std::vector<std::uint32_t> words(3, 0);
  EXPECT_NE(stop_message([&] { last_mask_cache_lookup(*state, words); }), "");
  EXPECT_NE(stop_message([&] { state_fill_mask(*state, words); }), "");
  // The scratch lock is a lock of its own.
  release_mask_scratch(*state, {}, {});
  // Still works after the failure above, and hands back the empty buffer that was just released.
  EXPECT_TRUE(take_scratch_dense(*state).empty());
}

TEST(MaskEntry, DebugStackListingLimit) {
  auto record = accepting_record();
  for (std::uint32_t n : {4096u, 4097u}) {
    std::vector<std::vector<std::uint32_t>> stacks;
    // Splitting i by 64 makes every stack distinct: 4096 of them combine 64 bottoms with 64 tops,
    // and number 4097 is {64, 0}.
    for (std::uint32_t i = 0; i < n; ++i) stacks.push_back({i / 64, i % 64});
    auto state = state_over(*record, {{0, stacks}});
    if (n == 4096) {
      const commit::DebugParserStacks listed = commit::state_debug_parser_stacks(*state);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].second.size(), 4096u);
      EXPECT_EQ(commit::state_parser_path_count(*state, 10000), 4096u);
      // The second argument caps the count, so a large set of stacks answers 100 here and does not
      // stop.
      EXPECT_EQ(commit::state_parser_path_count(*state, 100), 100u);
      EXPECT_EQ(commit::state_parser_root_count(*state), 64u);
    } else {
      // One stack over the limit refuses the whole listing; no shortened list is returned.
      EXPECT_EQ(stop_message([&] { commit::state_debug_parser_stacks(*state); }), "stack enumeration exceeded explicit limit");
    }
  }
}

}  // namespace
}  // namespace quarvel::runtime::mask
