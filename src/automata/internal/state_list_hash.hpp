// Hash functor for keys that are lists of u32 values (NFA subsets, class
// signatures). The tables that use it are only probed, never iterated, so the
// hash has no influence on any numbering.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/hash.hpp"

namespace quarvel::automata::internal {

struct U32ListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& values) const {
    platform::MultiplicativeHasher h;
    for (std::uint32_t v : values) h.add_word(v);
    h.add_word(values.size());
    return static_cast<std::size_t>(h.finish());
  }
};

}  // namespace quarvel::automata::internal
