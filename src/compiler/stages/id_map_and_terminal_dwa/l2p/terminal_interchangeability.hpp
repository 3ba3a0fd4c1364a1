// The DWA-level steps of the terminal-interchangeability expansion that the
// L2P driver owns: what it does to the expanded DWA between the raw-follow
// restore and the final minimization.
//
// - `premerge_expanded_dwa`: a partition refinement of the DWA's states on
//   (final weight, labelled moves to classes), weights compared by interned
//   identity; states of one class are merged into the lowest-indexed one.
//   It keeps the accepted (TSID, token, word) triples: two merged states
//   accept the same triples from every point on.
// - `normalize_forward_domain`: restricts every final and transition weight
//   to the (TSID, token) pairs that can arrive at its state from the start,
//   removing what becomes empty. States are never added, removed or
//   renumbered, and the accepted triples do not change. Acyclic DWAs take
//   one pass in topological order, cyclic ones a fixpoint that queues a
//   state again only when its domain grew, so it ends on any input.
//
// Both work in place, keep nothing between calls and recurse on nothing.
//
// Callers: the TI post-DWA expansion of the L2P driver (l2p_driver.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// Removes every EMPTY weight, the order of the others kept.
void retain_nonempty_weights(std::vector<ds::Weight>& weights);

void normalize_forward_domain(automata::Dwa& dwa);

// The number of classes found (the DWA is unchanged when it equals the
// state count, or with fewer than two states).
std::uint64_t premerge_expanded_dwa(automata::Dwa& dwa);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
