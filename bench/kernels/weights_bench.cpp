// Kernel benchmarks of the token-set and weight layer, on weights shaped
// like those of a 100k-token vocabulary: a few hundred TSIDs, token sets of
// tens of ranges spread over [0, 100000).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ds/token_set.hpp"
#include "ds/weight.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"

namespace {

using namespace quarvel::ds;

// Token ids run from 0 to VOCAB - 1, so the draws below take the remainder by VOCAB and range ends
// are capped one below it.
constexpr std::uint32_t VOCAB = 100000;

// The drawn ranges may overlap or touch, so `ranges` counts insertions and not the separate ranges
// left in the set.
RangeSet random_token_ranges(std::mt19937& rng, int ranges) {
  RangeSet s;
  for (int i = 0; i < ranges; ++i) {
    auto lo = static_cast<std::uint32_t>(rng() % VOCAB);
    // With lo = 99900 and a draw of 300 the end would be 100200; the cap cuts it to 99999. A draw
    // of 0 makes both ends equal.
    s.insert_range(lo, std::min<std::uint32_t>(VOCAB - 1, lo + static_cast<std::uint32_t>(rng() % 400)));
  }
  return s;
}

// `entries` runs over TSIDs [0, 4 * entries), each with its own set.
Weight random_weight(std::mt19937& rng, int entries, int ranges_per_set) {
  WeightBuilder b;
  auto tsid = static_cast<std::uint32_t>(rng() % 3);
  for (int i = 0; i < entries; ++i) {
    auto len = static_cast<std::uint32_t>(rng() % 3);
    b.push(tsid, tsid + len, intern_token_set(random_token_ranges(rng, ranges_per_set)));
    // The next start lies past the previous end, so entries are pushed in ascending order and
    // never overlap. From tsid 2 with len 1 the entry covers 2 to 3; a gap draw of 2 puts the next
    // start at 6, a draw of 0 puts it at 4, directly adjacent.
    tsid += len + 1 + static_cast<std::uint32_t>(rng() % 3);
  }
  return b.finish();
}

void BM_InternTokenSetExisting(benchmark::State& state) {
  std::mt19937 rng(1);
  RangeSet content = random_token_ranges(rng, static_cast<int>(state.range(0)));
  // Never read again: it holds a handle on the interned content through the timed loop, so each
  // iteration interns content that is already held.
  TokenSet keep = intern_token_set_copy(content);
  for (auto _ : state) benchmark::DoNotOptimize(intern_token_set_copy(content));
}
BENCHMARK(BM_InternTokenSetExisting)->Arg(1)->Arg(32)->Arg(512);

void BM_InternWeightExisting(benchmark::State& state) {
  std::mt19937 rng(2);
  Weight keep = random_weight(rng, static_cast<int>(state.range(0)), 16);
  // The timed part covers the pushes as well as finish(). Each round rebuilds the entries of
  // `keep`, which stays alive meanwhile.
  for (auto _ : state) {
    WeightBuilder b;
    for (const WeightEntry& e : keep->entries()) b.push(e.start, e.end, e.tokens);
    benchmark::DoNotOptimize(b.finish());
  }
}
BENCHMARK(BM_InternWeightExisting)->Arg(1)->Arg(16)->Arg(128);

struct Operands {
  std::vector<Weight> a;
  std::vector<Weight> b;
};
// The seed is fixed, so benchmarks run with the same arguments work on the same operands and their
// times can be compared.
Operands operands(int entries, int ranges, int count) {
  std::mt19937 rng(3);
  Operands ops;
  for (int i = 0; i < count; ++i) {
    ops.a.push_back(random_weight(rng, entries, ranges));
    ops.b.push_back(random_weight(rng, entries, ranges));
  }
  return ops;
}

// Results are kept alive, as a compile stage keeps them: a cache entry whose
// result has died is a miss.
template <typename Op>
void run_pairs(benchmark::State& state, Op op) {
  Operands ops = operands(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 64);
  std::vector<Weight> held;
  // This pass runs the same 64 pairs as the timed loop. As 7 and 64 share no factor, each b is
  // used once: k = 0, 1, 2 takes b 0, 7, 14, and k = 10 takes 70 % 64 = 6. The pairs repeat every
  // 64 steps, so the timed loop brings no new one.
  for (std::size_t k = 0; k < 64; ++k) held.push_back(op(ops.a[k % 64], ops.b[(k * 7) % 64]));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(ops.a[i % 64], ops.b[(i * 7) % 64]));
    ++i;
  }
}

void BM_UnionTwoWeightsCached(benchmark::State& state) {
  run_pairs(state, [](const Weight& a, const Weight& b) { return union_two_weights(a, b); });
}
void BM_UnionTwoWeightsCore(benchmark::State& state) {
  run_pairs(state, [](const Weight& a, const Weight& b) { return union_two_weights_core(a, b); });
}
void BM_IntersectWeightsCached(benchmark::State& state) {
  run_pairs(state, [](const Weight& a, const Weight& b) { return intersect_weights(a, b); });
}
void BM_IntersectWeightsCore(benchmark::State& state) {
  run_pairs(state, [](const Weight& a, const Weight& b) { return intersect_weights_core(a, b); });
}
// The first argument is the entry count of each weight, the second the number of ranges drawn per
// token set.
BENCHMARK(BM_UnionTwoWeightsCached)->Args({8, 16})->Args({64, 16});
BENCHMARK(BM_UnionTwoWeightsCore)->Args({1, 16})->Args({8, 16})->Args({64, 16});
BENCHMARK(BM_IntersectWeightsCached)->Args({8, 16})->Args({64, 16});
BENCHMARK(BM_IntersectWeightsCore)->Args({1, 16})->Args({8, 16})->Args({64, 16});

// The per-mask shape: a small accumulator weight against a prepared
// transition weight of many entries.
void BM_IntersectPrepared(benchmark::State& state) {
  std::mt19937 rng(4);
  Weight transition = random_weight(rng, static_cast<int>(state.range(0)), 16);
  PreparedWeight prepared = prepare_weight(transition);
  std::vector<Weight> accumulators;
  for (int i = 0; i < 64; ++i) accumulators.push_back(random_weight(rng, 2, 64));
  // The second benchmark argument picks the path: nonzero calls the entry point that takes the
  // prepared weight, 0 calls the core directly on its entries. The test sits inside the timed loop
  // for both.
  const bool cached = state.range(1) != 0;
  std::vector<Weight> held;
  for (const Weight& a : accumulators) held.push_back(intersect_weight_prepared(a, prepared));
  std::size_t i = 0;
  for (auto _ : state) {
    const Weight& a = accumulators[i++ % 64];
    if (cached) benchmark::DoNotOptimize(intersect_weight_prepared(a, prepared));
    else benchmark::DoNotOptimize(intersect_weight_prepared_core(a, prepared.entries));
  }
}
BENCHMARK(BM_IntersectPrepared)->Args({32, 1})->Args({32, 0})->Args({256, 1})->Args({256, 0});

}  // namespace
