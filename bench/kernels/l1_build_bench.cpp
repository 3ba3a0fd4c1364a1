// The L1 builder on demo/json.qvel with cl100k_base: `build_l1` for each of
// the nine character-type partitions and for the whole vocabulary, on a
// pool of 8 threads (and 1 for comparison), with the exact profile
// equivalence and the terminal DWA assembly of the largest partition timed
// apart. Ordered vocabularies are built once before timing, as the
// vocabulary warm-up does.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <fstream>
#include <sstream>

#include "json_vocab_fixture.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_driver.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_signatures.hpp"
#include "compiler/pipeline/import_pipeline.hpp"

namespace {

using namespace quarvel;
namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;
namespace l1 = stage::l1;

std::shared_ptr<const ds::Vocab> load_vocab() {
  if (bench_fixture::pairs().empty()) return nullptr;
  return ds::Vocab::from_pairs(bench_fixture::pairs());
}

// Everything the benchmarks share. It is filled once by `fixture()` and only read afterwards.
struct Fixture {
  std::shared_ptr<const ds::Vocab> vocab;
  stage::VocabPartitionList partitions;
  std::shared_ptr<const automata::lexer::Tokenizer> tokenizer;
  std::uint32_t terminals = 0;
  std::vector<std::uint8_t> relevant;
  std::shared_ptr<const std::vector<std::uint32_t>> dense;
};

// Returns null when the vocabulary is absent, and that outcome is cached like a success. The
// vocabulary is tested first, so the grammar is not compiled in vain.
const Fixture* fixture() {
  static const std::optional<Fixture> f = []() -> std::optional<Fixture> {
    Fixture out;
    out.vocab = load_vocab();
    if (!out.vocab) return std::nullopt;
    const bench_fixture::JsonGrammar& json = bench_fixture::json_grammar();
    out.terminals = json.analysis->num_terminals;
    out.tokenizer = json.tokenizer;
    // Marks every terminal as relevant, so no terminal is left out of the builds.
    out.relevant.assign(out.terminals, 1);
    out.dense = std::make_shared<const std::vector<std::uint32_t>>(
        l1::build_dense_transition_table(out.tokenizer->dfa()));
    out.partitions = stage::partition_vocab_char_type(*out.vocab);
    l1::get_or_build_ordered_vocab(*out.vocab);
    for (const auto& p : out.partitions->partitions) l1::get_or_build_ordered_vocab(*p);
    return out;
  }();
  return f ? &*f : nullptr;
}

// The index serves only as the label, for example "p3". The whole vocabulary is built with index 0
// and so shares the label "p0" with the first partition.
std::optional<stage::MappedArtifact> build(const Fixture& f, const ds::Vocab& vocab, std::size_t index) {
  return l1::build_l1("p" + std::to_string(index), f.tokenizer->dfa(), vocab, f.terminals, f.relevant, f.dense,
                      nullptr, nullptr);
}

// range(0): threads; range(1): partition index, 9 = all nine, 10 = whole vocabulary.
void BM_BuildL1(benchmark::State& state) {
  const Fixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("cl100k_base not found");
  // Work started inside `execute` runs on at most this many threads, the calling one included. The
  // arena is made once, outside the timed loop.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const auto which = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    arena.execute([&] {
      if (which < 9) {
        benchmark::DoNotOptimize(build(*f, *f->partitions->partitions[which], which));
      } else if (which == 9) {
        // The partitions are built one after another, so threads help only within a single build.
        // The fixed bound relies on the character-type scheme giving at least nine partitions.
        for (std::size_t p = 0; p < 9; ++p) benchmark::DoNotOptimize(build(*f, *f->partitions->partitions[p], p));
      } else {
        benchmark::DoNotOptimize(build(*f, *f->vocab, 0));
      }
    });
  }
}
// The product gives eleven runs on 8 threads; the two further lines repeat the all-partitions and
// whole-vocabulary cases on one thread.
BENCHMARK(BM_BuildL1)
    ->ArgsProduct({{8}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}})
    ->Args({1, 9})
    ->Args({1, 10})
    ->Unit(benchmark::kMillisecond);

// The exact equivalence and the assembly of one vocabulary, apart.
struct Parts {
  std::shared_ptr<const l1::OrderedVocab> ordered;
  l1::RawLexerTable table;
  l1::InternedTerminalSignatures signatures;
  // One entry for each lexer state, in state order, so `queries[i]` is i and results can be
  // matched to states by position.
  std::vector<std::uint64_t> queries;
};

// Prepares what the equivalence takes as input, so that neither benchmark times it. The signatures
// are interned from the table's outputs, so the table has to be built first.
Parts parts_of(const Fixture& f, const ds::Vocab& vocab) {
  Parts p;
  p.ordered = l1::get_or_build_ordered_vocab(vocab);
  p.table = l1::equivalence::build_pruned_lexer_table(f.tokenizer->dfa(), f.relevant);
  p.signatures = l1::intern_terminal_signatures(p.table.outputs);
  for (std::uint32_t s = 0; s < f.tokenizer->dfa().state_count(); ++s) p.queries.push_back(s);
  return p;
}

// range(0): 2 = the largest partition, 10 = the whole vocabulary.
const ds::Vocab& bench_vocab(const Fixture& f, std::int64_t which) {
  // Any value other than 10 is used directly as a partition index. The reference points into the
  // fixture, which lasts for the whole process.
  return which == 10 ? *f.vocab : *f.partitions->partitions[static_cast<std::size_t>(which)];
}

void BM_L1ExactEquiv(benchmark::State& state) {
  const Fixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("cl100k_base not found");
  // Made before the loop: only the equivalence itself is measured.
  const Parts p = parts_of(*f, bench_vocab(*f, state.range(0)));
  tbb::task_arena arena(8);
  for (auto _ : state)
    arena.execute([&] {
      benchmark::DoNotOptimize(l1::l1_exact_equiv(*p.ordered, p.queries, p.signatures.ids, p.signatures.signatures,
                                                  p.table, {}, 0.0));
    });
}
BENCHMARK(BM_L1ExactEquiv)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// Runs the equivalence once, turns its representatives into a class map, and then times the
// assembly alone on that map.
void BM_L1Assembly(benchmark::State& state) {
  const Fixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("cl100k_base not found");
  const Parts p = parts_of(*f, bench_vocab(*f, state.range(0)));
  tbb::task_arena arena(8);
  // Must stay alive through the loop, because the reuse case hands out a pointer into its
  // profiles.
  const l1::L1ExactEquivalence eq = arena.execute([&] {
    return l1::l1_exact_equiv(*p.ordered, p.queries, p.signatures.ids, p.signatures.signatures, p.table, {}, 0.0);
  });
  std::vector<std::uint32_t> classes(p.queries.size());
  platform::FlatHashMap<std::uint64_t, std::uint32_t> tsid;
  // Numbers the representatives densely in order of first appearance. The size is read before the
  // insertion, so a new one gets the next free number and a known one keeps its own: {0, 1, 0, 3}
  // gives classes {0, 1, 0, 2} and three classes in all.
  for (std::size_t i = 0; i < p.queries.size(); ++i)
    classes[i] = tsid.try_emplace(eq.representatives[i], static_cast<std::uint32_t>(tsid.size())).first->second;
  const stage::ClassMap base = stage::class_map_from_classes(classes, static_cast<std::uint32_t>(tsid.size()));
  // With 1 the assembly receives the profiles already found by the equivalence; with 0 it gets
  // null and has to do without them. The pair shows what the reuse saves.
  const bool reuse = state.range(1) != 0;
  for (auto _ : state) {
    // A new copy for each iteration, so every assembly starts from the same classes whatever the
    // previous call did to its map. The copy falls within the measured time.
    stage::ClassMap map = base;
    arena.execute([&] {
      benchmark::DoNotOptimize(l1::assemble_l1_terminal_dwa(f->tokenizer->dfa(), *p.ordered, map, f->terminals,
                                                            f->relevant, *f->dense,
                                                            reuse ? &*eq.exact_profiles : nullptr));
    });
  }
}
// Four runs: partition 2 and the whole vocabulary, each without and with the reused profiles.
BENCHMARK(BM_L1Assembly)->ArgsProduct({{2, 10}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
