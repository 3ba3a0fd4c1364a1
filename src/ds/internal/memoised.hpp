// The one calling pattern of the cached and memoised weight operations:
// short cut, then lookup; on a miss compute, store and return.
#pragma once

#include <optional>
#include <utility>

#include "ds/weight.hpp"

namespace quarvel::ds::internal {

template <typename Lookup, typename Compute, typename Store>
Weight memoised(std::optional<Weight> short_cut, Lookup&& lookup, Compute&& compute, Store&& store) {
  if (short_cut) return std::move(*short_cut);
  if (Weight hit = lookup()) return hit;
  Weight result = compute();
  store(result);
  return result;
}

}  // namespace quarvel::ds::internal
