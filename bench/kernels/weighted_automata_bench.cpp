// Kernel benchmarks of weighted determinization and minimization on
// synthetic acyclic automata shaped like terminal automata over a
// 100k-token vocabulary: a few hundred TSIDs, a few hundred labels, a pool
// of shared weights (so that transitions of one state share weight records),
// a few thousand states in layers. Run on one thread:
//   quarvel_bench --benchmark_filter=Weighted
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <random>
#include <vector>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "ds/interners.hpp"
#include "ds/weight.hpp"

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
  for (auto _ : state) {
    one.execute([&] { out = weighted_u32::weighted_determinize(nwa, true, false).states.size(); });
  }
  state.counters["nwa_states"] = static_cast<double>(nwa.states.size());
  state.counters["dwa_states"] = static_cast<double>(out);
}
BENCHMARK(BM_WeightedDeterminize)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_WeightedDwaMinimize(benchmark::State& state) {
  Dwa dwa = layered_dwa(10, static_cast<std::size_t>(state.range(0)), 9);
  ds::ActiveCompileGuard compiling;
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dwa input = dwa;
    state.ResumeTiming();
    out = weighted_u32::weighted_dwa_minimize(std::move(input), false).states.size();
  }
  state.counters["input_states"] = static_cast<double>(dwa.states.size());
  state.counters["output_states"] = static_cast<double>(out);
}
BENCHMARK(BM_WeightedDwaMinimize)->Arg(50)->Arg(100)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
