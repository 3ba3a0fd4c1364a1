// Stepping NFA configurations (epsilon-closed sets of raw lexer states)
// along a token trie: the memoised configuration step, the trie-frontier
// expansion (every node carries the distinct configurations its path
// reaches), the depth-first walks used when the expansion is switched
// off, and the restarting frontier walk over token rests.
//
// Guarantees: each (configuration, byte) step is computed at most once and
// memoised, an empty successor included; new configurations are interned in
// the order the walk meets them, so ids depend only on the inputs. Both walk
// modes reach the same (configuration, trie node) pairs and count the same
// visits when no budget stops them; they number configurations
// differently. Running out of budget is a result (`TokenBoundedAnalysisWork`),
// and what was interned so far stays in the stepper.
//
// Callers: the token analysis topology; the relevant-powerset view (the
// restarting walk).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_trie.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct TokenBoundedAnalysisBudget {
  std::uint64_t max_configurations = 0;
  std::uint64_t max_trie_visits = 0;
};

struct TokenBoundedAnalysisWork {
  std::uint64_t configurations = 0;
  std::uint64_t trie_visits = 0;
  bool operator==(const TokenBoundedAnalysisWork&) const = default;
};
std::string debug_text(const TokenBoundedAnalysisWork& work);

// The working state of one analysis: configurations, the step memo and the
// scratch of the closure unions.
struct ConfigurationStepper {
  ConfigurationStepper(const automata::lexer::DFA& dfa, const automata::lexer::EpsilonClosureTable& closures,
                       std::span<const std::uint32_t> raw_table, std::optional<std::vector<std::uint8_t>> active_mask);

  // Interns and grows the memo to the new configuration count.
  std::uint32_t intern(Configuration configuration);
  // Configuration reached from `c` on `byte`, NO_TARGET for an empty one.
  // `seed_starts` (a start configuration per raw state) lets a single-state
  // configuration reuse the configuration its target was seeded with.
  std::uint32_t step(std::uint32_t c, std::uint8_t byte, std::span<const std::uint32_t> seed_starts);
  std::uint32_t raw_target(std::uint32_t state, std::uint8_t byte) const;
  // The closure of `state`, without inactive states when a mask is set.
  Configuration filtered_closure(std::uint32_t state) const;
  std::size_t configuration_count() const { return interner.size(); }
  bool active(std::uint32_t state) const { return !active_mask || (*active_mask)[state] != 0; }

  const automata::lexer::DFA& dfa;
  const automata::lexer::EpsilonClosureTable& closures;
  std::span<const std::uint32_t> raw_table;  // empty: binary search in the DFA
  std::optional<std::vector<std::uint8_t>> active_mask;
  ConfigurationInterner interner;
  std::vector<std::uint32_t> transitions;
  std::vector<std::uint8_t> computed;
  std::vector<std::uint32_t> stamps;
  std::uint32_t stamp = 0;
  Configuration scratch;
};

using TrieWalkResult = std::variant<std::uint64_t, TokenBoundedAnalysisWork>;

// Visits nodes in index order; `visit_offset` is what earlier walks of the
// same analysis spent of the visit budget. Returns this walk's visits.
TrieWalkResult expand_trie_frontier(ConfigurationStepper& stepper, std::span<const std::uint32_t> starts,
                                    const TokenTrie& trie, std::span<const std::uint32_t> seed_starts,
                                    const TokenBoundedAnalysisBudget* budget, std::uint64_t visit_offset);

// Depth-first over (configuration, node) pairs; `visited` is shared by the
// start configurations of one pass.
struct VisitedPairs {
  absl::flat_hash_set<std::uint64_t, platform::MultiplicativeHash> pairs;  // configuration << 32 | node
};
std::uint64_t walk_token_trie(ConfigurationStepper& stepper, std::uint32_t start, const TokenTrie& trie,
                              std::span<const std::uint32_t> seed_starts, VisitedPairs& visited);
std::optional<TokenBoundedAnalysisWork> walk_token_trie_bounded(ConfigurationStepper& stepper, std::uint32_t start,
                                                                const TokenTrie& trie,
                                                                std::span<const std::uint32_t> seed_starts,
                                                                VisitedPairs& visited,
                                                                const TokenBoundedAnalysisBudget& budget,
                                                                std::uint64_t visit_offset);

// Frontiers of configurations per trie node, parents before children: the
// root's is `seeds`, and `restart` joins that of every node below the root,
// so the rest of every token after every position is walked from it too, as
// lexing walks do after a terminal ends inside a token. A frontier holds a
// configuration once, so the walk costs the trie's size times the distinct
// configurations of a node, never the summed lengths of the suffixes.
// `step(c, byte)` is called for every configuration of a node and every
// edge out of it and gives the configuration reached, or NO_TARGET.
// Returns the frontier visits.
std::uint64_t walk_trie_with_restarts(const TokenTrie& trie, std::span<const std::uint32_t> seeds,
                                      std::uint32_t restart,
                                      absl::FunctionRef<std::uint32_t(std::uint32_t, std::uint8_t)> step);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
