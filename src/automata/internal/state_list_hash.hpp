// Hash functor for keys that are lists of u32 values (NFA subsets, class
// signatures). The tables that use it are only probed, never iterated, so the
// hash has no influence on any numbering.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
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

// The same kind of key hashed two values to a word, for tables probed many
// times per list made (a multiply per value was most of a probe); the
// source walks' keys are hashed so as they are written. With
// `U32ListEq`, a table of lists is probed with a span of words held
// elsewhere, so a lookup builds no list.
struct U32ListPairHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint32_t> values) const {
    platform::MultiplicativeHasher h;
    std::size_t i = 0;
    for (; i + 2 <= values.size(); i += 2) h.add_word(values[i] | std::uint64_t{values[i + 1]} << 32);
    if (i < values.size()) h.add_word(values[i]);
    h.add_word(values.size());
    return platform::fold_for_table(h.finish());
  }
};

struct U32ListEq {
  using is_transparent = void;
  bool operator()(std::span<const std::uint32_t> x, std::span<const std::uint32_t> y) const {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

}  // namespace quarvel::automata::internal
