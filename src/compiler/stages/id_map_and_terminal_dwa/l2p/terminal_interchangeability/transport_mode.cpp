/*
 * Builds the ordinary mode as an explicit table whose entries equal their indices: 3 raw states
 * give 0, 1, 2, and 0 raw states give an empty table.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"

#include <memory>
#include <numeric>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

TransportMode ordinary_transport_mode(std::uint32_t raw_states) {
  auto table = std::make_shared<std::vector<std::uint32_t>>(raw_states);
  std::iota(table->begin(), table->end(), 0U);
  return {ScannerCoordinateMap{DirectCoordinates{std::move(table)}}, std::nullopt};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
