// The stops of the TI analysis on broken invariants: an index beyond its
// table and an equality assertion that shows both values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

[[noreturn]] inline void ti_index_stop(std::uint64_t index, std::uint64_t length) {
  internal_stop("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                std::to_string(index));
}

inline void ti_check_equal(std::uint64_t left, std::uint64_t right, std::string_view message) {
  if (left == right) return;
  internal_stop("assertion `left == right` failed: " + std::string(message) + "\n  left: " + std::to_string(left) +
                "\n right: " + std::to_string(right));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
