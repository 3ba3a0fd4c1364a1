// Subset construction of an acyclic `U32Nfa` into an equivalent `U32Dfa`.
//
// `DEFAULT_LABEL` is an ordinary label here: callers that give it the meaning
// of "any other label" expand it first (`redeterminize_dfa`). The result is a
// pure function of the input, numbering included: DFA states are numbered in
// breadth-first discovery order from the start subset (0), the subsets a state
// reaches numbered in ascending signed label order. Hash tables are only
// probed, never iterated. Determinization does not trim.
//
// Callers: the commit-template builders, the grammar-expression minimizer,
// `redeterminize_dfa`.
#pragma once

#include "automata/automaton_model.hpp"

namespace quarvel::automata::unweighted_u32 {

// A cyclic input (over labelled and epsilon moves together) stops with
// "determinize: input NFA is cyclic"; a start or target naming a missing state
// stops with an index-out-of-range failure. Without states or starts the
// result is one non-final state without moves, start 0.
U32Dfa determinize(const U32Nfa& nfa);

}  // namespace quarvel::automata::unweighted_u32
