// The id map stage on demo/json.qvel with cl100k_base: every partition
// built (the thread count of the pool in use) up to the family lists, and
// `build_l2p` over the boundary tokens of the partition with the most of
// them, on one thread. Run with QUARVEL_PROFILE_COMPILE=1 to see the
// per-partition [l1] and [l2p] figures beside the times.
#include <benchmark/benchmark.h>

#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/id_map_stage.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_branch.hpp"
#include "json_vocab_fixture.hpp"

namespace {

using namespace quarvel;
using bench_fixture::json_grammar;
using bench_fixture::pairs;
namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;

// Built from `pairs()` on the first call and kept for the process. The benchmarks test `pairs()`
// for emptiness before they get here.
const std::shared_ptr<const ds::Vocab>& vocab() {
  static const std::shared_ptr<const ds::Vocab> v = ds::vocab_from_pairs(pairs());
  return v;
}

// The tokenizer and the analysis are shared with the fixture, while the disallowed follows are
// copied and the dense transition table is built anew on every call. A caller inside a timed loop
// therefore pays for both.
stage::IdMapStageInputs stage_inputs() {
  const bench_fixture::JsonGrammar& g = json_grammar();
  stage::IdMapStageInputs in;
  in.tokenizer = g.tokenizer;
  in.ignore_terminal = g.ignore_terminal;
  in.grammar = g.analysis;
  in.disallowed_follows = std::make_shared<const stage::DisallowedFollows>(g.disallowed);
  in.lexer_transitions =
      std::make_shared<const std::vector<std::uint32_t>>(stage::l1::build_dense_transition_table(g.tokenizer->dfa()));
  return in;
}

void BM_IdMapStageUpToFamilyLists(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  std::size_t l1 = 0, l2p = 0;
  for (auto _ : state) {
    // Made inside the loop, so the cost of the inputs and the context counts towards the stage
    // time.
    const stage::IdMapStageContext ctx = stage::make_id_map_stage_context(stage_inputs());
    const stage::VocabPartitionList parts = stage::partition_vocab_by_scheme(*vocab(), ctx);
    std::vector<stage::PartitionItem> items = stage::build_partition_items(*parts, ctx);
    const stage::FamilyLists lists = stage::collect_family_lists(items);
    // Only the sizes leave the loop, as the lists end with the iteration. The counters thus show
    // the last iteration and not a sum.
    l1 = lists.l1.size();
    l2p = lists.l2p.size();
  }
  state.counters["l1_artifacts"] = static_cast<double>(l1);
  state.counters["l2p_artifacts"] = static_cast<double>(l2p);
}
BENCHMARK(BM_IdMapStageUpToFamilyLists)->Unit(benchmark::kMillisecond)->Iterations(3);

// The inputs hold plain pointers to the lexer and to the context's follows, so both must outlive
// this object. A token count of 0 means that no partition had a boundary token and the inputs are
// still default.
struct LargestBoundary {
  stage::l2p::L2pBuildInputs inputs;
  std::size_t tokens = 0;
};

// Classifies and routes every partition once, and keeps the build inputs of the one whose split
// has the most boundary tokens.
const LargestBoundary& largest_boundary() {
  static const LargestBoundary largest = [] {
    LargestBoundary best;
    const bench_fixture::JsonGrammar& g = json_grammar();
    const std::uint32_t n = g.analysis->num_terminals;
    // Static because `collapse_inputs` below points into it: an ordinary local would end with the
    // lambda and leave the cached result with a dangling pointer.
    static const stage::IdMapStageContext ctx = stage::make_id_map_stage_context(stage_inputs());
    const stage::VocabPartitionList parts = stage::partition_vocab_by_scheme(*vocab(), ctx);
    for (std::size_t i = 0; i < parts->partitions.size(); ++i) {
      std::vector<std::uint8_t> flags = stage::classify_terminal_paths(
          stage::partition_label(i), *g.tokenizer, *parts->partitions[i], *ctx.follows_without_ignore, n,
          ctx.classification.get());
      // Reduces the class codes to 0 or 1, keeping only code 2: {0, 2, 1, 2} becomes {0, 1, 0, 1}.
      // Both the routing and `active_terminals` below take this reduced form, so it has to come
      // first.
      for (std::uint8_t& c : flags) c = c == 2;
      const stage::L2pVocabSplit split =
          stage::route_l2p_vocab(g.tokenizer->dfa(), *ctx.inputs.lexer_transitions, *parts->partitions[i],
                                 ctx.follows_without_ignore, n, flags, ctx.classification.get());
      // Ties keep the earlier partition: boundary sizes 5, 9, 9 select index 1. A partition
      // without boundary tokens is never selected, as the best count starts at 0.
      if (split.boundary.size() <= best.tokens) continue;
      best.tokens = split.boundary.size();
      stage::l2p::L2pBuildInputs& in = best.inputs;
      in.label = stage::partition_label(i);
      in.lexer = &g.tokenizer->dfa();
      // The build gets only the boundary tokens, not the whole partition.
      in.tokens = stage::l2p::sub_vocab_from_token_ids(*parts->partitions[i], split.boundary);
      in.ignore_terminal = g.ignore_terminal;
      in.grammar.terminal_count = n;
      in.collapse_inputs = &ctx.terminal_follows;
      in.active_terminals = flags;
      in.raw_follows = ctx.follows_without_ignore;
      in.dense_table = ctx.inputs.lexer_transitions;
    }
    return best;
  }();
  return largest;
}

void BM_BuildL2pLargestPartition(benchmark::State& state) {
  if (pairs().empty()) return state.SkipWithError("cl100k_base not found");
  // Fetched before the loop, so the search over the partitions stays out of the measured time.
  const LargestBoundary& p = largest_boundary();
  std::size_t dwa_states = 0;
  for (auto _ : state) {
    const std::optional<stage::MappedArtifact> a = stage::l2p::build_l2p(p.inputs);
    // A build that yields no artifact is reported as zero states.
    dwa_states = a ? a->automaton.dwa.states.size() : 0;
  }
  state.counters["boundary_tokens"] = static_cast<double>(p.tokens);
  state.counters["dwa_states"] = static_cast<double>(dwa_states);
}
BENCHMARK(BM_BuildL2pLargestPartition)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
