// Reads of the TI tables that stop with the bounds message instead of
// reading past a table: a well-formed characterization never triggers them.
#pragma once

#include <cstdint>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

template <class Table>
const auto& ti_at(const Table& table, std::uint64_t index) {
  if (index >= table.size()) ti_index_stop(index, table.size());
  return table[index];
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
