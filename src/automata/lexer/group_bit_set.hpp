// The bit set that lexer DFA states use for their finalizer and
// possible-future group sets: the token-set layer's `ds::BitSet` ({words,
// len}, bit i in word i / 64 at position i % 64, ceil(len / 64) words, no bit
// at or beyond `len`), with the same saved form.
#pragma once

#include "ds/bit_set.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::lexer {

using BitSet = ds::BitSet;
using ds::bitset_new_zeroed;

}  // namespace quarvel::automata::lexer
