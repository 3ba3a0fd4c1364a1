// The combined L2P equivalence of one vocabulary partition: which lexer
// states behave alike for every token of the partition (one TSID each class)
// and which tokens behave alike from every such state (one internal token
// each class).
//
// Dispatch: a caller's raw-state partition first tries the token-boundary
// first-byte factorization (token_boundary_factorization.hpp) on its
// representatives. Otherwise a lexer with epsilon moves takes the NFA path
// (nfa_path.hpp): both analyses on an analysis view of the lexer. A DFA
// lexer whose dense raw
// table and active terminals are given tries the raw quotient path
// (raw_quotient_path.hpp): the raw states partitioned by their raw
// restricted observation, both exact analyses on the quotient. When it
// declines, the compat path runs: the lexer table (pruned to the active
// terminals), canonical tokens (equal under the table's byte classes), a
// prepass partition, its certified quotient when it is a congruence, then
// the exact state equivalence and the vocabulary-token equivalence in the
// order the sizes decide.
//
// Guarantees: classes depend on neither the thread count nor which partition
// filled the compile-wide analysis slot; tokens with equal bytes always
// share a class; `token_partition` numbers its classes by their least token
// id; every lexer state is in a class unless a start partition leaves it out.
//
// Settings: QUARVEL_PROFILE_L2P_TIMING (presence, at each call) prints the
// "combined_equivalence_order" line and those of the raw quotient path; the
// switches of that path (raw_quotient_path.hpp); the pass lists of
// QUARVEL_L2P_STATE_EQUIV_PASSES / QUARVEL_STATE_EQUIV_PASSES (at each call)
// and QUARVEL_SKIP_MAX_LENGTH_PARTITIONS (once).
//
// Callers: the L2P build, through its seam (l2p_seams.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/pipeline/global_max_length.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/fast/fast_state_equiv.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/raw_restricted_observation.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct L2pEquivalenceStats {
  std::uint64_t initial_states_considered = 0;
  bool max_length_skipped = false;
  std::uint64_t max_token_len = 0;
  std::uint64_t token_len_gt_4 = 0, token_len_gt_8 = 0, token_len_gt_16 = 0, token_len_gt_32 = 0,
                token_len_gt_64 = 0;
  double raw_analysis_base_init_ms = 0, analysis_view_build_ms = 0, active_mask_filter_ms = 0,
         effective_follows_normalize_ms = 0, prepare_inputs_ms = 0, byte_class_setup_ms = 0,
         vocab_analysis_dfa_build_ms = 0, token_dedup_ms = 0, restricted_observation_state_equiv_ms = 0,
         max_length_state_equiv_ms = 0, vocab_equiv_ms = 0, exact_state_equiv_ms = 0, id_map_finalize_ms = 0;
  std::uint64_t max_length_reps = 0, exact_reps = 0;
  bool exact_rep_confirmation_used = false;
  std::uint64_t restricted_observation_reps = 0;
};

struct CombinedEquivalenceResult {
  StatePartition state_partition;
  StatePartition token_partition;
  L2pEquivalenceStats stats;
};

struct CombinedEquivalenceRequest {
  std::string_view partition_label;
  const automata::lexer::DFA& lexer;
  const ds::Vocab& vocab;
  const DisallowedFollows& follow_map;
  // The lexer's tokenizer when the compile has one (its terminal expressions
  // and epsilon closures serve lexers with epsilon moves).
  const automata::lexer::Tokenizer* tokenizer = nullptr;
  std::optional<std::uint32_t> ignored_terminal = std::nullopt;
  bool follows_normalized = false;
  const DisallowedFollowRows* shared_rows = nullptr;
  std::optional<std::span<const std::uint8_t>> active_terminals = std::nullopt;
  // Compile-wide, filled once by the first partition that needs it with an
  // `AnalysisDfaColumns` of its lexer table. SEAM(vocab analysis DFA): it
  // holds the table's byte classes and compact columns until the vocabulary
  // analysis DFA exists; the companion is carried for it, unread.
  LazySlot* shared_analysis_dfa = nullptr;
  LazySlot* vocab_equiv_companion = nullptr;
  double carried_ms = 0;
  SharedTable raw_table = nullptr;  // counts only with n * 256 entries
  // The lexer table's byte classes, filled from `raw_table` by the epsilon-lexer
  // path (the only reader) when the first partition asks.
  LazySlot* byte_class_hint = nullptr;
  const StatePartition* start_partition = nullptr;
  // When given, `start_partition` is the restricted-observation fixpoint
  // over this topology (terminal interchangeability's seed).
  const SettledRestrictedObservation* settled_start = nullptr;
  const StatePartition* raw_partition = nullptr;
  // Observation labels terminal interchangeability computed for this lexer.
  const ReusedObservations* reused_observations = nullptr;
  // The calling thread's L2P build holds a suppression of the terminal
  // interchangeability strict reference (its baseline build).
  bool ti_strict_reference_suppressed = false;
  // Off: every DFA lexer takes the identity fallback too (a reference for
  // comparisons; compiles keep the default).
  bool compat_path = true;
};

CombinedEquivalenceResult run_combined_equivalence(const CombinedEquivalenceRequest& in);

// Token statistics of a list of byte strings.
struct TokenStatistics {
  std::array<bool, 256> active_bytes{};
  std::uint64_t active_byte_count = 0;
  std::uint64_t max_length = 0;
  std::uint64_t total_length = 0;
};
TokenStatistics token_statistics(std::span<const std::string_view> tokens);
bool include_max_length_pass(std::string_view label, std::uint64_t query_states, std::uint64_t lexer_states,
                             const TokenStatistics& stats);
bool combined_vocab_first(std::uint64_t canonical_tokens, std::uint64_t exact_queries);

// The L2P pass list: one restricted observation, then the configured
// max-length passes.
pipeline::StateEquivPassList l2p_state_equiv_pass_list(bool include_max_length);

StatePartition partition_from_member_sets(const std::vector<std::vector<std::uint64_t>>& classes,
                                          std::span<const std::uint32_t> ids, std::uint32_t max_id);
StatePartition singleton_partition(std::span<const std::uint32_t> ids, std::uint32_t max_id);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
