// The weights of the possible matches when there are few internal tokens: per
// terminal, each tokenizer-state class keeps the internal tokens it admits as
// one 128-bit mask, and masks repeat heavily across terminals and classes, so
// each distinct mask is turned into an interned token set once and shared.
//
// Caller: the group PMV's weights stage, on its mask path.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "ds/weight.hpp"

namespace quarvel::compiler::constraint_possible_matches {

// Bit i of `low` stands for id i, bit i of `high` for id 64 + i.
struct TokenMask128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  void set(std::uint32_t id) { (id < 64 ? low : high) |= std::uint64_t{1} << (id % 64); }
  bool empty() const { return (low | high) == 0; }
  friend bool operator==(const TokenMask128&, const TokenMask128&) = default;
};

struct BitmaskRecord {
  std::uint32_t tsid;
  TokenMask128 mask;
};

// Added to by every call; `unique_masks` is the number of distinct masks seen.
struct BitmaskWeightCounters {
  std::uint64_t mask_cache_hits = 0;
  std::uint64_t mask_cache_misses = 0;
  std::uint64_t state_token_sets = 0;
  std::uint64_t unique_masks = 0;
};

// One weight per key, ascending keys, over TSID -> token set of the mask's
// ids; a key whose weight would be empty (only zero masks) is left out and
// counts nowhere. Records of one key may come in any TSID order.
std::vector<std::pair<std::uint32_t, ds::Weight>> bitmask_weights(
    absl::btree_map<std::uint32_t, std::vector<BitmaskRecord>> records, BitmaskWeightCounters& counters);

}  // namespace quarvel::compiler::constraint_possible_matches
