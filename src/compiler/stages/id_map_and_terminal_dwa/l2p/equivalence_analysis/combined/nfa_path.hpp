// The NFA path of the combined equivalence: lexers with epsilon moves have
// no dense table to walk, so both exact analyses run on an analysis view of
// the lexer, a relevant powerset (exact, may blow up) or a bounded view (the
// configurations the partition's tokens reach from the query states).
//
// Road: the tokens, grouped by equal bytes and, from 50,000 distinct ones
// on with active terminals, again under the byte classes of the active
// terminals' own language; a prepass of the state-equivalence passes, on a
// powerset candidate when one was built, else straight on the
// configurations; the analysis view the policy picks; byte classes and
// follow rows on it; the vocabulary-token and exact lexer-state
// equivalences in the order the sizes decide (the vocabulary side on one
// token per common-atom preclass when they exist); the prepass classes
// whose view states the exact equivalence merges become one class.
//
// Settings, read at every call:
// - QUARVEL_L2P_NFA_RELEVANT_POWERSET_VIEW: adaptive (unset, not Unicode,
//   "auto", "adaptive"), powerset (empty, "powerset", "1", "true", "on",
//   "yes"), bounded ("bounded", "0", "false", "off", "no"), trimmed and
//   ASCII lower-cased; anything else stops the compile.
// - QUARVEL_L2P_NFA_RELEVANT_POWERSET_MAX_STATES (default 32768; 0 and
//   unparsable values give it) and _MIN_BOUNDED_PAIRS (default 500000; 0
//   is a value): a powerset is built from that many (token, query state)
//   pairs on and used up to that many states.
// - QUARVEL_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE ("1" or the
//   partition's label, untrimmed): the preclassed vocabulary classes are
//   checked against a scan of every token.
// - Profile lines under QUARVEL_PROFILE_L2P_TIMING, QUARVEL_PROFILE_COMPILE
//   or QUARVEL_PROFILE_COMPILE_SUMMARY (presence): "active_language_byte_dedup",
//   "l2p_nfa_prepass_view", "l2p_nfa_analysis_view", "l2p_vocab_preclass";
//   "epsilon_equivalence_order" under the first alone.
//
// Byte classes handed to the vocabulary side: the byte dedup's map, else the
// lexer table's (a compile-wide slot this path fills from the raw table),
// else the view's own; the first two are split further by the view's own
// columns, since a view keeps only the steps on the tokens' bytes that the
// tokens take, so bytes the lexer treats alike may step apart in it.
//
// Callers: the combined equivalence driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

enum class RelevantPowersetViewPolicy : std::uint8_t { Adaptive, Bounded, Powerset };
const char* policy_name(RelevantPowersetViewPolicy policy);

// Value forms, over a given text (none = unset or not Unicode).
RelevantPowersetViewPolicy relevant_powerset_view_policy(const std::optional<std::string>& value);
std::uint64_t relevant_powerset_max_states(const std::optional<std::string>& value);
std::uint64_t relevant_powerset_min_bounded_pairs(const std::optional<std::string>& value);

// The decisions of the path, as the sizes and settings make them.
bool nfa_byte_dedup_applies(std::uint64_t identity_tokens, bool active_terminals_given);
bool nfa_builds_powerset(RelevantPowersetViewPolicy policy, std::uint64_t pair_estimate, std::uint64_t min_bounded_pairs);
enum class NfaAnalysisView : std::uint8_t { Powerset, BoundedFromPowerset, Bounded };
const char* view_name(NfaAnalysisView view);
// `candidate_states`: the powerset candidate's state count, none without one.
NfaAnalysisView nfa_analysis_view_choice(RelevantPowersetViewPolicy policy, std::optional<std::uint64_t> candidate_states,
                                         std::uint64_t max_states);
bool nfa_vocab_first(std::uint64_t canonical_tokens, std::uint64_t start_states);

CombinedEquivalenceResult nfa_path_equivalence(const CombinedEquivalenceRequest& in, const DisallowedFollows& follows,
                                               double follow_ms);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
