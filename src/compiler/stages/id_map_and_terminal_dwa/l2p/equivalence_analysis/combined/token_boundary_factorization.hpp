// The token-boundary first-byte factorization: the combined equivalence's
// short route for a partition whose caller already holds a raw quotient of
// the lexer states (the prepass; the global token-position quotient for
// "p7" and "p8"). Only the prepass representatives are analysed: the
// tokens are walked over a token-boundary table (for a lexer with epsilon
// edges the token analysis view of the representatives, which also keeps
// the steps a token's rest takes from the start after a terminal ends
// inside it; else the pruned lexer table), representatives that behave alike on every distinct token
// merge their prepass classes, and the tokens are then grouped from the
// representatives that remain.
//
// On a view whose distinct tokens all have two bytes or more and share
// their first byte b, sources are told apart by the states they reach on b
// alone, judged on the token suffixes after b: fewer states on shorter
// tokens.
//
// Guarantees: a state keeps its prepass class or joins others whole; a
// merged class is led by the prepass representative of its first prepass
// class in class order (view) or by the lowest representative (table, whose
// prepass representatives must ascend). Nothing, and no line, when the
// active terminals are missing, the prepass does not cover the lexer or
// has no class, a token is empty, there are no tokens, or a representative
// lies beyond the lexer.
//
// Settings: QUARVEL_PROFILE_L2P_TIMING (presence, read at each call)
// prints the "token_boundary_first_byte_factorization" line on the
// factorized branch; the early stop of the state equivalence as that
// reads it.
//
// Callers: the combined equivalence driver, first in its dispatch.
#pragma once

#include <optional>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// `follows`: the normalized follow map; `follow_ms`: the time already spent
// normalizing it. The prepass is `in.raw_partition`.
std::optional<CombinedEquivalenceResult> token_boundary_first_byte_factorization(const CombinedEquivalenceRequest& in,
                                                                                 const DisallowedFollows& follows,
                                                                                 double follow_ms);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
