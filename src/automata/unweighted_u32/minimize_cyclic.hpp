// Minimization of a `U32Dfa` that may contain cycles, by iterated signature
// refinement (Moore's method) over the states reachable from the start, with
// an explicit sink standing for every missing transition.
//
// Only unreachable states are removed: a reachable state that accepts nothing
// stays (merged with its class), and so do the transitions into it, because a
// missing transition and a transition into a dead state are told apart.
// Result: every state reachable, start 0, the other states numbered by the
// first reachable state (lowest id) of their class; each class copies the
// transitions of its lowest-id member. Hash tables are only probed, so the
// result is a pure function of the input.
//
// Caller: the grammar-expression minimizer, for automata `dfa_is_acyclic`
// rejects.
#pragma once

#include "automata/automaton_model.hpp"

namespace quarvel::automata::unweighted_u32 {

// A DFA without states comes back unchanged; a start out of range gives one
// non-final state without moves.
U32Dfa minimize_cyclic(const U32Dfa& dfa);

}  // namespace quarvel::automata::unweighted_u32
