// The exact L2P boundary filter: for each adjacent candidate of a routing,
// whether its bytes can really be split, strictly inside, into the end of an
// active terminal and the beginning of a terminal allowed to follow it.
//
// Boundary rule, for bytes c0 .. c(m-1), m >= 2, and a split k in 1 .. m-1:
// the states R reached from all route starts at once by c0 .. c(k-1) accept
// some active Y; F is the union of allowed(Y) = A minus the disallowed set of
// Y over those Y; the suffix c(k) .. from the lexer start then keeps some
// possible future in F before every byte, never dies, and either reaches a
// state accepting a member of F or ends with a possible future in F.
//
// The batch shares prefixes through a trie and allowed sets through follow
// classes (one per distinct disallowed set); on a lexer without epsilon
// edges a cheap prefilter first drops candidates whose suffixes cannot even
// begin an active terminal. On a lexer with epsilon edges every candidate is
// viable, the prefixes are walked through the exact token analysis view of
// the candidates from the merged route starts, and the suffixes through a
// subset automaton of the lexer built as they go (the view need not hold the
// steps a suffix takes from the lexer start). The scalar reference applies
// the rule one accepted terminal at a time and, under
// QUARVEL_EXACT_L2P_BOUNDARY_STRICT_REFERENCE (presence, read per batch),
// checks every batch.
//
// Callers: the L2P routing; its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_route.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct ExactFilterTimings {
  std::uint64_t viable = 0;
  double prefilter_ms = 0;
  double batch_ms = 0;
};

struct ExactBoundaryInputs {
  const automata::lexer::DFA& lexer;
  std::span<const std::uint32_t> dense_table;  // state * 256 + byte
  const ds::BitSet& active;
  const DisallowedFollows& disallowed;
  const L2pRouteSetup& setup;
  const ClassificationByteSets& byte_sets;
};

// One verdict (0 or 1) per candidate, in candidate order.
std::vector<std::uint8_t> exact_boundary_verdicts(const ExactBoundaryInputs& in,
                                                  std::span<const std::string_view> candidates,
                                                  ExactFilterTimings* timings);

bool scalar_boundary_reference(std::string_view bytes, const automata::lexer::DFA& lexer, const ds::BitSet& active,
                               const DisallowedFollows& disallowed, std::span<const std::uint32_t> starts);

// Stops at the first candidate whose batch verdict differs from the reference.
void check_exact_boundary_batch(std::span<const std::string_view> candidates, std::span<const std::uint8_t> verdicts,
                                const automata::lexer::DFA& lexer, const ds::BitSet& active,
                                const DisallowedFollows& disallowed, std::span<const std::uint32_t> starts);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
