// The per-vocabulary warm-up and the token classification kernels on
// demo/json.qvel with cl100k_base, on one thread: the warm-up of a fresh
// vocabulary (ordered view, byte adjacency, nine character-type partitions
// with their own ordered views), the classification byte sets of the JSON
// lexer, and the terminal-path classification of the nine partitions.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "grammar/pipeline/import_pipeline.hpp"

namespace {

using namespace quarvel;
namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;

ds::VocabPairs load_pairs() {
  for (const char* path : {"../shared/vocab/cl100k_base.tsv", "/work/shared/vocab/cl100k_base.tsv"}) {
    std::ifstream in(path);
    if (!in) continue;
    ds::VocabPairs pairs;
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string b;
      for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2) b.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      pairs.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(0, tab))), std::move(b));
    }
    return pairs;
  }
  return {};
}

const ds::VocabPairs& pairs() {
  static const ds::VocabPairs p = load_pairs();
  return p;
}

struct JsonGrammar {
  std::shared_ptr<const compiler::glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const automata::lexer::Tokenizer> tokenizer;
  stage::DisallowedFollows disallowed;
};

const JsonGrammar& json_grammar() {
  static const JsonGrammar g = [] {
    std::stringstream text;
    for (const char* path : {"demo/json.qvel", "../demo/json.qvel"}) {
      std::ifstream in(path);
      if (in) {
        text << in.rdbuf();
        break;
      }
    }
    const grammar::pipeline::SourceFormat qvel = grammar::pipeline::qvel_source_format();
    const grammar::GrammarDef def = compiler::grammar_transforms::grammar_transform(
        grammar::pipeline::lower_factored_named_grammar(text.str(), qvel.parse, qvel.transform, {}));
    JsonGrammar out;
    out.analysis = std::make_shared<const compiler::glr::AnalyzedGrammar>(compiler::glr::analyze_grammar(def));
    out.tokenizer = std::make_shared<const automata::lexer::Tokenizer>(compiler::pipeline::build_tokenizer(def));
    const std::uint32_t n = out.analysis->num_terminals;
    out.disallowed = stage::follow_sets_without_terminal(
        stage::disallowed_follows_from_follow_sets(stage::compute_terminal_follow_sets(*out.analysis), n),
        def.ignore_terminal);
    return out;
  }();
  return g;
}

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
