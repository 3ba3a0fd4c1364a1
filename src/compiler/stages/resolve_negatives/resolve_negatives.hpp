// Negative-label resolution of a composed parser automaton, in place.
//
// A label with bit 31 set pushes the parser-stack value of its low 31 bits;
// a later move on that value, or on DEFAULT_LABEL, reads it back. The stage
// removes every push while keeping what it meant:
// - cancellation: each push followed (through epsilon moves, derived ones
//   included) by a read of its value becomes a derived epsilon edge from
//   the state before the push to the state after the read, weighted by the
//   intersection of the weights on the way, ways to one pair united;
// - the finality fixpoint (finality_fixpoint.hpp);
// - removal of every push move;
// - default-transition pruning (prune_defaults.hpp).
// With compile profiling on, one "[quarvel/profile][resolve_negatives]" line
// gives the four durations.
//
// Guarantees: state count, state ids and starts are kept; each epsilon list
// is the old list followed by the state's derived edges in ascending target
// order (so saved artifacts are byte-reproducible); targets outside the
// states are skipped. Nothing fails on an automaton whose targets are
// states. Caller: the parser-DWA builder, once per terminal family.
#pragma once

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages {

void resolve_negatives(automata::Nwa& nwa);

}  // namespace quarvel::compiler::stages
