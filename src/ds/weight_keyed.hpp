// Hash tables keyed by values that contain weights, compared by content.
//
// A weight in a key contributes its content hash (`cached_weight_hash`,
// through the calling thread's cache) and is compared with `weight_eq`, so
// two weights of equal content meet in one slot whatever their records.
// Composite keys fold their fields with the multiplicative step
// mix(s, x) = (rotl(s, 5) ^ x) * 0x517cc1b727220a95, u32 widened to u64; an
// optional field folds 1 then its value when present, 0 when absent.
// Callers: weighted determinization and the DWA equivalence check of the
// automata library, the parser-DWA build, the possible-match stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "ds/weight.hpp"
#include "platform/sharded_map.hpp"

namespace quarvel::ds {

using WeightPair = std::pair<std::uint32_t, Weight>;
using WeightPairList = std::vector<WeightPair>;

// s = mix(s, key), s = mix(s, content hash) per pair; no length.
void hash_weight_slice(std::uint64_t& state, std::span<const WeightPair> pairs);
// mix(s, n), then the pairs; returns the final state.
std::uint64_t hash_weight_pair_list(std::uint64_t state, std::span<const WeightPair> pairs);
// From 0: the length, then the pairs (0 for an empty list).
std::uint64_t hash_weight_vec_key(std::span<const WeightPair> pairs);

struct WeightPairKey {
  std::optional<std::uint32_t> first_state;
  std::optional<std::uint32_t> second_state;
  Weight first;
  Weight second;
};
std::uint64_t hash_weight_pair_key(const WeightPairKey& key);

// The content hash fed as one u64 to a randomly keyed SipHash-1-3.
std::uint64_t hash_weight_sip(const platform::SipKey& key, const Weight& w);

struct WeightVecKeyHash {
  std::size_t operator()(const WeightPairList& k) const { return hash_weight_vec_key(k); }
};
struct WeightVecKeyEq {
  bool operator()(const WeightPairList& a, const WeightPairList& b) const;
};
using WeightVecMap = platform::FlatHashMap<WeightPairList, std::uint64_t, WeightVecKeyHash, WeightVecKeyEq>;

struct WeightPairKeyHash {
  std::size_t operator()(const WeightPairKey& k) const { return hash_weight_pair_key(k); }
};
struct WeightPairKeyEq {
  bool operator()(const WeightPairKey& a, const WeightPairKey& b) const;
};
using WeightPairSet = platform::FlatHashSet<WeightPairKey, WeightPairKeyHash, WeightPairKeyEq>;

// Content-keyed tables of bare weights.
struct WeightContentHash {
  std::size_t operator()(const Weight& w) const;
};
struct WeightContentEq {
  bool operator()(const Weight& a, const Weight& b) const;
};

struct VecMapInsert {
  bool found;
  std::optional<std::uint64_t> previous;
};
// On a hit the stored value is replaced and the offered key released.
VecMapInsert weight_vec_map_insert(WeightVecMap& table, WeightPairList&& pairs, std::uint64_t value);
// True when an equal key was already present (the offered key is released).
bool weight_pair_set_insert(WeightPairSet& set, WeightPairKey&& key);

// Consumes key -> (TSID -> token id list) and yields, in key order, each
// key whose weight is not EMPTY, with that weight.
class TokenSetsFromIdLists {
 public:
  using IdLists = absl::btree_map<std::uint32_t, absl::btree_map<std::uint32_t, std::vector<std::uint32_t>>>;
  explicit TokenSetsFromIdLists(IdLists&& lists) : lists_(std::move(lists)) {}
  std::optional<std::pair<std::uint32_t, Weight>> next();

 private:
  IdLists lists_;
};
inline TokenSetsFromIdLists intern_token_sets_from_id_lists(TokenSetsFromIdLists::IdLists&& lists) {
  return TokenSetsFromIdLists(std::move(lists));
}

}  // namespace quarvel::ds
