/*
 * Walks tokens through a lexer from seed states, records the configurations and byte steps met,
 * and can then fold that record by active outputs. The build interns the closure of the start and
 * then the seeds, walks a token trie from the seeds and optionally from the start, and moves the
 * stepper's tables into the topology. The stages share one stepper, so later ones add to the ids
 * and steps of earlier ones. The view builders at the end run an unbudgeted build and hand its
 * topology to quotient_analysis_topology().
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

void sort_unique_token_ids(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// True when each token has at least two bytes and the first bytes agree, so that no token is left
// empty once that byte is stripped: "ab", "ac" qualify, "a", "ab" do not.
bool shares_first_byte(std::span<const std::string_view> tokens) {
  if (tokens.empty()) return false;
  for (std::string_view t : tokens)
    if (t.size() < 2 || t[0] != tokens[0][0]) return false;
  return true;
}

// Interns the seeds; returns the seed start map.
std::vector<std::uint32_t> intern_seeds(ConfigurationStepper& stepper, std::span<const std::uint64_t> seeds,
                                        bool merge) {
  const std::uint32_t n = stepper.dfa.state_count();
  std::vector<std::uint32_t> start_by_state(n, NO_TARGET);
  // The seeds are all checked before the first closure, because below they are narrowed to 32 bits
  // and used as indexes into start_by_state.
  for (std::uint64_t s : seeds)
    if (s >= n) internal_stop("invalid raw NFA analysis seed");
  if (merge) {
    Configuration all;
    for (std::uint64_t s : seeds) {
      Configuration c = stepper.filtered_closure(static_cast<std::uint32_t>(s));
      all.insert(all.end(), c.begin(), c.end());
    }
    // Closures of different seeds can overlap, and their joined order depends on the seed order;
    // sorting and deduplicating leaves one list for one set of states.
    sort_unique_token_ids(all);
    const std::uint32_t id = stepper.intern(std::move(all));
    for (std::uint64_t s : seeds) start_by_state[s] = id;
    return start_by_state;
  }
  for (std::uint64_t s : seeds)
    start_by_state[s] = stepper.intern(stepper.filtered_closure(static_cast<std::uint32_t>(s)));
  return start_by_state;
}

std::optional<TokenBoundedAnalysisWork> over_configurations(const ConfigurationStepper& stepper,
                                                            const TokenBoundedAnalysisBudget* budget) {
  // The limit itself is allowed: with a maximum of 10, a count of 10 goes on and 11 stops. Both
  // calls come before the trie walks, hence the second count of 0.
  if (budget && stepper.configuration_count() > budget->max_configurations)
    return TokenBoundedAnalysisWork{stepper.configuration_count(), 0};
  return std::nullopt;
}

// Outcome of the walks: when stopped is set, visits is 0 and the caller returns the stopped work
// instead.
struct Explored {
  std::uint64_t visits = 0;
  std::optional<TokenBoundedAnalysisWork> stopped;
};

Explored explore_frontier(ConfigurationStepper& stepper, std::span<const std::uint32_t> starts,
                          const TokenTrie& main_trie, const TokenTrie* root_trie,
                          std::span<const std::uint32_t> seed_starts, const TokenBoundedAnalysisBudget* budget) {
  Explored out;
  TrieWalkResult first = expand_trie_frontier(stepper, starts, main_trie, seed_starts, budget, 0);
  if (auto* work = std::get_if<TokenBoundedAnalysisWork>(&first)) return {0, *work};
  out.visits = std::get<std::uint64_t>(first);
  if (root_trie) {
    const std::uint32_t root = 0;
    // The visits of the main pass go in as the starting count, so that one budget can span both
    // passes. Seed starts are left out, since this walk sets out from configuration 0.
    TrieWalkResult second = expand_trie_frontier(stepper, {&root, 1}, *root_trie, {}, budget, out.visits);
    if (auto* work = std::get_if<TokenBoundedAnalysisWork>(&second)) return {0, *work};
    out.visits += std::get<std::uint64_t>(second);
  }
  return out;
}

Explored explore_depth_first(ConfigurationStepper& stepper, std::span<const std::uint32_t> starts,
                             const TokenTrie& main_trie, const TokenTrie* root_trie,
                             std::span<const std::uint32_t> seed_starts, const TokenBoundedAnalysisBudget* budget) {
  Explored out;
  // One set of pairs serves the starts together, so its size is the total for the main trie, and
  // the bounded calls get 0 as prior visits.
  VisitedPairs main_pairs;
  for (std::uint32_t c : starts) {
    if (!budget) {
      walk_token_trie(stepper, c, main_trie, seed_starts, main_pairs);
      continue;
    }
    if (auto work = walk_token_trie_bounded(stepper, c, main_trie, seed_starts, main_pairs, *budget, 0))
      return {0, *work};
  }
  out.visits = main_pairs.pairs.size();
  if (root_trie) {
    // A fresh set, because pairs recorded for the main trie say nothing about this one. After 40
    // main pairs, the bounded walk is handed 40 as prior visits.
    VisitedPairs root_pairs;
    if (!budget) {
      walk_token_trie(stepper, 0, *root_trie, {}, root_pairs);
    } else if (auto work = walk_token_trie_bounded(stepper, 0, *root_trie, {}, root_pairs, *budget, out.visits)) {
      return {0, *work};
    }
    out.visits += root_pairs.pairs.size();
  }
  return out;
}

[[noreturn]] void unbounded_stopped(const TokenBoundedAnalysisWork& work) {
  internal_stop("unbounded token analysis topology build: " + debug_text(work));
}

}  // namespace

TokenAnalysisResult build_token_analysis_topology(const automata::lexer::DFA& dfa,
                                                  const automata::lexer::EpsilonClosureTable& closures,
                                                  std::span<const std::uint32_t> raw_table,
                                                  std::span<const std::uint64_t> seeds,
                                                  std::span<const std::string_view> tokens,
                                                  const TokenAnalysisOptions& options,
                                                  const ActiveTerminals* active_terminals,
                                                  const TokenBoundedAnalysisBudget* budget) {
  const bool depth_first = platform::setting_present_fresh("QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION");
  const std::uint32_t n = dfa.state_count();
  if (n == 0) internal_stop("token analysis topology of a lexer without states");
  std::optional<std::vector<std::uint8_t>> mask;
  if (active_terminals) mask = mark_states_with_active_outputs(dfa, *active_terminals, 0, n);
  ConfigurationStepper stepper(dfa, closures, raw_table, std::move(mask));
  // Must be the first configuration interned: the root pass, the rest pass and start_config refer
  // to it by the fixed id 0.
  stepper.intern(stepper.filtered_closure(0));
  std::vector<std::uint32_t> start_by_state = intern_seeds(stepper, seeds, options.merge_seeds);
  if (auto work = over_configurations(stepper, budget)) return *work;

  // Tokens "ab" and "ac" become "b" and "c", and the shared "a" is stepped once from each start
  // before the trie walk.
  const bool factor_first_byte = shares_first_byte(tokens);
  std::vector<std::string_view> suffixes;
  if (factor_first_byte) suffixes = strip_first_bytes(tokens);
  const std::span<const std::string_view> main_tokens = factor_first_byte ? std::span(suffixes) : tokens;
  // Dropping a first byte that the tokens share keeps their order, so tokens_sorted still holds
  // for the suffixes.
  const TokenTrie main_trie =
      options.tokens_sorted ? build_sorted_token_trie(main_tokens) : build_token_trie(main_tokens);
  std::optional<TokenTrie> root_trie;
  // The whole tokens go in, since the root pass begins at configuration 0 and has not taken the
  // shared first byte.
  if (options.root_pass) root_trie = build_token_trie(tokens);

  std::vector<std::uint32_t> starts;
  for (std::uint64_t s : seeds) starts.push_back(start_by_state[s]);
  sort_unique_token_ids(starts);
  // Seeds merged into one configuration cannot stand for a single raw
  // target, so the shortcut is off then.
  const std::span<const std::uint32_t> seed_starts =
      options.merge_seeds ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(start_by_state);
  if (factor_first_byte) {
    const auto first = static_cast<std::uint8_t>(tokens[0][0]);
    std::vector<std::uint32_t> stepped;
    for (std::uint32_t c : starts) {
      const std::uint32_t d = stepper.step(c, first, seed_starts);
      // Starts that die on the first byte drop out, and others may meet in one configuration, so
      // the list is deduplicated again. The steps can also intern new configurations, which is why
      // the limit is tested once more.
      if (d != NO_TARGET) stepped.push_back(d);
    }
    sort_unique_token_ids(stepped);
    starts = std::move(stepped);
    if (auto work = over_configurations(stepper, budget)) return *work;
  }

  const TokenTrie* root = root_trie ? &*root_trie : nullptr;
  const Explored explored = depth_first ? explore_depth_first(stepper, starts, main_trie, root, seed_starts, budget)
                                        : explore_frontier(stepper, starts, main_trie, root, seed_starts, budget);
  if (explored.stopped) return *explored.stopped;
  // The rests are walked from configuration 0, the start's closure.
  const std::uint32_t start_config[] = {0};
  const auto step_plain = [&](std::uint32_t c, std::uint8_t byte) { return stepper.step(c, byte, {}); };
  // Skipped without a root trie or with a budget. It has to finish before the counts are read and
  // the tables are moved, because its steps go through the same stepper.
  const std::uint64_t rest_visits =
      options.rest_pass && root && !budget ? walk_trie_with_restarts(*root, start_config, 0, step_plain) : 0;

  TokenAnalysisTopology topology;
  topology.configuration_count = stepper.configuration_count();
  topology.trie_visits = explored.visits + rest_visits;
  // Gives each configuration a full row, so that c * 256 + b is in range even for one never
  // stepped from. Three configurations need 768 entries, and byte 97 of configuration 2 sits at
  // 609.
  stepper.transitions.resize(stepper.configuration_count() * 256, NO_TARGET);
  topology.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(stepper.transitions));
  topology.configurations = std::make_shared<const std::vector<Configuration>>(stepper.interner.take_configurations());
  // Moved after the walks, which are given this vector through seed_starts.
  topology.start_config_by_state = std::make_shared<const std::vector<std::uint32_t>>(std::move(start_by_state));
  topology.start_config = 0;
  return topology;
}

AnalysisView quotient_analysis_topology(const TokenAnalysisTopology& topology, const automata::lexer::DFA& dfa,
                                        const ActiveTerminals* active_terminals) {
  const std::vector<Configuration>& configurations = *topology.configurations;
  if (!active_terminals)
    return assemble_analysis_view(dfa, nullptr, configurations, topology.start_config, topology.transitions,
                                  *topology.start_config_by_state);
  const std::vector<std::uint8_t> live = mark_states_with_active_outputs(dfa, *active_terminals, 0, dfa.state_count());
  ConfigurationInterner classes;
  std::vector<std::uint32_t> class_of(configurations.size());
  // With just state 1 live, {1, 4} and {1, 7} both project to {1} and fall into one class. The map
  // must be complete before the table is rewritten, since a step can lead to a configuration with
  // a higher index.
  for (std::size_t c = 0; c < configurations.size(); ++c)
    class_of[c] = classes.intern(states_in_mask(configurations[c], live));
  const std::vector<Configuration>& projections = classes.configurations();
  const std::vector<std::uint32_t>& table = *topology.transitions;
  std::vector<std::uint32_t> quotient(projections.size() * 256, NO_TARGET);
  for (std::size_t c = 0; c < configurations.size(); ++c) {
    const std::uint32_t o = class_of[c];
    if (projections[o].empty()) continue;
    // The row of a class combines the steps of its configurations: a byte that one never took can
    // be filled in by another, and if several supply it, the last one stands.
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t t = table[c * 256 + b];
      if (t == NO_TARGET) continue;
      const std::uint32_t u = class_of[t];
      if (!projections[u].empty()) quotient[std::size_t{o} * 256 + b] = u;
    }
  }
  // The start ids still refer to the topology's configurations, so they are translated into class
  // ids to match the projections.
  return assemble_analysis_view(dfa, active_terminals, projections, class_of[topology.start_config],
                                std::make_shared<const std::vector<std::uint32_t>>(std::move(quotient)),
                                remap_ids_keeping_none(*topology.start_config_by_state, class_of));
}

namespace {

AnalysisView unbounded_view(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures,
                            std::span<const std::uint64_t> seeds, std::span<const std::string_view> tokens,
                            const ActiveTerminals* active_terminals, const TokenAnalysisOptions& options) {
  // The terminals are withheld from the build, so its configurations keep their full state sets
  // and the mask acts in the quotient alone. The null budget is also what lets rest_pass take
  // effect.
  TokenAnalysisResult built = build_token_analysis_topology(dfa, closures, {}, seeds, tokens, options, nullptr, nullptr);
  if (auto* work = std::get_if<TokenBoundedAnalysisWork>(&built)) unbounded_stopped(*work);
  return quotient_analysis_topology(std::get<TokenAnalysisTopology>(built), dfa, active_terminals);
}

}  // namespace

AnalysisView build_unbounded_token_analysis_view(const automata::lexer::DFA& dfa,
                                                 const automata::lexer::EpsilonClosureTable& closures,
                                                 std::span<const std::uint64_t> seeds,
                                                 std::span<const std::string_view> tokens,
                                                 const ActiveTerminals* active_terminals, bool merge_seeds,
                                                 bool walk_rests) {
  // walk_rests can work here because root_pass is on; tokens_sorted is off, so no token order is
  // assumed.
  return unbounded_view(dfa, closures, seeds, tokens, active_terminals,
                        {.merge_seeds = merge_seeds, .root_pass = true, .tokens_sorted = false, .rest_pass = walk_rests});
}

AnalysisView build_exact_token_analysis_view(const automata::lexer::DFA& dfa,
                                             const automata::lexer::EpsilonClosureTable& closures,
                                             std::span<const std::uint64_t> seeds,
                                             std::span<const std::string_view> tokens,
                                             const ActiveTerminals* active_terminals) {
  return unbounded_view(dfa, closures, seeds, tokens, active_terminals,
                        {.merge_seeds = true, .root_pass = false, .tokens_sorted = false});
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
