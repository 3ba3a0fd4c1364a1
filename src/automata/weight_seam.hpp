// The weight handle that the weighted automata (Nwa, Dwa) store on their moves
// and final states: the interned, shared, immutable `quarvel::ds::Weight`.
// The model code only copies, moves and drops weights; the algorithms that
// combine them include the weight operations themselves.
#pragma once

#include "ds/weight.hpp"
