// The stops the equivalence analyses raise on broken internal invariants,
// worded alike everywhere: an index beyond its table, and equality or
// inequality assertions carrying both values and the caller's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

[[noreturn]] inline void index_out_of_range(std::uint64_t index, std::uint64_t length) {
  internal_stop("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
                          std::to_string(index));
}

inline void check_equal_lengths(std::uint64_t left, std::uint64_t right, std::string_view message = {}) {
  if (left == right) return;
  std::string text = "assertion `left == right` failed";
  if (!message.empty()) text += ": " + std::string(message);
  internal_stop(text + ": " + std::to_string(left) + " != " + std::to_string(right));
}

inline void check_not_equal(std::uint64_t left, std::uint64_t right, std::string_view message) {
  if (left != right) return;
  internal_stop("assertion `left != right` failed: " + std::string(message) + ": " + std::to_string(left) +
                          " == " + std::to_string(right));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
