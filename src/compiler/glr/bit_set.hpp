// The bit set the grammar analysis and the parse table use for terminal sets
// (FIRST, FOLLOW, lookaheads, advance rows): `num_terminals` + 1 bits, the
// last one standing for the end of input. It is the token-set layer's BitSet.
#pragma once

#include "ds/bit_set.hpp"

namespace quarvel::compiler::glr {

using ds::BitSet;
using ds::bitset_difference;
using ds::bitset_new_zeroed;

}  // namespace quarvel::compiler::glr
