// Depth-2 weighted determinization: an acyclic `Nwa` whose accepted words
// have at most two labels becomes an equivalent three-level `Dwa` without a
// subset construction.
//
// The complete weighted language of every state (a table from words of at
// most two labels to non-empty weights) is computed bottom-up; the tables of
// the starts are merged and written out as: state 0 the start (final weight
// of the empty word), one state per first label in ascending signed label
// order (final weight of the one-label word), and one shared accepting state
// (FULL final weight) placed right after the first first-label state that
// has two-label words. The move 0 -a-> q carries the union of every weight
// of words starting with a, so each word keeps exactly its weight.
//
// Errors (Compilation): "depth-2 weighted determinization supports only
// acyclic NWAs"; "depth-2 determinization received an accepted path deeper
// than two labels" for a non-empty path of three or more labels (an empty
// one is dropped). QUARVEL_PROFILE_DETERMINIZE=1 writes the
// `determinize_depth2` line. Callers: the L2P terminal-NWA stage.
#pragma once

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32 {

Dwa determinize_depth2(const Nwa& nwa);

}  // namespace quarvel::automata::weighted_u32
