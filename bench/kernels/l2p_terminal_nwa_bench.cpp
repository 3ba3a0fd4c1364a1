// The L2P kernels on demo/json.qvel with cl100k_base, per character-type
// partition (argument = partition index), on one thread: the vocabulary
// routing with the exact boundary filter (a fresh classification record
// each time, so the route setup is built too), the terminal NWA over the
// partition's boundary tokens (every lexer state its own TSID, an upper
// bound of the equivalence's classes), its post-processing, and the
// determinization and minimization of the post-processed NWA. Counters:
// NWA states and transitions after the build, states after post-processing,
// DWA states before and after minimization.
// BM_StrictReferencesOnce runs every strict reference of these stages once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/determinize_depth2.hpp"
#include "automata/weighted_u32/dwa_helpers.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"
#include "ds/interners.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/nwa_builder.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "json_vocab_fixture.hpp"

namespace {

using namespace quarvel;
using bench_fixture::json_grammar;
using bench_fixture::pairs;
namespace stage = quarvel::compiler::stages::id_map_and_terminal_dwa;
namespace l2p = quarvel::compiler::stages::id_map_and_terminal_dwa::l2p;

// Prepares nine vocabulary slices once and then times the successive L2P stages on them. The
// cached inputs come from partitions(), which classifies and routes each slice. build_nwa() turns
// a slice's boundary tokens into a fresh automaton over the seed states of seeded_nwa(), and
// postprocess() rewrites that automaton in place. Each benchmark recomputes the earlier stages
// outside its timed region, so its figure covers one stage alone. Every benchmark must check that
// partitions() is non-empty before it indexes the list or asks for the grammar.
struct PartitionInputs {
  std::shared_ptr<const ds::Vocab> vocab;
  // Holds 1 where classify_terminal_paths gave class 2 and 0 elsewhere, not the raw class values.
  std::vector<std::uint8_t> flags;
  stage::SharedDisallowedFollows disallowed;
  // Each partition holds its own copy of the same table, whereas the disallowed follows are one
  // object shared through the pointer.
  std::vector<std::uint32_t> dense;
  stage::L2pVocabSplit split;
  // Bytes of the tokens in split.boundary, in the same order. The position in this list, not the
  // vocabulary id, is the token id inside the NWA.
  std::vector<std::string> boundary_bytes;
};

// The list is built on the first call and kept for the whole process, so references into it stay
// valid. An absent vocabulary gives an empty list, which the benchmarks turn into a skip, and the
// grammar is then not loaded here.
const std::vector<PartitionInputs>& partitions() {
  static const std::vector<PartitionInputs> all = [] {
    std::vector<PartitionInputs> out;
    if (pairs().empty()) return out;
    const bench_fixture::JsonGrammar& g = json_grammar();
    const std::uint32_t n = g.analysis->num_terminals;
    auto vocab = ds::vocab_from_pairs(pairs());
    stage::VocabPartitionList parts = stage::partition_vocab_char_type(*vocab);
    auto disallowed = std::make_shared<const stage::DisallowedFollows>(g.disallowed);
    const std::vector<std::uint32_t> dense = stage::l1::build_dense_transition_table(g.tokenizer->dfa());
    // One record serves all partitions: classification and routing of every slice are handed the
    // same cell, so it must outlive the loop.
    stage::ClassificationByteSetsCell cell;
    for (std::size_t i = 0; i < parts->partitions.size(); ++i) {
      PartitionInputs p;
      p.vocab = parts->partitions[i];
      p.flags = stage::classify_terminal_paths(stage::partition_label(i), *g.tokenizer, *p.vocab, g.disallowed, n, &cell);
      // Reduces the classes to a yes/no flag in place: classes 0, 1, 2 become 0, 0, 1. This has to
      // come before the routing and the NWA build, which both take the reduced form.
      for (std::uint8_t& c : p.flags) c = c == 2;
      p.disallowed = disallowed;
      p.dense = dense;
      p.split = stage::route_l2p_vocab_with(g.tokenizer->dfa(), dense, *p.vocab, disallowed, n, p.flags, &cell,
                                            stage::ExactFilterChoice{stage::ExactFilterMode::On, 0});
      // The ids in split.boundary belong to this partition's vocabulary, so the bytes must be
      // looked up there and not in the full one.
      for (std::uint32_t id : p.split.boundary) p.boundary_bytes.push_back(*p.vocab->token_bytes(id));
      out.push_back(std::move(p));
    }
    return out;
  }();
  return all;
}

struct NwaInput {
  l2p::Nwa nwa;
  l2p::TrieFrontier start;
};

// Makes the automaton that the builder extends: state 0 is the accepting end with full weight, and
// state 1 is the only start. token_count must equal the number of entries later put in the prefix
// tree, because both sides number tokens from 0.
NwaInput seeded_nwa(std::size_t token_count) {
  const automata::lexer::DFA& dfa = json_grammar().tokenizer->dfa();
  NwaInput in;
  // Both states must exist before the next lines index state 0 and name state 1 as the start.
  in.nwa.states.resize(2);
  in.nwa.states[0].final_weight = ds::full_weight();
  in.nwa.starts = {1};
  std::vector<std::uint32_t> states(dfa.state_count()), tokens(token_count);
  // Identity maps put every lexer state and every token in a class of its own: with 3 tokens the
  // list is 0, 1, 2. Nothing is merged, so the ids used in the NWA are plain lexer states and
  // plain token positions.
  for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s;
  for (std::uint32_t t = 0; t < tokens.size(); ++t) tokens[t] = t;
  const stage::IdMap id_map{stage::class_map_from_classes(states, dfa.state_count()),
                            stage::class_map_from_classes(tokens, static_cast<std::uint32_t>(token_count))};
  // The 1 is the start state set above. The returned frontier tells build_terminal_nwa where to
  // begin for the root of the prefix tree.
  in.start = l2p::add_tsid_start_states(dfa, in.nwa, 1, id_map);
  return in;
}

// Seeds a new automaton on each call, so repeated calls don't accumulate states. The partition is
// only read.
l2p::Nwa build_nwa(const PartitionInputs& p) {
  const automata::lexer::DFA& dfa = json_grammar().tokenizer->dfa();
  NwaInput in = seeded_nwa(p.boundary_bytes.size());
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  // Tokens are renumbered by position: if the boundary ids were 17 and 42, their entries would be
  // 0 and 1, matching the identity token map of seeded_nwa().
  for (std::uint32_t i = 0; i < p.boundary_bytes.size(); ++i) entries.emplace_back(i, p.boundary_bytes[i]);
  const ds::VocabPrefixTree tree = ds::build_vocab_prefix_tree_from_tokens(std::move(entries));
  // Every lexer group gets the same colour, 0.
  const std::vector<std::uint32_t> colours(dfa.group_count(), 0);
  const l2p::TerminalNwaInputs inputs{dfa, colours, false, json_grammar().ignore_terminal, 0, dfa.state_count(),
                                      p.dense, p.flags};
  l2p::build_terminal_nwa(inputs, in.nwa, tree, in.start);
  // The NWA is a member of a local, which a plain return would copy; the move avoids that copy
  // inside the timed build.
  return std::move(in.nwa);
}

// Changes its argument, so a caller that repeats it must pass a new copy each time. The four
// passes run in sequence on the same automaton, each seeing the result of the one before.
void postprocess(l2p::Nwa& nwa) {
  const bench_fixture::JsonGrammar& g = json_grammar();
  const std::uint32_t n = g.analysis->num_terminals;
  l2p::collapse_single_follow_transitions(nwa, g.follows, n);
  l2p::split_disallowed_follows(nwa, g.disallowed, n, g.ignore_terminal);
  l2p::prune_dead_nwa_states(nwa);
  l2p::canonicalize_terminal_nwa(nwa);
  // The depth is computed only so that its cost is counted with the stage; the value is discarded
  // here and the determinization benchmark asks for it again.
  benchmark::DoNotOptimize(l2p::max_labelled_depth(nwa));
}

void BM_L2pRouteExact(benchmark::State& state) {
  if (partitions().empty()) return state.SkipWithError("cl100k_base not found");
  const PartitionInputs& p = partitions()[state.range(0)];
  const bench_fixture::JsonGrammar& g = json_grammar();
  const std::uint32_t n = g.analysis->num_terminals;
  for (auto _ : state) {
    // Creating the record and filling its byte sets happens with the clock stopped, so only the
    // routing call is measured. Each iteration needs a new record, since a reused one could carry
    // over what an earlier route left in it.
    state.PauseTiming();
    auto cell = std::make_unique<stage::ClassificationByteSetsCell>();
    cell->get_or_init(g.tokenizer->dfa(), n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(stage::route_l2p_vocab_with(g.tokenizer->dfa(), p.dense, *p.vocab, p.disallowed, n,
                                                         p.flags, cell.get(),
                                                         stage::ExactFilterChoice{stage::ExactFilterMode::On, 0}));
  }
  state.counters["tokens"] = static_cast<double>(p.vocab->size());
  state.counters["adjacent"] = static_cast<double>(p.split.adjacent_tokens);
  // The split counts come from the cached setup run, which used the same filter choice, and not
  // from the timed results.
  state.counters["boundary"] = static_cast<double>(p.split.boundary_tokens);
}
// DenseRange includes both ends, so 0 to 8 gives nine runs. The argument indexes the partition
// list without a bounds check, so this range must follow the number of partitions.
BENCHMARK(BM_L2pRouteExact)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

void BM_TerminalNwaBuild(benchmark::State& state) {
  if (partitions().empty()) return state.SkipWithError("cl100k_base not found");
  const PartitionInputs& p = partitions()[state.range(0)];
  l2p::Nwa nwa;
  // The time includes seeding, the prefix tree and the release of the previous result. The last
  // automaton survives the loop to supply the counters.
  for (auto _ : state) nwa = build_nwa(p);
  state.counters["nwa_states"] = static_cast<double>(nwa.states.size());
  state.counters["nwa_transitions"] = static_cast<double>(automata::nwa_transition_count(nwa));
  state.counters["boundary_tokens"] = static_cast<double>(p.boundary_bytes.size());
}
BENCHMARK(BM_TerminalNwaBuild)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

void BM_TerminalNwaPostprocess(benchmark::State& state) {
  if (partitions().empty()) return state.SkipWithError("cl100k_base not found");
  const l2p::Nwa built = build_nwa(partitions()[state.range(0)]);
  l2p::Nwa nwa;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unprocessed automaton, because postprocess() edits it in place and a second
    // pass would measure already reduced input. The copy is kept off the clock.
    nwa = built;
    state.ResumeTiming();
    postprocess(nwa);
  }
  state.counters["states_before"] = static_cast<double>(built.states.size());
  state.counters["states_after"] = static_cast<double>(nwa.states.size());
  state.counters["transitions_after"] = static_cast<double>(automata::nwa_transition_count(nwa));
}
BENCHMARK(BM_TerminalNwaPostprocess)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// The post-processed NWA determinized as the driver does it (depth-2 when no
// path carries more than two labels, else the grouped subset construction)
// and minimized when acyclic.
void BM_TerminalNwaDeterminizeMinimize(benchmark::State& state) {
  if (partitions().empty()) return state.SkipWithError("cl100k_base not found");
  l2p::Nwa nwa = build_nwa(partitions()[state.range(0)]);
  postprocess(nwa);
  const std::optional<std::uint64_t> depth = l2p::max_labelled_depth(nwa);
  // A missing depth selects the grouped construction, as does any depth above 2: depth 2 takes the
  // depth-2 path, depth 3 does not.
  const bool depth2 = depth && *depth <= 2;
  // Created before the loop and held until the function returns, so it spans every iteration and
  // its own setup is not timed.
  ds::ActiveCompileGuard compiling;
  std::size_t determinized = 0, minimized = 0;
  for (auto _ : state) {
    automata::Dwa dwa = depth2 ? automata::weighted_u32::determinize_depth2(nwa)
                               : automata::weighted_u32::determinize_grouped_weight(nwa);
    determinized = dwa.states.size();
    // The emptiness test guards the acyclicity check, and both are part of the measured time. When
    // either fails, the DWA stays as it is and the two state counters come out equal.
    if (!dwa.states.empty() && automata::dwa_is_acyclic(dwa)) {
      dwa = automata::weighted_u32::weighted_dwa_minimize(std::move(dwa), false);
    }
    minimized = dwa.states.size();
  }
  state.counters["nwa_states"] = static_cast<double>(nwa.states.size());
  // Records which determinization was measured, since times from the two paths are not directly
  // comparable.
  state.counters["depth2"] = depth2 ? 1 : 0;
  state.counters["dwa_states"] = static_cast<double>(determinized);
  state.counters["minimized_states"] = static_cast<double>(minimized);
}
BENCHMARK(BM_TerminalNwaDeterminizeMinimize)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// Every strict reference of the classification, the routing and the NWA
// scanners over all nine partitions; a difference stops with its message.
void BM_StrictReferencesOnce(benchmark::State& state) {
  if (partitions().empty()) return state.SkipWithError("cl100k_base not found");
  const bench_fixture::JsonGrammar& g = json_grammar();
  const std::uint32_t n = g.analysis->num_terminals;
  // The variables are set only after partitions() and the grammar have been obtained, so the
  // cached setup is not itself run under them.
  for (const char* name : {"QUARVEL_TERMINAL_PATH_STRICT_REFERENCE", "QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE",
                           "QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE"}) {
    setenv(name, "", 1);
  }
  for (auto _ : state) {
    // A new record per iteration, shared by the nine partitions as in the setup.
    stage::ClassificationByteSetsCell cell;
    for (std::size_t i = 0; i < partitions().size(); ++i) {
      const PartitionInputs& p = partitions()[i];
      benchmark::DoNotOptimize(
          stage::classify_terminal_paths(stage::partition_label(i), *g.tokenizer, *p.vocab, g.disallowed, n, &cell));
      benchmark::DoNotOptimize(stage::route_l2p_vocab_with(g.tokenizer->dfa(), p.dense, *p.vocab, p.disallowed, n,
                                                           p.flags, &cell,
                                                           stage::ExactFilterChoice{stage::ExactFilterMode::On, 0}));
      benchmark::DoNotOptimize(build_nwa(p));
    }
  }
  // The environment belongs to the process, so leaving these set would affect later benchmarks.
  // The list must name the same variables as the one above.
  for (const char* name : {"QUARVEL_TERMINAL_PATH_STRICT_REFERENCE", "QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE",
                           "QUARVEL_L2P_NWA_DFA_SCAN_STRICT_REFERENCE"}) {
    unsetenv(name);
  }
}
BENCHMARK(BM_StrictReferencesOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
