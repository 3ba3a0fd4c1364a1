/*
 * Turns a lexer, a vocabulary and the relevant terminals into one analysis view by running the
 * constructions in a fixed order and returning the first that finishes. The arguments are gathered
 * once into a `ViewInputs` that the builders read, so seeds and queries are the same list in the
 * same order. Each builder ends in one of two converters, `powerset_view` for powersets or
 * `build_token_bounded_view` for token topologies, and both fill the same `AnalysisView` shape. A
 * capped builder answers with an empty optional when its budget ran out, and the entry point then
 * falls through to the next one.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/analysis_view_choice.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/raw_start_maps.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

using equivalence::MappedPowerset;
using equivalence::TokenAnalysisTopology;
using equivalence::TokenBoundedAnalysisWork;

// Borrows the lexer, the vocabulary and the dense table from the caller, so it must not outlive
// the call that made it.
struct ViewInputs {
  const automata::lexer::DFA& lexer;
  const OrderedVocab& vocab;
  equivalence::ActiveTerminals relevant;
  std::span<const std::uint32_t> dense;
  // Indexed by unsigned byte value: true for a byte that occurs in at least one token.
  std::array<bool, 256> active_bytes{};
  std::vector<std::uint64_t> lexer_states;  // every lexer state, in order: the seeds and the queries
  std::string sizes;                        // " raw_states=... vocab_tokens=..." of the profile lines
};

ViewInputs view_inputs(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                       std::span<const std::uint8_t> relevant, std::span<const std::uint32_t> dense) {
  ViewInputs in{lexer, vocab, relevant, dense, {}, {}, {}};
  // The cast to an unsigned byte matters: where `char` is signed, a byte such as 0xC3 would
  // otherwise index before the array.
  for (const OrderedVocabEntry& e : *vocab.entries)
    for (char c : e.bytes) in.active_bytes[static_cast<std::uint8_t>(c)] = true;
  in.lexer_states.reserve(lexer.state_count());
  // Entry i is state i, so results that come back in query order can be indexed by lexer state
  // directly.
  for (std::uint32_t s = 0; s < lexer.state_count(); ++s) in.lexer_states.push_back(s);
  in.sizes = " raw_states=" + std::to_string(lexer.state_count()) + " vocab_tokens=" + std::to_string(vocab.entries->size());
  return in;
}

AnalysisView powerset_view(MappedPowerset powerset, const ViewInputs& in, L1ViewKind kind) {
  AnalysisView view;
  view.kind = kind;
  // The start map is read from the powerset here, before the densify step below takes the powerset
  // by move; in the other order this would read a moved-from object.
  view.view_state_of_lexer_state = equivalence::map_raw_starts_relevant_powerset_u32(
      *powerset.start_config_by_state, powerset.configuration_count(), in.lexer_states);
  view.table = equivalence::densify_analysis_topology(std::move(powerset));
  return view;
}

std::optional<AnalysisView> probe_powerset(const ViewInputs& in, const L1ViewBudgets& budgets, bool profiling) {
  // Only the number of configurations is capped. The second limit is the largest 64-bit value, so
  // in practice it never ends the probe.
  const equivalence::RelevantPowersetBudget budget{budgets.probe_max_configurations,
                                                   std::numeric_limits<std::uint64_t>::max()};
  equivalence::MappedPowersetResult built =
      equivalence::build_mapped_powerset(in.lexer, in.active_bytes, &in.relevant, nullptr, &budget);
  const std::string cap = " max_states=" + std::to_string(budgets.probe_max_configurations);
  // The result holds the work counters when the cap was reached and the powerset otherwise, so
  // this test decides between giving up and going on.
  if (const auto* work = std::get_if<equivalence::RelevantPowersetWork>(&built)) {
    if (profiling)
      platform::profile_line("l1_relevant_powerset_probe", "outcome=aborted" + in.sizes +
                                                               " states=" + std::to_string(work->configurations) + cap);
    return std::nullopt;
  }
  // Bound as a non-const reference so that the powerset can be moved into the view; its count is
  // printed before that move.
  MappedPowerset& powerset = std::get<MappedPowerset>(built);
  if (profiling)
    platform::profile_line("l1_relevant_powerset_probe", "outcome=selected" + in.sizes + " view_states=" +
                                                             std::to_string(powerset.configuration_count()) + cap);
  return powerset_view(std::move(powerset), in, L1ViewKind::RelevantPowersetProbe);
}

// Shared by the capped and the uncapped build. A null `budget` asks for no limits; with a budget
// the result may be the work counters instead of a topology.
std::variant<TokenAnalysisTopology, TokenBoundedAnalysisWork> token_topology(
    const ViewInputs& in, const automata::lexer::EpsilonClosureTable& closures,
    const equivalence::TokenBoundedAnalysisBudget* budget) {
  // These views point into the vocabulary entries, so no token text is copied.
  std::vector<std::string_view> tokens;
  tokens.reserve(in.vocab.entries->size());
  for (const OrderedVocabEntry& e : *in.vocab.entries) tokens.push_back(e.bytes);
  // Each lexer state seeds its own configuration (its queries must stay
  // apart); ranks are in byte order, so the sorted trie applies.
  const equivalence::TokenAnalysisOptions options{.merge_seeds = false, .root_pass = false, .tokens_sorted = true};
  return equivalence::build_token_analysis_topology(in.lexer, closures, in.dense, in.lexer_states, tokens, options,
                                                    &in.relevant, budget);
}

// The topology as it is: its configurations already hold only states with
// relevant outputs, so no quotient is needed.
AnalysisView build_token_bounded_view(const TokenAnalysisTopology& topology, const ViewInputs& in, L1ViewKind kind) {
  // This is the `AnalysisView` of the equivalence namespace, not the struct returned here; its
  // parts are moved over below.
  equivalence::AnalysisView bounded = equivalence::assemble_analysis_view(
      in.lexer, &in.relevant, *topology.configurations, topology.start_config, topology.transitions,
      *topology.start_config_by_state);
  AnalysisView view;
  view.kind = kind;
  // Reads `bounded` as a whole, so it has to run before the outputs and transitions are moved out
  // of it. One entry is appended per lexer state, in state order.
  for (std::uint64_t v : equivalence::map_raw_starts_bounded(bounded, in.lexer_states))
    view.view_state_of_lexer_state.push_back(static_cast<std::uint32_t>(v));
  view.table.outputs = std::move(bounded.state_outputs);
  view.table.table = std::move(bounded.transitions);
  view.table.start = bounded.initial_state;
  return view;
}

// Runs the token topology under both caps. When the build stops early, the partial counts serve
// only the profile line and the work done is thrown away.
std::optional<AnalysisView> budgeted_token_view(const ViewInputs& in,
                                                const automata::lexer::EpsilonClosureTable& closures,
                                                const L1ViewBudgets& budgets, bool profiling) {
  const equivalence::TokenBoundedAnalysisBudget budget{budgets.token_max_configurations, budgets.token_max_trie_visits};
  auto built = token_topology(in, closures, &budget);
  // Both outcomes print through this one lambda, so the aborted and the complete line carry the
  // same keys.
  const auto line = [&](const char* outcome, std::uint64_t configurations, std::uint64_t visits) {
    if (profiling)
      platform::profile_line("l1_token_bounded_budget", std::string("outcome=") + outcome + in.sizes +
                                                            " configurations=" + std::to_string(configurations) +
                                                            " trie_visits=" + std::to_string(visits));
  };
  if (const auto* work = std::get_if<TokenBoundedAnalysisWork>(&built)) {
    line("aborted", work->configurations, work->trie_visits);
    return std::nullopt;
  }
  const TokenAnalysisTopology& topology = std::get<TokenAnalysisTopology>(built);
  line("complete", topology.configuration_count, topology.trie_visits);
  return build_token_bounded_view(topology, in, L1ViewKind::TokenBoundedBudgeted);
}

// No budget is passed, so work counters cannot be a normal outcome here. Getting them stops the
// compile instead of selecting another construction.
AnalysisView unbounded_token_view(const ViewInputs& in, const automata::lexer::EpsilonClosureTable& closures) {
  auto built = token_topology(in, closures, nullptr);
  if (const auto* work = std::get_if<TokenBoundedAnalysisWork>(&built))
    internal_stop("unbounded token analysis topology build: " + equivalence::debug_text(*work));
  return build_token_bounded_view(std::get<TokenAnalysisTopology>(built), in, L1ViewKind::TokenBounded);
}

}  // namespace

std::string_view l1_view_name(L1ViewKind kind) {
  switch (kind) {
    case L1ViewKind::RelevantPowersetProbe:
      return "relevant_powerset_probe";
    case L1ViewKind::TokenBoundedBudgeted:
      return "token_bounded_budgeted";
    case L1ViewKind::TokenBounded:
      return "token_bounded";
    case L1ViewKind::RelevantPowerset:
      return "relevant_powerset";
  }
  // Reached only for a value outside the enumerators. Without a `default` in the switch, compilers
  // can still warn when a new kind has no case.
  return "relevant_powerset";
}

// With the default budgets, 20000 tokens are not above the token limit, so the product decides:
// 17500 states give 350000000, which stays unbudgeted, while 17501 states give 350020000, which is
// budgeted.
bool l1_view_budgeted(std::uint64_t tokens, std::uint64_t raw_states, const L1ViewBudgets& budgets) {
  if (tokens > budgets.budgeted_above_tokens) return true;
  std::uint64_t product = 0;
  // A product that does not fit 64 bits is larger than any limit, so it counts as budgeted without
  // a comparison.
  if (__builtin_mul_overflow(tokens, raw_states, &product)) return true;
  return product >= budgets.budgeted_from_product;
}

AnalysisView build_l1_analysis_view(const automata::lexer::DFA& lexer, const OrderedVocab& vocab,
                                    std::span<const std::uint8_t> relevant, std::span<const std::uint32_t> dense,
                                    const L1ViewBudgets& budgets, bool profiling) {
  if (lexer.state_count() == 0) internal_stop("L1 analysis view of a lexer without states");
  // The count is widened before the multiplication, because 2^24 states times 256 would wrap to 0
  // in 32 bits.
  if (dense.size() != std::size_t{lexer.state_count()} * 256)
    internal_stop("L1 dense transition table does not match the lexer");
  const ViewInputs in = view_inputs(lexer, vocab, relevant, dense);
  const std::uint64_t tokens = vocab.entries->size();
  if (!l1_view_budgeted(tokens, lexer.state_count(), budgets)) {
    return unbounded_token_view(in, automata::lexer::build_epsilon_closure_table(lexer));
  }
  // Many states with few tokens skip the probe: by the defaults, 5000 tokens and 100000 states are
  // budgeted by their product of 500000000 but lie below the 20000 tokens that the probe needs. An
  // empty result falls through to the next attempt.
  if (tokens >= budgets.probe_from_tokens)
    if (std::optional<AnalysisView> view = probe_powerset(in, budgets, profiling)) return std::move(*view);
  // The epsilon closure table is built only on the paths that use it, so a successful probe never
  // pays for it. The explicit move is needed because `*view` is not moved implicitly on return.
  if (std::optional<AnalysisView> view =
          budgeted_token_view(in, automata::lexer::build_epsilon_closure_table(lexer), budgets, profiling))
    return std::move(*view);
  // The last resort passes no budget and gets a powerset directly, so there is no outcome to test.
  return powerset_view(equivalence::build_relevant_powerset(lexer, in.active_bytes, &in.relevant, nullptr), in,
                       L1ViewKind::RelevantPowerset);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
