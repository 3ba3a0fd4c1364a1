// Transport modes: how the DWA of a merged member is read off its
// representative's. Mode 0 of every list is the ordinary mode (the identity
// over the raw lexer states); each later mode reconstructs one member from
// its representative through a map of raw lexer states.
//
// Callers: the witness replay, which builds the mode list, the transport
// coordinate quotient and the expansion of the representative DWA.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct TransportMode {
  // Its state domain is the raw lexer states of the L2P build's lexer.
  ScannerCoordinateMap map;
  // (representative, member); absent only for the ordinary mode.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reconstructs;
};

// The identity table over 0 .. raw_states-1, reconstructing nothing.
TransportMode ordinary_transport_mode(std::uint32_t raw_states);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
