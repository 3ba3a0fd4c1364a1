// Distinct weights for the weighted-model tests. The model never looks into
// a weight, so any weights with distinct identities serve.
#pragma once

#include <cstdint>

#include "automata/weight_seam.hpp"

namespace quarvel::automata::testing {

inline ds::Weight test_weight(std::uint64_t tag) { return ds::placeholder_weight(tag); }

}  // namespace quarvel::automata::testing
