/*
 * Turns each key's list of class masks into one weight by way of a cache that lives for one call
 * and is shared by all its keys, so a mask repeated under another key reuses the token set built
 * earlier. The ascending key order of the input map carries over to the result.
 */
#include "compiler/constraint_possible_matches/bitmask_weights.hpp"

#include <algorithm>
#include <bit>

#include "ds/token_set.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

struct MaskHash {
  std::size_t operator()(const TokenMask128& m) const {
    platform::MultiplicativeHasher h;
    h.add_word(m.low);
    h.add_word(m.high);
    return platform::fold_for_table(h.finish());
  }
};

ds::TokenSet token_set_of_mask(const TokenMask128& mask) {
  ds::RangeSet ids;
  std::uint32_t base = 0;
  // `countr_zero` finds the lowest set bit and `word & (word - 1)` clears it, so ids come out
  // ascending: low = 0b101 and high = 1 give 0, 2 and 64.
  for (std::uint64_t word : {mask.low, mask.high}) {
    while (word != 0) {
      const auto id = base + static_cast<std::uint32_t>(std::countr_zero(word));
      ids.append_joining(id, id);
      word &= word - 1;
    }
    base += 64;
  }
  return ds::intern_token_set(std::move(ids));
}

}  // namespace

std::vector<std::pair<std::uint32_t, ds::Weight>> bitmask_weights(
    absl::btree_map<std::uint32_t, std::vector<BitmaskRecord>> records, BitmaskWeightCounters& counters) {
  std::vector<std::pair<std::uint32_t, ds::Weight>> out;
  platform::FlatHashMap<TokenMask128, ds::TokenSet, MaskHash> cache;
  for (auto& [key, list] : records) {
    // Records may arrive in any order; the builder below receives them by ascending TSID.
    std::stable_sort(list.begin(), list.end(),
                     [](const BitmaskRecord& a, const BitmaskRecord& b) { return a.tsid < b.tsid; });
    ds::WeightBuilder builder;
    for (const BitmaskRecord& r : list) {
      if (r.mask.empty()) continue;
      auto [it, fresh] = cache.try_emplace(r.mask);
      if (fresh) {
        ++counters.mask_cache_misses;
        it->second = token_set_of_mask(r.mask);
      } else {
        ++counters.mask_cache_hits;
      }
      ++counters.state_token_sets;
      builder.push(r.tsid, r.tsid, it->second);
    }
    if (builder.empty()) continue;
    // Overwritten with the running cache size, so the last key with a nonzero mask leaves the
    // call's total.
    counters.unique_masks = cache.size();
    ds::Weight w = builder.finish();
    if (!ds::weight_has_no_entries(w)) out.emplace_back(key, std::move(w));
  }
  return out;
}

}  // namespace quarvel::compiler::constraint_possible_matches
