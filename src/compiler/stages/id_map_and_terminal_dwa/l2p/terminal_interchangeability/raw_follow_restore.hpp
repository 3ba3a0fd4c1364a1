// Restoration of the raw forbidden-follow rows on the expanded DWA. The
// expansion lets every member stand wherever its representative stands,
// but the representatives were built under follow rows coalesced over
// their classes; a member may forbid a follower that its representative
// allows. The restore removes every transition labelled t that comes
// directly after a transition labelled x whose row forbids t.
//
// The result is the product of the expanded DWA with the row class of the
// last terminal read, built breadth first from the start (states numbered in
// discovery order, start 0). The ignore terminal and labels with the top bit
// set are transparent: the terminal before them still decides. Labels at or
// above the terminal count clear the context. On small inputs (fewer than
// 65 distinct rows, fewer than 25 states, their product below 1201)
// terminals with equal rows share one row class (the row quotient) and so
// lead into one product state; otherwise the context is the terminal
// itself, and the product can hold up to states x (terminals + 1) states.
// Weights are shared, never rebuilt. When no row forbids a terminal below
// the count, the result is the input unchanged.
//
// Every failure but the size limit (TI_EXPANDED_DWA_MAX_STATES, a
// Compilation error) is a broken invariant. Prints ti_post_dwa_raw_follow under
// QUARVEL_PROFILE_L2P_TIMING when the product is built.
//
// Callers: the L2P driver's TI expansion, right after the expansion.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/representative_expansion.hpp"
#include "ds/bit_set.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct RawFollowRestore {
  automata::Dwa dwa;
  bool used_row_quotient = false;
};

// `raw_follows`: a set bit t in the row of x means t may not directly follow
// x; `terminal_count` is the rows' width.
RawFollowRestore restore_raw_follows(automata::Dwa expanded, const DisallowedFollows& raw_follows,
                                     std::uint32_t terminal_count, std::optional<std::uint32_t> ignore_terminal,
                                     std::uint64_t max_states = TI_EXPANDED_DWA_MAX_STATES);

// A set of follow rows, an absent row counting as one value.
struct FollowRowSet {
  platform::FlatHashSet<ds::BitSet, ds::BitSetHash> rows;
  bool holds_absent = false;
  std::uint64_t size() const { return rows.size() + (holds_absent ? 1 : 0); }
};
// Inserts the row (null: absent) unless an equal one (same length and
// words, or both absent) is there; true when it was new.
bool insert_follow_row(FollowRowSet& rows, const ds::BitSet* row);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
