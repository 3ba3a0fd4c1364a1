// The possible-match build of the JSON grammar with cl100k_base: the ordered
// vocabulary with its prefix tree, and the whole build per strategy setting.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <tbb/task_arena.h>

#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"
#include "json_vocab_fixture.hpp"

namespace quarvel {
namespace {

namespace pm = compiler::constraint_possible_matches;

const std::vector<ds::VocabEntry>& entries() {
  static const std::vector<ds::VocabEntry> e = [] {
    std::vector<ds::VocabEntry> out;
    for (const auto& [id, bytes] : bench_fixture::pairs()) out.push_back({id, bytes});
    return out;
  }();
  return e;
}

void BM_OrderedVocabBuild(benchmark::State& state) {
  if (entries().empty()) return state.SkipWithError("cl100k_base not found");
  for (auto _ : state) benchmark::DoNotOptimize(pm::build_ordered_vocab_artifacts(entries()));
}
BENCHMARK(BM_OrderedVocabBuild)->Unit(benchmark::kMillisecond);

void BM_OrderedVocabCacheHit(benchmark::State& state) {
  if (entries().empty()) return state.SkipWithError("cl100k_base not found");
  pm::ordered_vocab_cache_lookup(entries());
  for (auto _ : state) benchmark::DoNotOptimize(pm::ordered_vocab_cache_lookup(entries()));
}
BENCHMARK(BM_OrderedVocabCacheHit)->Unit(benchmark::kMillisecond);

// A whole `Vocab`: its record is sorted and turned into a tree once, then hit.
void BM_OrderedVocabArtifactsHit(benchmark::State& state) {
  if (entries().empty()) return state.SkipWithError("cl100k_base not found");
  const std::shared_ptr<const ds::Vocab> vocab = ds::vocab_from_pairs(bench_fixture::pairs());
  pm::ordered_vocab_artifacts(*vocab);
  for (auto _ : state) benchmark::DoNotOptimize(pm::ordered_vocab_artifacts(*vocab));
}
BENCHMARK(BM_OrderedVocabArtifactsHit)->Unit(benchmark::kMicrosecond);

// Args (strategy, threads). Strategy 0: the default rule; 1: sparse root
// forced by large limits; 2: interval forced; 3: the eager build with the
// vocabulary equivalence on (default strategy).
void BM_PossibleMatchBuild(benchmark::State& state) {
  if (entries().empty()) return state.SkipWithError("cl100k_base not found");
  const pm::OrderedVocabLookup artifacts{pm::build_ordered_vocab_artifacts(entries()), {}};
  const auto& tokenizer = *bench_fixture::json_grammar().tokenizer;
  const auto strategy = state.range(0);
  if (strategy == 1) {
    setenv("QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "1000000", 1);
    setenv("QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS", "1000000", 1);
  }
  if (strategy == 2) setenv("QUARVEL_PM_SPARSE_ROOT_COLLECT", "0", 1);
  if (strategy == 3) setenv("QUARVEL_PM_VOCAB_EQUIV", "1", 1);
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    arena.execute([&] {
      if (strategy == 3) {
        benchmark::DoNotOptimize(pm::pm_vocab_equiv(tokenizer, entries(), std::nullopt));
      } else {
        benchmark::DoNotOptimize(
            pm::build_possible_match_vocab(tokenizer, entries().size(), artifacts, nullptr, std::nullopt));
      }
    });
  }
  for (const char* name : {"QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS",
                           "QUARVEL_PM_SPARSE_ROOT_COLLECT", "QUARVEL_PM_VOCAB_EQUIV"})
    unsetenv(name);
}
BENCHMARK(BM_PossibleMatchBuild)
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Args({3, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvel
