// Commit templates and negative-label resolution at compile time:
// - characterization plus template DFAs (the templates task, split table
//   off) for the table of the demo JSON grammar and for a generated Lark
//   grammar of 40 statement kinds over a 12-level expression ladder;
// - resolve_negatives on a synthetic composed automaton of 100k states:
//   layers of states with pushes, their reads, DEFAULT_LABEL reads and
//   epsilon moves, over a small pool of weights.
// The JSON case reads demo/json.qvel from the working directory (or its
// parent) and is skipped when neither holds it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/stages/resolve_negatives/resolve_negatives.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "ds/vocab.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "import/lark/source_formats.hpp"

namespace {

using namespace quarvel;

std::string read_first(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return {};
}

std::shared_ptr<const ds::Vocab> byte_vocab() {
  ds::VocabPairs pairs;
  for (std::uint32_t b = 32; b < 127; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
  return ds::vocab_from_pairs(std::move(pairs));
}

compiler::glr::GLRTable table_of(const std::string& text, const compiler::pipeline::SourceFormat& format) {
  return compiler::pipeline::compile_dynamic_from_source(text, byte_vocab(), compiler::glr::TableConstruction::LegacyRowBisim,
                                                         format.parse, format.transform, {})
      .table;
}

std::string large_lark_grammar() {
  std::string g = "start: stmt*\nstmt: ";
  for (int k = 0; k < 40; ++k) g += (k ? "    | \"kw" : "\"kw") + std::to_string(k) + "\" expr \";\"\n";
  g += "    | \"{\" stmt* \"}\"\n";
  g += "?expr: e0\n";
  for (int level = 0; level < 12; ++level) {
    std::string self = "e" + std::to_string(level), next = level == 11 ? "atom" : "e" + std::to_string(level + 1);
    g += self + ": " + self + " \"@" + std::to_string(level) + "\" " + next + " | " + self + " \"#" +
         std::to_string(level) + "\" " + next + " | " + next + "\n";
  }
  g += "atom: NAME | NUMBER | \"(\" expr \")\" | NAME \"(\" [expr (\",\" expr)*] \")\" | atom \"[\" expr \"]\"\n";
  g += "NAME: /[A-Z]+/\nNUMBER: /[0-9]+/\nWS: /[ \\t\\n]+/\n%ignore WS\n";
  return g;
}

void run_templates(benchmark::State& state, const compiler::glr::GLRTable& table) {
  std::uint64_t dfa_states = 0;
  for (auto _ : state) {
    compiler::stages::TemplatesTaskResult r = compiler::stages::templates_task(table, table.num_terminals);
    dfa_states = r.dfas.sum_dfa_states;
    benchmark::DoNotOptimize(r);
  }
  state.counters["table_states"] = table.num_states;
  state.counters["terminals"] = table.num_terminals;
  state.counters["sum_dfa_states"] = static_cast<double>(dfa_states);
}

void BM_TemplatesJson(benchmark::State& state) {
  static const std::string text = read_first({"demo/json.qvel", "../demo/json.qvel"});
  if (text.empty()) {
    state.SkipWithError("demo/json.qvel not found");
    return;
  }
  static const compiler::glr::GLRTable table = table_of(text, compiler::pipeline::qvel_source_format());
  run_templates(state, table);
}
BENCHMARK(BM_TemplatesJson)->Unit(benchmark::kMillisecond);

void BM_TemplatesLargeLark(benchmark::State& state) {
  static const compiler::glr::GLRTable table = table_of(large_lark_grammar(), import::lark::lark_source_format());
  run_templates(state, table);
}
BENCHMARK(BM_TemplatesLargeLark)->Unit(benchmark::kMillisecond);

// Layers of 1000 states; each state pushes into the next layer, reads a
// value or DEFAULT_LABEL from there into the layer after, and has an
// epsilon move now and then.
automata::Nwa composed_nwa(std::size_t states) {
  std::mt19937 rng(17);
  std::vector<ds::Weight> pool;
  for (std::uint32_t t = 0; t < 8; ++t) {
    ds::WeightBuilder b;
    std::vector<ds::TokenRange> ranges{{t * 10, t * 10 + 40}};
    b.push(t, t + 3, ds::intern_token_set(ds::RangeSet::from_ranges(ranges)));
    pool.push_back(b.finish());
  }
  pool.push_back(ds::full_weight());
  const std::size_t width = 1000;
  automata::Nwa nwa;
  nwa.states.resize(states);
  nwa.starts = {0};
  auto w = [&] { return pool[rng() % pool.size()]; };
  for (std::size_t s = 0; s < states; ++s) {
    std::size_t next = s + width;
    if (next + width >= states) {
      nwa.states[s].final_weight = w();
      continue;
    }
    auto to = [&](std::size_t layer_start) { return static_cast<automata::StateId>(layer_start + rng() % width); };
    std::uint32_t value = static_cast<std::uint32_t>(rng() % 16);
    automata::nwa_add_transition(nwa, static_cast<automata::StateId>(s), value | 0x80000000u, to(next - next % width), w());
    automata::nwa_add_transition(nwa, static_cast<automata::StateId>(s), rng() % 16, to(next - next % width), w());
    if (rng() % 4 == 0)
      automata::nwa_add_transition(nwa, static_cast<automata::StateId>(s), automata::DEFAULT_LABEL,
                                   to(next - next % width + width), w());
    if (rng() % 8 == 0) nwa.states[s].epsilon.push_back({to(next - next % width), w()});
    if (rng() % 10 == 0) nwa.states[s].final_weight = w();
  }
  return nwa;
}

void BM_ResolveNegatives100k(benchmark::State& state) {
  static const automata::Nwa input = composed_nwa(100000);
  for (auto _ : state) {
    state.PauseTiming();
    automata::Nwa nwa = input;
    state.ResumeTiming();
    compiler::stages::resolve_negatives(nwa);
    benchmark::DoNotOptimize(nwa);
  }
  state.counters["states"] = static_cast<double>(input.states.size());
  state.counters["transitions"] = static_cast<double>(automata::nwa_transition_count(input));
}
BENCHMARK(BM_ResolveNegatives100k)->Unit(benchmark::kMillisecond);

}  // namespace
