// Kernel benchmarks of weighted determinization and minimization on
// synthetic acyclic automata shaped like terminal automata over a
// 100k-token vocabulary: a few hundred TSIDs, a few hundred labels, a pool
// of shared weights (so that transitions of one state share weight records),
// a few thousand states in layers. Run on one thread:
//   quarvel_bench --benchmark_filter=Weighted
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <random>
#include <vector>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "automata/weighted_u32/pairwise_small_merge.hpp"
#include "automata/weighted_u32/weight_push.hpp"
#include "ds/interners.hpp"
#include "ds/weight.hpp"
#include "ds/weight_caches.hpp"
#include "platform/hash.hpp"

namespace {

using namespace quarvel;
using namespace quarvel::automata;

constexpr std::uint32_t VOCAB = 100000;
constexpr std::uint32_t TSIDS = 300;
constexpr std::uint32_t LABELS = 256;

// Wide weights, as terminal automata carry: most TSIDs covered, in runs
// cut at a few shared boundaries, each run holding one of a few dozen token
// sets of large ranges, so that residuals rarely die out along a path and
// the same token sets meet again and again.
ds::Weight random_weight(std::mt19937& rng, const std::vector<ds::TokenSet>& sets) {
  ds::WeightBuilder b;
  for (std::uint32_t tsid = 0; tsid < TSIDS; tsid += 20) {
    if (rng() % 4 == 0) continue;
    b.push(tsid, tsid + 19, sets[rng() % sets.size()]);
  }
  return b.finish();
}

std::vector<ds::TokenSet> token_set_pool(std::mt19937& rng, int n) {
  std::vector<ds::TokenSet> sets;
  for (int i = 0; i < n; ++i) {
    ds::RangeSet tokens;
    int ranges = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < ranges; ++r) {
      auto lo = static_cast<std::uint32_t>(rng() % VOCAB);
      tokens.insert_range(lo, std::min<std::uint32_t>(VOCAB - 1, lo + static_cast<std::uint32_t>(rng() % 30000)));
    }
    sets.push_back(ds::intern_token_set(std::move(tokens)));
  }
  return sets;
}

// A digest of a result, shown as the benchmark's label: a speed-up must leave
// it unchanged (same numbering, same weights, same groups).
std::string digest_label(std::uint64_t h) {
  char text[32];
  std::snprintf(text, sizeof text, "digest=%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::uint64_t dwa_digest(const Dwa& dwa) {
  platform::MultiplicativeHasher h;
  h.add_word(dwa.start_state);
  h.add_word(dwa.states.size());
  for (const DwaState& s : dwa.states) {
    h.add_word(s.final_weight ? 1 + ds::weight_content_hash(*s.final_weight) : 0);
    h.add_word(s.transitions.size());
    for (const auto& [label, move] : s.transitions) {
      h.add_word(label);
      h.add_word(move.target);
      h.add_word(ds::weight_content_hash(move.weight));
    }
  }
  return h.finish();
}

std::uint64_t groups_digest(const std::vector<std::uint64_t>& groups) {
  platform::MultiplicativeHasher h;
  for (std::uint64_t g : groups) h.add_word(g);
  return h.finish();
}

struct Pool {
  std::vector<ds::Weight> weights;
  explicit Pool(std::mt19937& rng, int n) {
    std::vector<ds::TokenSet> sets = token_set_pool(rng, 32);
    for (int i = 0; i < n; ++i) weights.push_back(random_weight(rng, sets));
    weights.push_back(ds::full_weight());
  }
  const ds::Weight& pick(std::mt19937& rng) const { return weights[rng() % weights.size()]; }
};

// `layers` x `width` states, moves only into the next layer, so the automaton
// is acyclic; the start is the single state of the top layer's first slot.
Nwa layered_nwa(std::size_t layers, std::size_t width, unsigned seed) {
  std::mt19937 rng(seed);
  Pool pool(rng, 64);
  Nwa nwa;
  nwa.states.resize(layers * width);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::size_t i = 0; i < width; ++i) {
      auto s = static_cast<StateId>(layer * width + i);
      if (layer == 0 || rng() % 5 == 0) nwa.states[s].final_weight = pool.pick(rng);
      if (layer == 0) continue;
      int moves = 2 + static_cast<int>(rng() % 3);
      for (int m = 0; m < moves; ++m) {
        auto target = static_cast<StateId>((layer - 1) * width + rng() % width);
        Label label = rng() % LABELS;
        nwa_add_transition(nwa, s, label, target, pool.pick(rng));
        // Occasional nondeterminism on the same label.
        if (rng() % 16 == 0) {
          nwa_add_transition(nwa, s, label, static_cast<StateId>((layer - 1) * width + rng() % width), pool.pick(rng));
        }
      }
    }
  }
  nwa.starts = {static_cast<StateId>((layers - 1) * width), static_cast<StateId>((layers - 1) * width + 1)};
  return nwa;
}

Dwa layered_dwa(std::size_t layers, std::size_t width, unsigned seed) {
  std::mt19937 rng(seed);
  Pool pool(rng, 48);
  Dwa dwa;
  dwa.states.resize(layers * width + 1);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::size_t i = 0; i < width; ++i) {
      DwaState& state = dwa.states[layer * width + i];
      if (layer == 0 || rng() % 4 == 0) state.final_weight = pool.pick(rng);
      if (layer == 0) continue;
      int moves = 1 + static_cast<int>(rng() % 4);
      for (int m = 0; m < moves; ++m) {
                auto target = static_cast<StateId>((layer - 1) * width + rng() % width);
        state.transitions[rng() % 16] = WeightedTarget{target, pool.pick(rng)};
      }
    }
  }
  DwaState& start = dwa.states.back();
  for (std::size_t i = 0; i < width; ++i) {
    start.transitions[static_cast<Label>(i)] =
        WeightedTarget{static_cast<StateId>((layers - 1) * width + i), pool.pick(rng)};
  }
  dwa.start_state = static_cast<StateId>(dwa.states.size() - 1);
  return dwa;
}

void BM_WeightedDeterminize(benchmark::State& state) {
  Nwa nwa = layered_nwa(10, static_cast<std::size_t>(state.range(0)), 7);
  tbb::task_arena one(1);
  // As inside a compile: the interners are not swept while it runs.
  ds::ActiveCompileGuard compiling;
  std::size_t out = 0;
  std::uint64_t digest = 0;
  for (auto _ : state) {
    Dwa dwa;
    one.execute([&] { dwa = weighted_u32::weighted_determinize(nwa, true, false); });
    state.PauseTiming();
    out = dwa.states.size();
    digest = dwa_digest(dwa);
    state.ResumeTiming();
  }
  state.SetLabel(digest_label(digest));
  state.counters["nwa_states"] = static_cast<double>(nwa.states.size());
  state.counters["dwa_states"] = static_cast<double>(out);
}
BENCHMARK(BM_WeightedDeterminize)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_WeightedDwaMinimize(benchmark::State& state) {
  Dwa dwa = layered_dwa(10, static_cast<std::size_t>(state.range(0)), 9);
  std::size_t out = 0;
  std::uint64_t digest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dwa input = dwa;
    // Each iteration is one compile's minimization: interned sets that died
    // in it are swept when it ends (untimed), as after a real compile, so the
    // iterations do not pile up dead entries that no compile would carry.
    std::optional<ds::ActiveCompileGuard> compiling;
    compiling.emplace();
    state.ResumeTiming();
    Dwa minimized = weighted_u32::weighted_dwa_minimize(std::move(input), false);
    state.PauseTiming();
    out = minimized.states.size();
    digest = dwa_digest(minimized);
    minimized = Dwa{};
    compiling.reset();
    state.ResumeTiming();
  }
  state.SetLabel(digest_label(digest));
  state.counters["input_states"] = static_cast<double>(dwa.states.size());
  state.counters["output_states"] = static_cast<double>(out);
}
BENCHMARK(BM_WeightedDwaMinimize)->Arg(50)->Arg(100)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

// ------------------------------------------------------------------
// One wide height, route by route. `width` candidates over 300 TSIDs and
// 100k-token sets: candidate i covers the three TSIDs of one block, two
// labelled moves into eight leaf classes (so target maps differ) and, now and
// then, a final weight; supports of different blocks are disjoint, within a
// block they overlap and agree or not by their token sets. With `full_first`
// the first candidate's final weight is FULL, which makes the pointwise
// strategies decline at once, so the overlap-indexed merge decides.
//   quarvel_bench --benchmark_filter=WeightedHeight
namespace {

struct WideHeight {
  Dwa dwa;
  std::vector<std::uint64_t> candidates;
  std::vector<ds::Weight> supports;
  weighted_u32::ProductiveLists productive;
  std::vector<std::uint32_t> classes;
};

WideHeight wide_height(std::size_t width, bool full_first) {
  std::mt19937 rng(17);
  std::vector<ds::TokenSet> sets = token_set_pool(rng, 6);
  constexpr std::size_t LEAVES = 8;
  WideHeight h;
  h.dwa.states.resize(LEAVES + width + 1);
  for (std::size_t k = 0; k < LEAVES; ++k) h.dwa.states[k].final_weight = ds::full_weight();
  // About 30 candidates share each block of three TSIDs (at most 100 blocks).
  std::size_t blocks = std::clamp<std::size_t>(width / 30, 1, 100);
  auto block_weight = [&](std::size_t block, std::size_t set) {
    ds::WeightBuilder b;
    auto first = static_cast<std::uint32_t>(3 * block);
    b.push(first, first + 2, sets[set % sets.size()]);
    return b.finish();
  };
  for (std::size_t i = 0; i < width; ++i) {
    DwaState& s = h.dwa.states[LEAVES + i];
    std::size_t block = i % blocks, round = i / blocks, era = round / 16;
    for (Label l : {static_cast<Label>(round % 4), static_cast<Label>(4 + (round / 4) % 4)}) {
      s.transitions[l] = WeightedTarget{static_cast<StateId>((era + l) % LEAVES), block_weight(block, (i / 7 + l) % 3)};
    }
    if (i % 5 == 0) s.final_weight = block_weight(block, i / 11);
  }
  if (full_first) h.dwa.states[LEAVES].final_weight = ds::full_weight();
  DwaState& start = h.dwa.states.back();
  for (std::size_t i = 0; i < width; ++i) {
    start.transitions[static_cast<Label>(i)] = WeightedTarget{static_cast<StateId>(LEAVES + i), ds::full_weight()};
  }
  h.dwa.start_state = static_cast<StateId>(h.dwa.states.size() - 1);
  std::vector<StateId> order = *topological_state_order(h.dwa.states);
  weighted_u32::DirectPush pushed = weighted_u32::direct_push(h.dwa, order);
  h.supports = std::move(pushed.supports);
  h.productive = std::move(pushed.productive);
  h.classes.assign(h.dwa.states.size(), weighted_u32::NO_CLASS);
  for (std::size_t k = 0; k < LEAVES; ++k) h.classes[k] = static_cast<std::uint32_t>(k);
  for (std::size_t i = 0; i < width; ++i) h.candidates.push_back(LEAVES + i);
  return h;
}

enum class HeightRoute { pairwise, pointwise, tsid_ranges, overlap };

void BM_WeightedHeight(benchmark::State& state) {
  auto route = static_cast<HeightRoute>(state.range(1));
  WideHeight h = wide_height(static_cast<std::size_t>(state.range(0)), route == HeightRoute::overlap);
  ds::ActiveCompileGuard compiling;
  if (route == HeightRoute::tsid_ranges) setenv("QUARVEL_POINTWISE_TSID_RANGES", "1", 1);
  std::uint64_t groups = 0, digest = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> g =
        route == HeightRoute::pairwise
            ? weighted_u32::pairwise_small_merge(h.dwa, h.candidates, h.supports, h.classes, h.productive)
            : weighted_u32::weighted_dwa_minimize_hybrid(h.dwa, h.candidates, h.supports, h.classes, h.productive,
                                                         false);
    groups = 0;
    for (std::uint64_t x : g) groups = std::max(groups, x + 1);
    digest = groups_digest(g);
  }
  state.SetLabel(digest_label(digest));
  unsetenv("QUARVEL_POINTWISE_TSID_RANGES");
  state.counters["candidates"] = static_cast<double>(h.candidates.size());
  state.counters["groups"] = static_cast<double>(groups);
}
// Args: candidates, route (0 pairwise stand-in, 1 per TSID, 2 TSID runs, 3 overlap-indexed).
BENCHMARK(BM_WeightedHeight)
    ->ArgsProduct({{300, 10000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
