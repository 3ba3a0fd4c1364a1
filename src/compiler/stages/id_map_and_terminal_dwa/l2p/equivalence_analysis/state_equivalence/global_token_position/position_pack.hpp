// Maximal-group packing: the per-position partitions of the global
// token-position phases turned into one partition of the raw lexer states.
//
// A state's coordinates are its class at every position row after the
// first (undefined where it is not active) and, last, its own id when it is
// active in the tail. States of different position-0 classes (blocks) never
// share a class. Within a block, a state joins a state whose coordinates
// extend its own: the two agree wherever the first is defined. Groups of
// equal coordinates that nothing else in the block extends (maximal groups)
// become the classes; every other group joins the first maximal group, by
// smallest state, that extends it. A tail-active state defines a
// coordinate no other state shares, so two of them never meet.
//
// Guarantees: classes are numbered by ascending representative (the first
// state of their maximal group), members ascending; the packed (u64) and
// the generic encoding give the same partition for the same coordinates.
//
// Settings: QUARVEL_PROFILE_L2P_TIMING (presence, read at every call)
// prints the "global_token_position_pack" line with the work counts and
// step times.
//
// Callers: the global token-position phases (position_phases.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "compiler/stages/equiv_types/state_partition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// The classes of the raw states active at one token byte position
// (NO_CLASS for an inactive state).
struct PositionPartition {
  std::vector<std::uint32_t> class_by_state;
  std::uint64_t position = 0;
  std::uint64_t byte_count = 0;
  std::uint64_t active_states = 0;
  std::uint64_t classes = 0;
};

// `tail`: one flag per raw state, 1 when it is active in the tail.
StatePartition global_token_position_pack(std::span<const PositionPartition> positions,
                                          std::span<const std::uint8_t> tail);

// Coordinates in the generic encoding, NO_CLASS for undefined.
using GenericCoordinates = absl::InlinedVector<std::uint32_t, 4>;

struct GenericPackGroup {
  std::vector<std::uint32_t> members;
  GenericCoordinates key;
  std::uint32_t first_state = 0;
};

// No other group of the block extends group `g`. The groups of a block
// have distinct keys of one length of at least 1; anything else stops.
bool is_maximal_generic_group(std::span<const GenericPackGroup> groups, std::size_t g);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
