// The whole-mask cache of a dynamic record: the masks of recent parses,
// keyed by the parse itself (per live tokenizer state its explicit stacks,
// sorted), so that a state that returns to a parse seen before (by any
// state of the record) gets its mask without a walk.
//
// At most 64 entries in insertion order; the oldest goes first and a hit
// does not reorder. A store of a key already present keeps the old entry.
// A lookup hits only with an equal key and the same word count. The mutex
// is held for one lookup or one store, never while a mask is computed.
//
// Callers: dynamic mask generation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ds/gss/terminals_disallowed.hpp"

namespace quarvel::runtime {

struct DynamicMaskKeyStack {
  std::vector<std::uint32_t> values;  // bottom first
  ds::gss::TerminalsDisallowed side_map;
};
struct DynamicMaskKeyEntry {
  std::uint32_t tokenizer_state = 0;
  std::vector<DynamicMaskKeyStack> stacks;  // ascending by values
};
using DynamicMaskKey = std::vector<DynamicMaskKeyEntry>;

bool dynamic_mask_key_eq(const DynamicMaskKey& a, const DynamicMaskKey& b);

struct DynamicMaskCache {
  static constexpr std::size_t CAPACITY = 64;
  std::mutex mutex;
  std::vector<std::pair<DynamicMaskKey, std::shared_ptr<const std::vector<std::uint32_t>>>> entries;
};

bool lookup_dynamic_mask_cache(DynamicMaskCache& cache, const DynamicMaskKey& key, std::span<std::uint32_t> out);
void store_dynamic_mask_cache(DynamicMaskCache& cache, DynamicMaskKey key, std::span<const std::uint32_t> words);

}  // namespace quarvel::runtime
