// Internal-to-vocabulary conversion on a 100k-token vocabulary at several
// internal-mask densities (percent of internal tokens set).
#include <benchmark/benchmark.h>

#include <random>

#include "runtime/block_masks.hpp"
#include "runtime/internal_masks.hpp"

namespace {

using namespace quarvel::runtime;

// Maps 100000 tokens at random onto 20000 internal ids, about five tokens to an id. The fixed seed
// gives the same tables on every run, so timings can be compared.
struct BenchRecord {
  InternalMaskTables tables;
  // Initialised before the constructor body runs, which already uses it as the modulus and the
  // list count.
  std::uint64_t n = 20000;
  BenchRecord() {
    std::mt19937_64 rng(1);
    const std::uint32_t vocab = 100000;
    std::vector<std::uint32_t> to_internal(vocab);
    for (auto& t : to_internal) t = static_cast<std::uint32_t>(rng() % n);
    std::vector<std::vector<std::uint32_t>> unused(n);
    auto lists = internal_token_buf_masks_from_maps(to_internal, unused);
    std::uint64_t total = 0;
    // Rounds up to whole 32-bit words: 99999 / 32 + 1 = 3125. The total is an output that is not
    // used here.
    tables = build_internal_mask_tables((vocab - 1) / 32 + 1, lists, total);
  }
};
const BenchRecord& record() {
  static const BenchRecord r;
  return r;
}

// Sets each bit independently with the given chance. The percentage is also the seed, so equal
// densities give equal masks.
std::vector<std::uint64_t> mask_of_density(std::uint64_t n, int percent) {
  std::mt19937_64 rng(percent);
  // For 20000 ids this is 313 words; the last one uses 32 bits and its upper half stays zero.
  std::vector<std::uint64_t> m((n + 63) / 64, 0);
  // The draw lies in 0..99, so 100 percent sets every bit and 0 percent none.
  for (std::uint64_t t = 0; t < n; ++t)
    if (static_cast<int>(rng() % 100) < percent) m[t / 64] |= std::uint64_t{1} << (t % 64);
  return m;
}

void BM_ConvertFresh(benchmark::State& state) {
  const auto& r = record();
  auto mask = mask_of_density(r.n, static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> dest(r.tables.mask_words);
  for (auto _ : state) {
    // The conversion only ORs bits in, so without this reset the bits of the previous iteration
    // would remain. The fill is part of the measured time.
    std::fill(dest.begin(), dest.end(), 0);
    or_internal_mask_into_vocab_mask(r.tables, mask, dest, true, nullptr);
    benchmark::DoNotOptimize(dest.data());
  }
}
BENCHMARK(BM_ConvertFresh)->Arg(1)->Arg(10)->Arg(50)->Arg(90)->Arg(99)->Arg(100);

void BM_ConvertWithScratch(benchmark::State& state) {
  const auto& r = record();
  auto mask = mask_of_density(r.n, static_cast<int>(state.range(0)));
  // The scratch vector lives outside the loop, so storage it has gained can serve later
  // iterations.
  std::vector<std::uint32_t> dest(r.tables.mask_words), scratch;
  for (auto _ : state) {
    std::fill(dest.begin(), dest.end(), 0);
    or_internal_mask_into_vocab_mask(r.tables, mask, dest, false, &scratch);
    benchmark::DoNotOptimize(dest.data());
  }
}
BENCHMARK(BM_ConvertWithScratch)->Arg(1)->Arg(50)->Arg(99);

void BM_Delta(benchmark::State& state) {
  const auto& r = record();
  auto old_mask = mask_of_density(r.n, 50);
  auto new_mask = old_mask;
  // Flips eight bits in every 16th word, 160 bits over 20 words. At half density this both sets
  // and clears tokens.
  for (std::size_t j = 0; j < new_mask.size(); j += 16) new_mask[j] ^= 0xF0F0;
  std::vector<std::uint32_t> a(r.tables.mask_words, 0), b;
  or_internal_mask_into_vocab_mask(r.tables, old_mask, a, true, nullptr);
  for (auto _ : state) {
    // The delta needs a destination that matches `old_mask`, so the converted mask is restored
    // each time; the copy is timed too.
    b = a;
    or_internal_mask_delta_into_vocab_mask(r.tables, old_mask, new_mask, b);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_Delta);

}  // namespace
