// The routes of a static mask against the naive walk of every explicit
// stack through the parser DWA: the direct route (when it decides), the
// queue in both modes, the dispatcher, and the cache's re-keyed copy after
// a commit that leaves the parse as it was.
#include <gtest/gtest.h>

#include "runtime/mask/direct_route.hpp"
#include "runtime/mask/entry.hpp"
#include "runtime/mask/fill_queue.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/mask_test_support.hpp"

namespace quarvel::runtime::mask {
namespace {

using testing::naive_mask;
using testing::random_record;
using testing::random_stacks;
using testing::state_over;

std::vector<std::uint32_t> queue_mask(const Constraint& r, const testing::StackTable& table, MaskQueueMode mode,
                                      MaskProfile* profile_out = nullptr) {
  auto state = state_over(r, table);
  std::vector<std::uint32_t> words(record_mask_word_count(r), 0u);
  auto p = fill_mask_queue(*state, words, profile_out != nullptr, MaskClock::now(), mode);
  if (profile_out) *profile_out = *p;
  return words;
}

TEST(MaskRoutes, EveryRouteGivesTheNaiveMask) {
  std::mt19937_64 rng(42);
  int decided_directly = 0, handed_over = 0, merged = 0;
  for (int round = 0; round < 120; ++round) {
    auto record = random_record(rng);
    const testing::StackTable table = random_stacks(rng, 5, 4, round % 3 == 0 ? 12 : 3, round % 4 == 0 ? 9 : 4);
    auto reference = state_over(*record, table);
    const std::vector<std::uint32_t> expected = naive_mask(*record, *reference);
    SCOPED_TRACE(round);

    EXPECT_EQ(queue_mask(*record, table, MaskQueueMode::Depth), expected);
    MaskProfile target_profile;
    EXPECT_EQ(queue_mask(*record, table, MaskQueueMode::Target, &target_profile), expected);
    merged += target_profile[ProfileField::merge_hits] > 0;

    auto direct = state_over(*record, table);
    std::vector<std::uint32_t> words(expected.size(), 0xFFFFFFFFu);
    if (direct_route_mask(*direct, words) == DirectOutcome::Decided) {
      ++decided_directly;
      EXPECT_EQ(words, expected);
      EXPECT_TRUE(last_mask_is_current(*direct));
    } else {
      ++handed_over;
      EXPECT_FALSE(direct->last_mask.present);
    }

    auto dispatched = state_over(*record, table);
    std::vector<std::uint32_t> filled(expected.size() + 2, 0xABCDu);
    state_fill_mask(*dispatched, filled);
    EXPECT_EQ(std::vector<std::uint32_t>(filled.begin(), filled.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    EXPECT_EQ(filled[expected.size()], 0u);
    EXPECT_EQ(filled[expected.size() + 1], 0u);
    // A commit that leaves the parse unchanged: the next fill recomputes and
    // gets the same words (by copy or re-conversion).
    dispatched->commit_counter += 1;
    EXPECT_EQ(state_compute_mask(*dispatched), expected);
  }
  EXPECT_GT(decided_directly, 10);
  EXPECT_GT(handed_over, 10);
  EXPECT_GT(merged, 5);
}

}  // namespace
}  // namespace quarvel::runtime::mask
