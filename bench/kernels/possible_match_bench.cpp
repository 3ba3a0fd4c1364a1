// The possible-match build of the JSON grammar with cl100k_base: the ordered
// vocabulary with its prefix tree, and the whole build per strategy setting.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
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

// Arg 0: the default rule; 1: sparse root forced by a large state limit.
void BM_PossibleMatchBuild(benchmark::State& state) {
  if (entries().empty()) return state.SkipWithError("cl100k_base not found");
  const pm::OrderedVocabLookup artifacts{pm::build_ordered_vocab_artifacts(entries()), {}};
  const auto& tokenizer = *bench_fixture::json_grammar().tokenizer;
  if (state.range(0) == 1) setenv("QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "1000000", 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pm::build_possible_match_vocab(tokenizer, entries().size(), artifacts, nullptr, std::nullopt));
  }
  unsetenv("QUARVEL_PM_SPARSE_ROOT_MAX_STATES");
}
BENCHMARK(BM_PossibleMatchBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarvel
