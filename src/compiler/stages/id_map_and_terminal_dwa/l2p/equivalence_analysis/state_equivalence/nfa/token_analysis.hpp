// The token analysis topology: the part of a lexer (read as an NFA over
// bytes) that vocabulary tokens exercise. From seed states the token trie is
// walked through the lexer; every configuration reached and every
// (configuration, byte) step taken is recorded, nothing else is computed.
// The unbounded and exact token analysis views quotient such a topology by
// the active terminals.
//
// Guarantees: configuration 0 is the (filtered) closure of the lexer start;
// seeds follow in seed order; `start_config_by_state` holds a configuration
// for every seed and NO_TARGET elsewhere; `transitions` holds NO_TARGET for
// steps never taken. A view accepts exactly what stepping the lexer accepts
// along every token prefix from a seed, with the same outputs. Budgets make
// the build return its work counts instead of a topology.
// `QUARVEL_DISABLE_TRIE_FRONTIER_EXPANSION` (presence, read at every call)
// selects the depth-first walks.
//
// Callers: the L1 build (budgeted and unbounded topologies), the L2P
// routing's exact boundary filter and the exact terminal-path reference (both
// the exact view: their walks start from the merged seeds only).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/trie_frontier.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using SharedConfigurations = std::shared_ptr<const std::vector<Configuration>>;

struct TokenAnalysisTopology {
  SharedConfigurations configurations;
  SharedTable transitions;
  std::shared_ptr<const std::vector<std::uint32_t>> start_config_by_state;
  std::uint32_t start_config = 0;
  std::uint64_t configuration_count = 0;
  std::uint64_t trie_visits = 0;
};

struct TokenAnalysisOptions {
  bool merge_seeds = false;
  bool root_pass = false;
  bool tokens_sorted = false;
  // With the root pass: also the rest of every token from the start, at
  // every position (unbudgeted builds only).
  bool rest_pass = false;
};

using TokenAnalysisResult = std::variant<TokenAnalysisTopology, TokenBoundedAnalysisWork>;

// `raw_table`: empty, or a dense raw table (state * 256 + byte).
// `active_terminals`: configurations keep only states with active outputs.
TokenAnalysisResult build_token_analysis_topology(const automata::lexer::DFA& dfa,
                                                  const automata::lexer::EpsilonClosureTable& closures,
                                                  std::span<const std::uint32_t> raw_table,
                                                  std::span<const std::uint64_t> seeds,
                                                  std::span<const std::string_view> tokens,
                                                  const TokenAnalysisOptions& options,
                                                  const ActiveTerminals* active_terminals,
                                                  const TokenBoundedAnalysisBudget* budget);

// Without a mask the view is the topology itself (sharing its table); with
// one, configurations with equal active members merge and dead ones keep an
// empty row that nothing enters.
AnalysisView quotient_analysis_topology(const TokenAnalysisTopology& topology, const automata::lexer::DFA& dfa,
                                        const ActiveTerminals* active_terminals);

// Root pass on, seeds merged or not. `walk_rests`: the view also keeps the
// steps the rest of a token takes from the start after a terminal ends
// inside it, as walks that restart there (the equivalences) need.
AnalysisView build_unbounded_token_analysis_view(const automata::lexer::DFA& dfa,
                                                 const automata::lexer::EpsilonClosureTable& closures,
                                                 std::span<const std::uint64_t> seeds,
                                                 std::span<const std::string_view> tokens,
                                                 const ActiveTerminals* active_terminals, bool merge_seeds,
                                                 bool walk_rests = false);
// Seeds merged, no root pass.
AnalysisView build_exact_token_analysis_view(const automata::lexer::DFA& dfa,
                                             const automata::lexer::EpsilonClosureTable& closures,
                                             std::span<const std::uint64_t> seeds,
                                             std::span<const std::string_view> tokens,
                                             const ActiveTerminals* active_terminals);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
