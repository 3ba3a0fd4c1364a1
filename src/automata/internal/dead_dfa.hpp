// The one-state DFA of the empty language (no moves, not final, start 0) that
// determinization and both minimizations return when nothing is reachable.
#pragma once

#include "automata/automaton_model.hpp"

namespace quarvel::automata::internal {

inline U32Dfa single_dead_state_dfa() {
  U32Dfa dfa;
  dfa.states.emplace_back();
  dfa.start = 0;
  return dfa;
}

}  // namespace quarvel::automata::internal
