// Removing from a DWA state's transitions what its final weight already
// accepts: every transition weight becomes its difference with the final
// weight, and transitions left with the EMPTY weight are dropped.
//
// Only the transition map of the given state changes; the final weight, the
// labels, the targets and the order of what remains do not. A weight that the
// difference leaves equal keeps its record. Callers give each worker its own
// `WeightOpMemos`.
#pragma once

#include "automata/automaton_model.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::automata {

// Nothing changes without a final weight or with an EMPTY one.
void subtract_final_weight_from_transitions(ds::WeightOpMemos& memos, DwaState& state);

}  // namespace quarvel::automata
