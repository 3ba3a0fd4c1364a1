/*
 * Checks the interner counts and the per-thread operation caches: what they count, when a clear
 * takes effect, how dead results are treated and when sweeps run. Tests that expect exact
 * per-thread counts do their work in a new thread, since earlier work on the test thread could
 * have left entries in its caches. Cached results do not keep their records alive, so several
 * tests drop handles on purpose and then look at misses or sweeps. Tests of the sweep counters
 * call clear_stale_weights first to start from zero.
 */
#include "ds/weight_caches.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ds/interners.hpp"
#include "ds/vocab.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::ts;
using testing::w;

TEST(WeightCachesTest, StatisticsKeysInOrder) {
  auto stats = compiler_cache_stats(nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "token_set_entries", "live_token_set_entries", "weight_buckets", "weight_entries",
                      "live_weight_entries", "current_thread_weight_ops", "current_thread_token_set_ops",
                      "current_thread_public_intersections", "current_thread_weight_hashes", "weight_op_generation",
                      "weight_hash_generation", "vocab_artifacts"}));
  // vocab_artifacts is the last key, so back() reads it. It is 0 both without a vocab and for a
  // newly built one.
  EXPECT_EQ(stats.back().second, 0u);
  auto vocab = vocab_from_pairs({{0, "a"}});
  EXPECT_EQ(compiler_cache_stats(vocab.get()).back().second, 0u);
}

TEST(WeightCachesTest, FreshThreadHasEmptyCaches) {
  WeightCacheStats s;
  // join() comes before s is read, so the write made in the thread is complete and visible.
  std::thread([&] { s = weight_cache_stats(); }).join();
  EXPECT_EQ(s.current_thread_weight_ops, 0u);
  EXPECT_EQ(s.current_thread_token_set_ops, 0u);
  EXPECT_EQ(s.current_thread_public_intersections, 0u);
  EXPECT_EQ(s.current_thread_weight_hashes, 0u);
}

TEST(WeightCachesTest, GenerationsInvalidateAtNextUse) {
  std::thread([] {
    Weight a = w({{0, 5, ts({{1, 1}})}}), b = w({{3, 9, ts({{2, 2}})}});
    Weight u = union_two_weights(a, b);
    EXPECT_EQ(union_two_weights(b, a), u);  // one shared entry for both orders
    Weight d1 = subtract_weights(a, b), d2 = subtract_weights(b, a);
    Weight i = intersect_weights(a, b);
    (void)cached_weight_hash(a);
    WeightCacheStats before = weight_cache_stats();
    // The union counts once for both operand orders, while a - b and b - a need an entry each: 1 +
    // 2 = 3. The intersection is counted separately.
    EXPECT_EQ(before.current_thread_weight_ops, 3u);
    EXPECT_EQ(before.current_thread_public_intersections, 1u);
    EXPECT_EQ(before.current_thread_weight_hashes, 1u);

    // Clearing raises the generation counters; this thread's entries stay until an operation
    // notices that its cache belongs to an older generation.
    clear_weight_op_caches();
    WeightCacheStats after = weight_cache_stats();
    EXPECT_EQ(after.weight_op_generation, before.weight_op_generation + 1);
    EXPECT_EQ(after.weight_hash_generation, before.weight_hash_generation + 1);
    EXPECT_EQ(after.current_thread_weight_ops, 3u);  // emptied only at next use
    EXPECT_EQ(union_two_weights(a, b), u);
    // The union dropped the three old entries and stored its own. It still equals u, because u
    // kept the interned record alive.
    EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);

    clear_weight_caches();
    WeightCacheStats swept = weight_cache_stats();
    EXPECT_EQ(swept.weight_op_generation, after.weight_op_generation + 1);
  }).join();
}

TEST(WeightCachesTest, DeadResultIsAMissAndIsReplaced) {
  std::thread([] {
    // No other test here uses these tokens, so no handle elsewhere is expected to keep the union's
    // record alive.
    Weight a = w({{0, 5, ts({{7001, 7001}})}}), b = w({{3, 9, ts({{7002, 7002}})}});
    std::uintptr_t first;
    {
      Weight u = union_two_weights(a, b);
      first = u.identity();
    }
    // The result died with its last handle; the operands live.
    EXPECT_FALSE(weight_op_cache_get(OpCode::Union, a, b));
    Weight again = union_two_weights(a, b);
    // The swapped lookup finds the recomputed result, and the count of 1 below shows that it
    // replaced the dead entry instead of adding another.
    EXPECT_EQ(weight_op_cache_get(OpCode::Union, b, a), again);
    EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);
    (void)first;
  }).join();
}

TEST(WeightCachesTest, ContentHash) {
  // FULL and EMPTY have fixed hash values, so a change to either constant fails here.
  EXPECT_EQ(cached_weight_hash(full_weight()), 0x517cc1b727220a95ULL);
  EXPECT_EQ(cached_weight_hash(empty_weight()), 0u);
  Weight x = w({{2, 4, ts({{1, 3}, {9, 9}})}});
  std::thread([&] {
    EXPECT_EQ(cached_weight_hash(x), cached_weight_hash(x));
    // Hashing x twice leaves one cache entry, and the cached value must match the directly
    // computed one.
    EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1u);
    EXPECT_EQ(cached_weight_hash(x), weight_content_hash(x));
  }).join();
  EXPECT_NE(weight_content_hash(x), weight_content_hash(w({{2, 4, ts({{1, 3}})}})));
}

TEST(WeightCachesTest, ClearStaleWeightsLeavesNoDeadEntry) {
  { Weight temp = w({{1, 2, ts({{880001, 880002}})}}); }
  // temp has gone out of scope, so its weight and token set are dead entries that the sweep has to
  // remove.
  clear_stale_weights();
  auto s = weight_cache_stats();
  EXPECT_EQ(s.token_set_entries, s.live_token_set_entries);
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  EXPECT_EQ(token_set_inserts_since_sweep(), 0u);
  EXPECT_EQ(weight_inserts_since_sweep(), 0u);
  // Sweeping again with nothing dead changes no count.
  clear_stale_weights();
  EXPECT_EQ(weight_cache_stats().token_set_entries, s.token_set_entries);
}

TEST(WeightCachesTest, AutomaticSweepAndActiveCompiles) {
  // Resets the insert counter, which the exact counts below rely on.
  clear_stale_weights();
  {
    ActiveCompileGuard compile;
    EXPECT_EQ(active_compile_count(), 1u);
    // Each handle dies at once, but its entry stays while the guard is active. The difference
    // between total and live entries shows this below.
    for (std::uint32_t k = 0; k < 1500; ++k) (void)intern_token_set(RangeSet::single(900000 + k));
    EXPECT_EQ(token_set_inserts_since_sweep(), 0u);  // nothing counted during a compile
    EXPECT_GT(interner_counts().token_set_entries - interner_counts().live_token_set_entries, 1000u);
  }
  // The last compile swept both interners.
  EXPECT_EQ(active_compile_count(), 0u);
  auto c = interner_counts();
  EXPECT_EQ(c.token_set_entries, c.live_token_set_entries);

  // One insert short of the limit of 1024, so the counter still stands at 1023 and no sweep has
  // run.
  for (std::uint32_t k = 0; k < 1023; ++k) (void)intern_token_set(RangeSet::single(950000 + k));
  EXPECT_EQ(token_set_inserts_since_sweep(), 1023u);
  (void)intern_token_set(RangeSet::single(949999));  // the 1024th new record sweeps
  EXPECT_EQ(token_set_inserts_since_sweep(), 0u);
  // Only the record that triggered the sweep (alive during it) is left dead.
  c = interner_counts();
  EXPECT_EQ(c.token_set_entries, c.live_token_set_entries + 1);
}

// During a compile dead interner entries keep their contents until the
// compile ends, so a union of many sets must not intern its partial unions:
// one TSID with thousands of one-token sets would otherwise hold the square
// of their number in ranges.
TEST(WeightCachesTest, ManySetUnionsInternOnlyTheirResult) {
  clear_stale_weights();
  ActiveCompileGuard compile;
  constexpr std::uint32_t n = 3000;
  std::vector<TsidTokenSet> pairs;
  std::vector<Weight> points;
  RangeSet expected;
  for (std::uint32_t k = 0; k < n; ++k) {
    // Tokens are two apart, so their ranges never join and the full union has 3000 ranges.
    // Interning each partial union would hold 1 + 2 + ... + 3000 = 4,501,500 ranges.
    pairs.emplace_back(7, ts({{800000 + 2 * k, 800000 + 2 * k}}));
    points.push_back(w({{7, 7, pairs.back().second}}));
    expected.append_joining(800000 + 2 * k, 800000 + 2 * k);
  }
  pairs.emplace_back(9, ts({{3, 3}}));
  std::vector<const Weight*> inputs;
  // The pointers stay valid because points is not resized after this loop.
  for (const Weight& p : points) inputs.push_back(&p);
  // The expected token sets are interned before the count is taken. The unions must then find
  // existing records, so any rise in the count comes from an interned partial result.
  const Weight whole = w({{7, 7, intern_token_set(RangeSet(expected))}, {9, 9, ts({{3, 3}})}});
  const std::uint64_t before = interner_counts().token_set_entries;
  EXPECT_EQ(weight_from_tsid_token_pairs_union(std::move(pairs)), whole);
  std::optional<Weight> united = union_single_tsid_weights(inputs);
  ASSERT_TRUE(united);
  EXPECT_EQ(*united, w({{7, 7, whole->entries()[0].tokens}}));
  EXPECT_EQ(interner_counts().token_set_entries, before);
}

// One probe serves the lookup and the store: a live result is returned
// without computing, a dead one is recomputed into the same slot.
TEST(WeightCachesTest, TokenSetSlotComputesOnlyOnMiss) {
  std::thread([] {
    TokenSet a = ts({{1, 4}}), b = ts({{3, 9}});
    int computed = 0;
    auto compute = [&] {
      ++computed;
      return intern_token_set(RangeSet::set_intersection(*a, *b));
    };
    TokenSet first = token_set_op_cached(OpCode::Intersection, a, b, compute);
    EXPECT_EQ(first, ts({{3, 4}}));
    // Swapped operands hit the same slot, so the compute function is not called again.
    EXPECT_EQ(token_set_op_cached(OpCode::Intersection, b, a, compute), first);
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, 1u);
    // Dropping the last handle kills the cached result. The next call must compute again, and the
    // entry count stays at 1 because the slot is reused.
    first = TokenSet();
    EXPECT_EQ(token_set_op_cached(OpCode::Intersection, a, b, compute), ts({{3, 4}}));
    EXPECT_EQ(computed, 2);
    EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, 1u);
    EXPECT_EQ(*intersect_token_sets(a, b), ts({{3, 4}}));
    EXPECT_EQ(computed, 2) << "the public operation shares the slot";
  }).join();
}

TEST(WeightCachesTest, PruneAfterManyStores) {
  std::thread([] {
    Weight base = w({{0, 0, ts({{1, 1}})}});
    std::vector<Weight> keep;
    for (std::uint32_t k = 0; k < 1100; ++k) {
      Weight other = w({{k + 1, k + 1, ts({{2, 2}})}});
      // keep holds the operands, so the entries become prunable through their dead results and not
      // through dead operands.
      keep.push_back(other);
      (void)union_two_weights(base, other);  // each result dies at once
    }
    // The store after the 1024th pruned every dead result.
    EXPECT_LT(weight_cache_stats().current_thread_weight_ops, 1100u - 1000u);
  }).join();
}

}  // namespace
}  // namespace quarvel::ds
