// Union of weights: the sum of the weight algebra. At every TSID the result
// holds the union of the operands' token sets there.
//
// Every result is an operand's own record, the EMPTY or FULL singleton, or a
// weight built through `WeightBuilder` (so equal content is one record).
// FULL absorbs every union and is never decomposed. The kernels:
// - `union_two_weights`: short cuts, the per-thread cache, the pairwise core;
// - `union_two_weights_memo`: the same against a memo the caller owns;
// - `union_single_tsid_weights`: many one-TSID operands;
// - `union_weights_nary`: one sweep over many operands;
// - `union_weights` and its variants: the collection union that picks among
//   them for any sequence of weights.
// Callers: determinization and minimization, the id-map stages, the parser
// DWA, the templates, the post-passes and the table optimisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/weight.hpp"

namespace quarvel::ds {

// A memo keyed by a pair of weight identities. Each entry holds strong
// handles of both operands besides the result, so no key identity can be
// reused while the memo lives, whatever its owner does.
class WeightPairMemo {
 public:
  // Ordered keys keep (a, b) and (b, a) apart; unordered ones share a slot.
  explicit WeightPairMemo(bool unordered) : unordered_(unordered) {}
  Weight find(const Weight& a, const Weight& b) const;
  void insert(const Weight& a, const Weight& b, Weight result);
  std::size_t size() const { return table_.size(); }
  void clear() { table_.clear(); }

 private:
  struct Key {
    std::uintptr_t first;
    std::uintptr_t second;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Weight first;
    Weight second;
    Weight result;
  };
  Key key(const Weight& a, const Weight& b) const;
  bool unordered_;
  platform::FlatHashMap<Key, Entry, KeyHash> table_;
};

struct WeightUnionMemo : WeightPairMemo {
  WeightUnionMemo() : WeightPairMemo(true) {}
};

// Memo of `union_token_set_list` for one n-ary sweep: exact identity
// sequence -> the interned union.
class TokenSetListMemo {
 public:
  using Key = absl::InlinedVector<std::uintptr_t, 8>;
  TokenSet find(const Key& key) const;
  void insert(Key key, TokenSet set);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  platform::FlatHashMap<Key, TokenSet, KeyHash> table_;
};

Weight union_two_weights(const Weight& a, const Weight& b);
// Neither operand FULL.
Weight union_two_weights_core(const Weight& a, const Weight& b);
Weight union_two_weights_memo(WeightUnionMemo& memo, const Weight& a, const Weight& b);
// None when an operand is not a one-entry weight over one TSID below
// 4294967295 (FULL and weights without entries make it decline).
std::optional<Weight> union_single_tsid_weights(std::span<const Weight* const> inputs);
// No operand FULL.
Weight union_weights_nary(std::span<const Weight* const> inputs);
Weight union_weights_nary(std::span<const Weight> inputs);
// Token sets sorted by identity without repeats for the memo to hit; none
// when the list holds no token.
std::optional<TokenSet> union_token_set_list(std::span<const TokenSet* const> sets, TokenSetListMemo& memo);

// The collection union over any sequence of weights.
Weight union_weights(std::span<const Weight* const> weights);
Weight union_weights(std::span<const Weight> weights);
// Never folds pairwise: the n-ary sweep unless a short cut applies.
Weight union_weights_no_fold(std::span<const Weight* const> weights);
Weight union_weights_no_fold(std::span<const Weight> weights);
// Pairwise steps through the memo.
Weight union_weights_memo(WeightUnionMemo& memo, std::span<const Weight* const> weights);
Weight union_weights_memo(WeightUnionMemo& memo, std::span<const Weight> weights);
inline Weight union_weights_memo(WeightUnionMemo& memo, const Weight& a, const Weight& b) {
  return union_two_weights_memo(memo, a, b);
}
// Consumes the list.
Weight union_weight_vec(std::vector<Weight>&& weights);

// Any shape of caller storage: `weight_of(item)` gives a `const Weight*`
// or null for an item to skip.
template <typename Items, typename WeightOf>
Weight union_weights_by(const Items& items, WeightOf&& weight_of) {
  absl::InlinedVector<const Weight*, 8> refs;
  for (const auto& item : items)
    if (const Weight* w = weight_of(item)) refs.push_back(w);
  return union_weights(std::span<const Weight* const>(refs.data(), refs.size()));
}

// Appends (label, union of the label's list) in label order; consumes the map.
void union_weight_lists_by_label(absl::btree_map<std::uint32_t, std::vector<Weight>>&& lists,
                                 std::vector<std::pair<std::uint32_t, Weight>>& out);

// Key-list memo of `union_weights_for_key_lists`.
class KeyListMemo {
 public:
  using Key = absl::InlinedVector<std::uint32_t, 8>;
  const Weight* find(const Key& key) const;
  void insert(Key key, Weight w);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  platform::FlatHashMap<Key, Weight, KeyHash> table_;
};

// For each item, the union of the map's weights at the item's keys (keys
// missing from the map are skipped; no key present gives EMPTY).
template <typename Items, typename KeysOf>
void union_weights_for_key_lists(const Items& items, KeysOf&& keys_of,
                                 const absl::btree_map<std::uint32_t, Weight>& weights, KeyListMemo& memo,
                                 std::vector<Weight>& out) {
  for (const auto& item : items) {
    KeyListMemo::Key keys;
    for (std::uint32_t k : keys_of(item))
      if (weights.contains(k)) keys.push_back(k);
    if (keys.empty()) {
      out.push_back(empty_weight());
      continue;
    }
    if (const Weight* hit = memo.find(keys)) {
      out.push_back(*hit);
      continue;
    }
    absl::InlinedVector<const Weight*, 8> refs;
    for (std::uint32_t k : keys) refs.push_back(&weights.at(k));
    Weight u = union_weights(std::span<const Weight* const>(refs.data(), refs.size()));
    memo.insert(std::move(keys), u);
    out.push_back(std::move(u));
  }
}

}  // namespace quarvel::ds
