/*
 * Runs the token set and weight interners from eight threads and checks that equal content keeps
 * leading to one record. One test records identities while all threads intern the same contents
 * and compares them after the join. The other lets workers create and drop weights while another
 * thread sweeps, then checks that held weights kept their records and that a last sweep leaves
 * only live entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ds/interners.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_union.hpp"
#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

constexpr int THREADS = 8;
constexpr std::uint32_t CONTENTS = 300;

// Builds a two-entry weight that differs for each k. For k = 3, tsids 3 to 5 get tokens 5003 to
// 5006 and tsid 13 gets token 3.
Weight weight_for(std::uint32_t k) {
  WeightBuilder b;
  b.push(k, k + 2, intern_token_set(RangeSet::range(5000 + k, 5000 + 2 * k)));
  b.push(k + 10, k + 10, intern_token_set(RangeSet::single(k)));
  return b.finish();
}

TEST(InternerConcurrencyTest, ThreadsInterningEqualContentGetOneRecord) {
  std::vector<std::vector<std::uintptr_t>> sets(THREADS), weights(THREADS);
  // The handles keep the records alive until the comparison; otherwise a freed record's address
  // could be reused and identities would prove nothing.
  std::vector<std::vector<Weight>> keep(THREADS);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spinning until all threads have arrived makes them intern at the same time.
      while (ready.load() < THREADS) {
      }
      // Since 7 and 300 share no factor, the stepping below reaches each of the 300 contents once
      // per thread.
      for (std::uint32_t k = 0; k < CONTENTS; ++k) {
        // Each thread walks the contents in its own order.
        std::uint32_t j = (k * 7 + static_cast<std::uint32_t>(t) * 31) % CONTENTS;
        Weight x = weight_for(j);
        keep[t].push_back(x);
        sets[t].push_back(x->entries()[0].tokens.identity());
        weights[t].push_back(x.identity());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    for (std::uint32_t k = 0; k < CONTENTS; ++k) {
      std::uint32_t j = (k * 7 + static_cast<std::uint32_t>(t) * 31) % CONTENTS;
      EXPECT_EQ(weights[t][k], weight_for(j).identity());
      EXPECT_EQ(sets[t][k], weight_for(j)->entries()[0].tokens.identity());
    }
  }
}

// Interning, releasing and sweeping at once: every record still held stays
// the interner's record for its content.
TEST(InternerConcurrencyTest, SweepsUnderConcurrentInterningKeepLiveRecords) {
  std::vector<Weight> held;
  for (std::uint32_t k = 0; k < CONTENTS; k += 3) held.push_back(weight_for(k));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS - 1; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::uint32_t k = 0; k < CONTENTS; ++k) {
          // Odd threads build contents from 1000 upwards that nobody holds. These handles die with
          // each iteration, which gives the sweeper stale entries.
          Weight x = weight_for(k + 1000 * static_cast<std::uint32_t>(t % 2));
          Weight u = union_two_weights(x, weight_for(k));
          (void)u;
        }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) clear_stale_weights_impl();
  });
  // The workers are joined before the flag is set, so sweeping lasts as long as they run; joining
  // the sweeper first would never return.
  for (int t = 0; t < THREADS - 1; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();
  for (std::size_t i = 0; i < held.size(); ++i) {
    Weight again = weight_for(static_cast<std::uint32_t>(3 * i));
    EXPECT_EQ(again, held[i]);
  }
  clear_stale_weights_impl();
  auto s = weight_cache_stats();
  EXPECT_EQ(s.token_set_entries, s.live_token_set_entries);
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
}

}  // namespace
}  // namespace quarvel::ds
