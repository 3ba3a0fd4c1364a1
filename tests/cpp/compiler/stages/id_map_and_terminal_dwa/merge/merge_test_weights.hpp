// Weights for the merge tests: internal tokens on TSID 0; and the unmapped
// class id, one letter wide for the id tables.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing {

inline constexpr std::uint32_t U = UNMAPPED;

inline ds::Weight tsid0_weight(std::initializer_list<std::uint32_t> ids) {
  ds::RangeSet s;
  for (std::uint32_t t : ids) s.insert(t);
  ds::WeightBuilder b;
  b.push(0, 0, ds::intern_token_set(std::move(s)));
  return b.finish();
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing
