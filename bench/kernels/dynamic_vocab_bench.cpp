// The vocabulary preparation of the dynamic road on cl100k_base: the whole
// once-per-`Vocab` side (token-bytes map, trie, aliases, depth-first ids,
// the token programs' side and the ordered vocabulary handed over), and the
// trie-and-aliases build alone, on one thread and on the default pool.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include "json_vocab_fixture.hpp"
#include "runtime/dynamic_constraint/build.hpp"
#include "runtime/dynamic_mask_vocab.hpp"

namespace {

using namespace quarvel;
using bench_fixture::pairs;

void run_on(int threads, const std::function<void()>& work) {
  if (threads > 0) tbb::task_arena(threads).execute(work);
  else work();
}

void BM_DynamicVocabSide(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  for (auto _ : state) {
    state.PauseTiming();
    auto vocab = ds::vocab_from_pairs(pairs());
    state.ResumeTiming();
    run_on(static_cast<int>(state.range(0)), [&] { benchmark::DoNotOptimize(runtime::dynamic_vocab_artifacts(*vocab)); });
    state.PauseTiming();
    vocab.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DynamicVocabSide)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DynamicVocabTrieAndAliases(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  for (auto _ : state) {
    runtime::TokenByteViews views;
    views.reserve(pairs().size());
    for (const auto& [id, bytes] : pairs()) views.emplace_back(id, bytes);
    run_on(static_cast<int>(state.range(0)), [&] {
      benchmark::DoNotOptimize(runtime::build_dynamic_mask_vocab_from_views(std::move(views)));
    });
  }
}
BENCHMARK(BM_DynamicVocabTrieAndAliases)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
