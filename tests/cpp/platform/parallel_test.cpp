// A parallel algorithm whose group is cancelled must throw rather than return
// with its work undone; a join hands its first failure on unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "platform/parallel.hpp"

namespace quarvel::platform {
namespace {

// The enclosing group is cancelled while an algorithm nested in one of its
// tasks runs, as when a sibling task throws: the algorithm must not return
// as if it had filled what it was to fill.
template <class Algorithm>
bool nested_algorithm_throws_after_outer_cancel(Algorithm algorithm) {
  tbb::task_group_context outer;
  tbb::task_group group(outer);
  bool threw = false;
  group.run_and_wait([&] {
    try {
      algorithm([&] { outer.cancel_group_execution(); });
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  return threw;
}

TEST(Parallel, AlgorithmsInAGroupCancelledFromOutsideThrowInsteadOfReturning) {
  EXPECT_TRUE(nested_algorithm_throws_after_outer_cancel([](auto cancel) {
    std::vector<int> filled(1000, 0);
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, filled.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      if (r.begin() == 0) cancel();
      for (std::size_t i = r.begin(); i != r.end(); ++i) filled[i] = 1;
    });
  }));
  EXPECT_TRUE(nested_algorithm_throws_after_outer_cancel([](auto cancel) {
    platform::parallel_for(0, 1000, [&](int i) {
      if (i == 0) cancel();
    });
  }));
  EXPECT_TRUE(nested_algorithm_throws_after_outer_cancel([](auto cancel) { platform::parallel_invoke(cancel, [] {}); }));
  EXPECT_TRUE(nested_algorithm_throws_after_outer_cancel([](auto cancel) {
    std::vector<int> keys(10000);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int>(keys.size() - i);
    std::atomic<bool> once{false};
    platform::parallel_sort(keys.begin(), keys.end(), [&](int a, int b) {
      if (!once.exchange(true)) cancel();
      return a < b;
    });
  }));
  EXPECT_TRUE(nested_algorithm_throws_after_outer_cancel([](auto cancel) {
    tbb::task_group inner;
    inner.run(cancel);
    wait_all(inner);
  }));
}

TEST(Parallel, TheFirstFailureOfAJoinReachesTheCallerWithItsType) {
  // One side fails; the other runs a loop that the failure cancels. The
  // caller sees the failure itself, not the loop's cancellation.
  tbb::task_arena arena(4);
  arena.execute([] {
    EXPECT_THROW(platform::parallel_invoke([] { throw std::length_error("first"); },
                                 [] {
                                   std::vector<int> filled(100000, 0);
                                   platform::parallel_for(std::size_t{0}, filled.size(), [&](std::size_t i) { filled[i] = 1; });
                                   for (int f : filled) ASSERT_EQ(f, 1);
                                 }),
                 std::length_error);
  });
}

TEST(Parallel, AlgorithmsThatAreNotCancelledFillEverything) {
  std::vector<int> filled(5000, 0);
  platform::parallel_for(std::size_t{0}, filled.size(), [&](std::size_t i) { filled[i] = 1; });
  platform::parallel_invoke([&] { filled[0] += 1; }, [&] { filled[1] += 1; });
  std::vector<int> keys{3, 1, 2};
  platform::parallel_sort(keys.begin(), keys.end(), [](int a, int b) { return a < b; });
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(filled[0], 2);
  EXPECT_EQ(filled[1], 2);
  EXPECT_EQ(filled[4999], 1);
}

// A wake hands the workers nothing the caller waits for: the algorithms
// that follow it, on this thread, inside a task, or in an arena of one
// thread (where the library starts no worker for it), fill what the plain
// loop fills.
TEST(Parallel, WakingTheWorkersLeavesTheAlgorithmsThatFollowTheirResults) {
  std::vector<std::uint64_t> expected(20000);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i * i;
  auto wake_then_fill = [&] {
    wake_library_threads();
    std::vector<std::uint64_t> filled(expected.size(), 0);
    platform::parallel_for(std::size_t{0}, filled.size(), [&](std::size_t i) { filled[i] = i * i; });
    return filled == expected;
  };
  for (int round = 0; round < 20; ++round) EXPECT_TRUE(wake_then_fill());
  std::vector<char> inside(8, 0);
  platform::parallel_for(std::size_t{0}, inside.size(), [&](std::size_t i) { inside[i] = wake_then_fill(); });
  EXPECT_EQ(inside, std::vector<char>(8, 1));
  tbb::task_arena alone(1);
  alone.execute([&] { EXPECT_TRUE(wake_then_fill()); });
}

}  // namespace
}  // namespace quarvel::platform
