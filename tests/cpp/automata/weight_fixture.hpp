// Distinct weights for the weighted-model tests. The model never looks into
// a weight, so any weights with distinct identities serve.
#pragma once

#include <cstdint>

#include "ds/weight.hpp"

namespace quarvel::automata::testing {

// The sentinel token set on the single TSID `tag`: distinct tags give distinct
// interned records.
inline ds::Weight test_weight(std::uint64_t tag) {
  ds::WeightBuilder builder;
  auto tsid = static_cast<std::uint32_t>(tag);
  builder.push(tsid, tsid, ds::sentinel_token_set());
  return builder.finish();
}

}  // namespace quarvel::automata::testing
