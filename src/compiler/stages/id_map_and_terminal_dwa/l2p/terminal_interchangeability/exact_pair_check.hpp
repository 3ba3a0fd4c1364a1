// The exact decision whether two terminals are interchangeable on the whole
// TI topology: the topology and its copy with the two terminals exchanged
// in every output are refined together into their coarsest stable
// partition (a missing edge leads to the dead configuration); the terminals
// are interchangeable when the root and the root's copy share a class. The
// witness sends every configuration to the one whose exchanged copy plays
// its part, in raw coordinates where the topology keeps raw states.
//
// Guarantees: the partition does not depend on the order of refinement;
// among equivalent copies the lowest configuration is the image, one with
// a raw representative before one without. No witness ever names a
// configuration without a raw state: such a correspondence gives no
// result.
//
// Setting, read at each call: QUARVEL_TI_EXACT_PAIR_FALLBACK ("", "1" or
// "true" on, any other value off; unset: on for topologies of at most 1023
// configurations).
//
// Callers: pair certification (its last resort).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

bool ti_exact_pair_fallback_enabled(const TiCharacterization& ch);

// A per-configuration map in raw coordinates (the map itself when the
// configurations are raw states); none when a raw coordinate is missing.
std::optional<std::vector<std::uint32_t>> translate_to_raw_coordinates(const TiTopology& topology,
                                                                       std::span<const std::uint32_t> image);

std::optional<ScannerCoordinateMap> exact_pair_check(TiCharacterization& ch, std::uint32_t representative,
                                                     std::uint32_t member);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
