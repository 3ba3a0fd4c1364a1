// Final-weight subtraction: in every state with a non-empty final weight,
// each outgoing weight loses that final weight (what a state accepts already
// needs no way on), and moves left EMPTY go. Targets, finals, the state count
// and the start stay. States are independent, so the parallel form (pieces
// on the current pool, a fresh memo each) equals the sequential one.
// Caller: the parser-DWA build driver, right before the fallback.
#pragma once

#include <span>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages::parser_dwa {

void subtract_final_weights(std::span<automata::DwaState> states, bool parallel);

}  // namespace quarvel::compiler::stages::parser_dwa
