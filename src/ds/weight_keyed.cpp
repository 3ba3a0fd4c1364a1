/*
 * Hashes and compares keys that hold weights, and turns token id lists into weights one key at a
 * time. A hash folds the plain fields and the weights' content hashes into a running state in a
 * fixed order. The equality functors compare those same fields, so a field added to a key must be
 * added to both sides or equal keys may land in different slots.
 */
#include "ds/weight_keyed.hpp"

#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds {
namespace {

std::uint64_t mix(std::uint64_t s, std::uint64_t x) {
  platform::MultiplicativeHasher h{s};
  h.add_word(x);
  return h.finish();
}
std::uint64_t mix_optional(std::uint64_t s, const std::optional<std::uint32_t>& v) {
  // The leading 1 keeps a present 0 apart from an absent value: the first folds 1 then 0, the
  // second a single 0.
  if (!v) return mix(s, 0);
  return mix(mix(s, 1), *v);
}

}  // namespace

void hash_weight_slice(std::uint64_t& state, std::span<const WeightPair> pairs) {
  for (const auto& [key, weight] : pairs) {
    state = mix(state, key);
    state = mix(state, cached_weight_hash(weight));
  }
}

std::uint64_t hash_weight_pair_list(std::uint64_t state, std::span<const WeightPair> pairs) {
  state = mix(state, pairs.size());
  hash_weight_slice(state, pairs);
  return state;
}

std::uint64_t hash_weight_vec_key(std::span<const WeightPair> pairs) { return hash_weight_pair_list(0, pairs); }

std::uint64_t hash_weight_pair_key(const WeightPairKey& key) {
  std::uint64_t s = 0;
  s = mix_optional(s, key.first_state);
  s = mix_optional(s, key.second_state);
  s = mix(s, cached_weight_hash(key.first));
  return mix(s, cached_weight_hash(key.second));
}

std::uint64_t hash_weight_sip(const platform::SipKey& key, const Weight& w) {
  platform::SipHash13 h = key.hasher();
  h.write_u64(cached_weight_hash(w));
  return h.finish();
}

// Order counts: the same pairs listed in another order form a different key, in line with the
// order-dependent hash.
bool WeightVecKeyEq::operator()(const WeightPairList& a, const WeightPairList& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || !weight_eq(a[i].second, b[i].second)) return false;
  return true;
}

bool WeightPairKeyEq::operator()(const WeightPairKey& a, const WeightPairKey& b) const {
  return a.first_state == b.first_state && a.second_state == b.second_state && weight_eq(a.first, b.first) &&
         weight_eq(a.second, b.second);
}

std::size_t WeightContentHash::operator()(const Weight& w) const { return cached_weight_hash(w); }
bool WeightContentEq::operator()(const Weight& a, const Weight& b) const { return weight_eq(a, b); }

VecMapInsert weight_vec_map_insert(WeightVecMap& table, WeightPairList&& pairs, std::uint64_t value) {
  // Looks up before moving, so `pairs` is intact for the miss path. If 3 is stored and 7 offered,
  // the table then holds 7 and the caller gets {true, 3}.
  auto it = table.find(pairs);
  if (it != table.end()) {
    std::uint64_t previous = std::exchange(it->second, value);
    pairs.clear();
    return {true, previous};
  }
  table.emplace(std::move(pairs), value);
  return {false, std::nullopt};
}

bool weight_pair_set_insert(WeightPairSet& set, WeightPairKey&& key) {
  auto [it, inserted] = set.insert(std::move(key));
  return !inserted;
}

std::optional<std::pair<std::uint32_t, Weight>> TokenSetsFromIdLists::next() {
  // Each key's node is taken out of the map before use, so its id lists are freed as iteration
  // proceeds. Keys left without any token are passed over within the same call, and an exhausted
  // source keeps answering with an empty optional.
  while (!lists_.empty()) {
    auto node = lists_.extract(lists_.begin());
    std::vector<TsidTokenSet> pairs;
    for (auto& [tsid, token_ids] : node.mapped()) {
      RangeSet set = RangeSet::from_ids(token_ids);
      token_ids.clear();
      if (!set.empty()) pairs.emplace_back(tsid, intern_token_set(std::move(set)));
    }
    Weight w = weight_from_tsid_token_sets(pairs);
    if (!w->empty()) return std::make_pair(node.key(), std::move(w));
  }
  return std::nullopt;
}

}  // namespace quarvel::ds
