// The per-vocabulary warm-up and the token classification kernels on
// demo/json.qvel with cl100k_base, on one thread: the warm-up of a fresh
// vocabulary (ordered view, byte adjacency, nine character-type partitions
// with their own ordered views), the classification byte sets of the JSON
// lexer, and the terminal-path classification of the nine partitions.
#include <benchmark/benchmark.h>

#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "json_vocab_fixture.hpp"

namespace {

using namespace quarvel;
using bench_fixture::JsonGrammar;
using bench_fixture::json_grammar;
using bench_fixture::pairs;
namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;

void BM_VocabWarmUp(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  for (auto _ : state) {
    state.PauseTiming();
    auto vocab = ds::vocab_from_pairs(pairs());
    state.ResumeTiming();
    stage::warm_vocab_partition_artifacts(*vocab);
    benchmark::DoNotOptimize(vocab->artifact_count());
    state.PauseTiming();
    vocab.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VocabWarmUp)->Unit(benchmark::kMillisecond);

void BM_ClassifyBytesets(benchmark::State& state) {
  const JsonGrammar& g = json_grammar();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stage::classify_bytesets(g.tokenizer->dfa(), g.analysis->num_terminals));
  }
}
BENCHMARK(BM_ClassifyBytesets)->Unit(benchmark::kMillisecond);

void BM_ClassifyTerminalPathsNinePartitions(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  const JsonGrammar& g = json_grammar();
  auto vocab = ds::vocab_from_pairs(pairs());
  stage::VocabPartitionList parts = stage::partition_vocab_char_type(*vocab);
  stage::ClassificationByteSetsCell cell;
  cell.get_or_init(g.tokenizer->dfa(), g.analysis->num_terminals);
  for (auto _ : state) {
    for (std::size_t i = 0; i < parts->partitions.size(); ++i) {
      benchmark::DoNotOptimize(stage::classify_terminal_paths(stage::partition_label(i), *g.tokenizer,
                                                              *parts->partitions[i], g.disallowed,
                                                              g.analysis->num_terminals, &cell));
    }
  }
}
BENCHMARK(BM_ClassifyTerminalPathsNinePartitions)->Unit(benchmark::kMillisecond);

}  // namespace
