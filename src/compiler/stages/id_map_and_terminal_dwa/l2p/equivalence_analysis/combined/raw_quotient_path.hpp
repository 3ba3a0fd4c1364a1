// The raw quotient path of the combined equivalence, for DFA lexers whose
// dense raw table and active terminals the caller hands in: the raw states
// are partitioned by their raw restricted observation, the table is
// quotiented by that partition, and both exact analyses run on one state
// per class. Tokens that are equal under the quotient's byte classes
// (bytes whose quotient columns are equal) are analysed once.
//
// The path is taken for partitions whose tokens are long against the bytes
// they use (the max-length default's test), for tiny ones (at most 16
// tokens and 64 bytes) and, under the labels "p7" and "p8", for small ones
// (at most 48 tokens and 256 bytes); otherwise it declines and the driver
// runs its compat path. Under "p7" and "p8" no vocabulary equivalence runs:
// every token keeps a class of its own. "p8" factors its states by the
// tokens' shared first byte instead: states whose successors on that byte
// lex the tokens' remainders alike share a class, and states without a move
// on it form one more; it declines when the tokens share no first byte or
// one of them is shorter than two bytes.
//
// Settings, read at every call, on unless unset or, trimmed, empty, "0" or
// "false" in any case: QUARVEL_FORCE_ALL_L2P ("p8" takes the quotient
// instead of the first-byte factorization) and
// QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE ("p7" and "p8"
// take the general quotient and dense follow rows; off while the calling
// thread's L2P build suppresses it). Profile lines under
// QUARVEL_PROFILE_L2P_TIMING (presence, at every call):
// raw_restricted_observation, raw_quotient_equivalence_order and
// p8_first_byte_factorization.
//
// Callers: the combined equivalence driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// None: declined. `follows` is the normalized follow map, `follow_ms` the
// time its normalization took. Needs the request's active terminals and a
// raw table of states x 256 entries.
std::optional<CombinedEquivalenceResult> raw_quotient_equivalence(const CombinedEquivalenceRequest& in,
                                                                  const DisallowedFollows& follows,
                                                                  double follow_ms);

struct RawQuotientSwitches {
  bool force_all_l2p = false;
  bool strict_reference = false;
};
RawQuotientSwitches raw_quotient_switches(bool strict_reference_suppressed);

enum class RawQuotientLabel { Other, P7, P8 };
RawQuotientLabel raw_quotient_label(std::string_view label);
// Whether one of the long-token, small and label gates holds.
bool raw_quotient_gates(RawQuotientLabel label, bool long_tokens, std::uint64_t tokens, std::uint64_t total_length);
bool raw_quotient_vocab_first(RawQuotientLabel label, std::uint64_t canonical_tokens, std::uint64_t quotient_states);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
