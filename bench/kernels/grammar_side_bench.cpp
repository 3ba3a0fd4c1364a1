// The grammar side of a JSON Schema compile, over every public bench schema
// (shared/bench/schemas-public.jsonl), one iteration compiling them all:
// the import to a grammar, the grammar transforms, the analysis and the
// LALR table. Counters give each stage's milliseconds summed over the
// schemas and percentiles of the four together per schema; refused schemas
// count apart. The lexer and the token programs
// are left out: they have benchmarks of their own. Skipped when the shared
// folder is not found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/json_schema/import.hpp"
#include "import/json_schema/mod.hpp"
#include "platform/errors.hpp"
#include "support/shared_vocab.hpp"

namespace {

using namespace quarvel;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t CL100K_END_OF_TEXT = 100257;

const std::vector<std::string>& schema_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const auto dir = test_support::shared_dir();
    if (!dir) return out;
    std::ifstream in(*dir / "bench" / "schemas-public.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::ordered_json::parse(line).at("schema").dump());
    return out;
  }();
  return texts;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_JsonSchemaGrammarSide(benchmark::State& state) {
  const std::vector<std::string>& texts = schema_texts();
  if (texts.empty()) {
    state.SkipWithError("shared bench schemas not found");
    return;
  }
  const std::uint32_t end_ids[] = {CL100K_END_OF_TEXT};
  const auto parse = [](std::string_view text) { return import::json_schema::parse_json_schema_source(text); };
  const auto transform = [](grammar::NamedGrammar& g) { import::json_schema::lower_exact_subtractions(g); };
  double import_ms = 0, transform_ms = 0, analysis_ms = 0, table_ms = 0;
  std::size_t refused = 0;
  std::vector<double> per_schema;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      const double before = import_ms + transform_ms + analysis_ms + table_ms;
      try {
        Clock::time_point t = Clock::now();
        grammar::GrammarDef def = compiler::pipeline::lower_factored_named_grammar(text, parse, transform, end_ids);
        import_ms += ms_since(t);
        t = Clock::now();
        grammar::GrammarDef transformed = compiler::grammar_transforms::grammar_transform(std::move(def));
        transform_ms += ms_since(t);
        t = Clock::now();
        const compiler::glr::AnalyzedGrammar analyzed = compiler::glr::analyze_grammar(transformed);
        analysis_ms += ms_since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(compiler::glr::glr_table(analyzed, 1).num_states);
        table_ms += ms_since(t);
        per_schema.push_back(import_ms + transform_ms + analysis_ms + table_ms - before);
      } catch (const ConstraintError&) {
        ++refused;
      }
    }
  }
  const auto per_iteration = [&](double ms) { return benchmark::Counter(ms, benchmark::Counter::kAvgIterations); };
  state.counters["import_ms"] = per_iteration(import_ms);
  state.counters["transform_ms"] = per_iteration(transform_ms);
  state.counters["analysis_ms"] = per_iteration(analysis_ms);
  state.counters["table_ms"] = per_iteration(table_ms);
  std::sort(per_schema.begin(), per_schema.end());
  const auto percentile = [&](double p) {
    return per_schema.empty() ? 0.0 : per_schema[static_cast<std::size_t>(p * static_cast<double>(per_schema.size() - 1))];
  };
  state.counters["schema_p50_ms"] = percentile(0.5);
  state.counters["schema_p90_ms"] = percentile(0.9);
  state.counters["schema_p99_ms"] = percentile(0.99);
  state.counters["refused"] = per_iteration(static_cast<double>(refused));
}
BENCHMARK(BM_JsonSchemaGrammarSide)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
