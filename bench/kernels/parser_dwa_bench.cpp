// The parser DWA of demo/json.qvel's L1 family with cl100k_base: the L1
// artifact of the whole vocabulary and the commit templates are built once,
// then `build_parser_dwa` is timed on pools of 1 and 8 threads (the shape
// of the result as counters). BM_ParserDwaStages prints the build's
// "[quarvel/profile][parser_dwa_detail]" line with the time of every stage.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json_vocab_fixture.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "compiler/pipeline/import_pipeline.hpp"

namespace {

using namespace quarvel;
namespace stages = quarvel::compiler::stages;

// Builds the inputs of the parser DWA once and then times only the final construction. fixture()
// compiles the grammar, makes the L1 automaton and the templates, and keeps them in a static that
// both benchmarks read through build(). A null fixture means the vocabulary is absent or no L1
// result was produced, and the benchmarks then skip.
std::shared_ptr<const ds::Vocab> load_vocab() {
  if (bench_fixture::pairs().empty()) return nullptr;
  return ds::Vocab::from_pairs(bench_fixture::pairs());
}

struct Fixture {
  compiler::glr::GLRTable table;
  stages::CommitTemplateDfas templates;
  stages::id_map_and_terminal_dwa::TerminalAutomaton automaton;
};

const Fixture* fixture() {
  static const std::optional<Fixture> f = []() -> std::optional<Fixture> {
    auto vocab = load_vocab();
    if (!vocab) return std::nullopt;
    std::stringstream text;
    // Two relative paths let the benchmark start from the repository root or from a directory just
    // below it; the first that opens wins.
    for (const char* path : {"demo/json.qvel", "../demo/json.qvel"}) {
      std::ifstream in(path);
      if (in) {
        text << in.rdbuf();
        break;
      }
    }
    const auto qvel = compiler::pipeline::qvel_source_format();
    auto artifacts = compiler::pipeline::compile_dynamic_from_source(
        text.str(), vocab, compiler::glr::TableConstruction::LegacyRowBisim, qvel.parse, qvel.transform, {});
    const std::uint32_t terminals = artifacts.table.num_terminals;
    // Marks every terminal as relevant, so L1 covers all of them.
    std::vector<std::uint8_t> relevant(terminals, 1);
    stages::id_map_and_terminal_dwa::l1::get_or_build_ordered_vocab(*vocab);
    auto dense = std::make_shared<const std::vector<std::uint32_t>>(
        stages::id_map_and_terminal_dwa::l1::build_dense_transition_table(artifacts.tokenizer.dfa()));
    auto l1 = stages::id_map_and_terminal_dwa::l1::build_l1("l1", artifacts.tokenizer.dfa(), *vocab, terminals,
                                                             relevant, dense, nullptr, nullptr);
    if (!l1) return std::nullopt;
    // Moves the table out of the artifacts, so from here on only out.table may be used; the
    // terminal count was read earlier for the same reason. The templates start empty and are
    // filled next from the moved table.
    Fixture out{std::move(artifacts.table), {}, std::move(l1->automaton)};
    out.templates = stages::templates_task(out.table, terminals).dfas;
    return out;
  }();
  // Points into the static, so it stays valid for the whole process.
  return f ? &*f : nullptr;
}

stages::parser_dwa::Dwa build(const Fixture& f) {
  return stages::parser_dwa::build_parser_dwa(f.table, f.table.num_terminals, f.automaton, f.templates, true);
}

// range(0): threads.
void BM_ParserDwa(benchmark::State& state) {
  const Fixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("cl100k_base not found");
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  stages::parser_dwa::Dwa dwa;
  // Running the build inside the arena limits its parallel work to the requested thread count. The
  // last DWA is kept for the counters.
  for (auto _ : state) arena.execute([&] { dwa = build(*f); });
  std::uint64_t transitions = 0;
  for (const auto& s : dwa.states) transitions += s.transitions.size();
  state.counters["states"] = static_cast<double>(dwa.states.size());
  state.counters["transitions"] = static_cast<double>(transitions);
  state.counters["terminal_states"] = static_cast<double>(f->automaton.state_count());
}
BENCHMARK(BM_ParserDwa)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ParserDwaStages(benchmark::State& state) {
  const Fixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("cl100k_base not found");
  tbb::task_arena arena(8);
  // Set only after fixture() has returned, so the setup compile is not run with profiling on, and
  // cleared after the loop for later benchmarks.
  setenv("QUARVEL_PROFILE_COMPILE", "1", 1);
  for (auto _ : state) arena.execute([&] { benchmark::DoNotOptimize(build(*f)); });
  unsetenv("QUARVEL_PROFILE_COMPILE");
}
// A single iteration keeps the profile output to one build.
BENCHMARK(BM_ParserDwaStages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
