/*
 * Merges, cuts and compares weights as ascending lists of TSID ranges that carry token sets. The
 * cached entry points hand `internal::memoised` a short-cut result, a lookup, a core routine and a
 * store step, and differ in using the per-thread cache or the caller's memo. The core routines
 * move forward through both lists, or bisect one of them, and push the pieces in ascending order
 * into a `WeightBuilder`. They treat entries as real ranges, so EMPTY and FULL must be settled
 * before they run.
 */
#include "ds/weight_intersection.hpp"

#include <algorithm>

#include "ds/internal/memoised.hpp"
#include "ds/weight_caches.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds {
namespace {

bool lies_within(const TokenSet& a, const TokenSet& b) {
  if (a == b) return true;
  return RangeSet::is_subset(*a, *b);
}
bool apart(const TokenSet& a, const TokenSet& b) { return a != b && RangeSet::is_disjoint(*a, *b); }

// A small per-call memo of token-set results keyed by identities, searched
// linearly. It stops growing at a bound so a weight with many distinct sets
// costs no quadratic search; the per-thread token-set cache still answers
// repeats beyond it.
template <typename Key>
class SmallSetMemo {
 public:
  // A null pointer means the key is not stored, while a pointer to an empty optional means the
  // sets are known to share no token. It points into `items_`, so use it before the next `insert`,
  // which may move the storage.
  const std::optional<TokenSet>* find(const Key& key) const {
    for (const auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  void insert(const Key& key, const std::optional<TokenSet>& value) {
    if (items_.size() < LIMIT) items_.emplace_back(key, value);
  }

 private:
  static constexpr std::size_t LIMIT = 32;
  absl::InlinedVector<std::pair<Key, std::optional<TokenSet>>, 8> items_;
};
using TokenSetPairKey = std::pair<std::uintptr_t, std::uintptr_t>;

std::optional<TokenSet> memo_intersect(SmallSetMemo<TokenSetPairKey>& memo, const TokenSet& x, const TokenSet& y) {
  TokenSetPairKey key{x.identity(), y.identity()};
  if (const auto* hit = memo.find(key)) return *hit;
  auto q = intersect_token_sets(x, y);
  memo.insert(key, q);
  return q;
}

// The first entry whose end is at least `tsid`.
const WeightEntry* first_ending_at_or_after(std::span<const WeightEntry> entries, std::uint32_t tsid) {
  // Bisection works because entries ascend without overlap, so their ends ascend too. The entry
  // found may start after `tsid`: among [0,3] and [5,9], 4 finds [5,9], so callers compare the
  // start themselves.
  auto it = std::lower_bound(entries.begin(), entries.end(), tsid,
                             [](const WeightEntry& e, std::uint32_t t) { return e.end < t; });
  return it == entries.end() ? nullptr : &*it;
}

// The test for a FULL b must precede the one for a FULL a, or FULL minus FULL would answer FULL.
// An empty optional tells the caller that neither operand is EMPTY or FULL, as the core requires.
std::optional<Weight> difference_short_cut(const Weight& a, const Weight& b) {
  if (a->empty()) return empty_weight();
  if (weight_is_full(b)) return empty_weight();
  if (b->empty()) return a;
  if (a == b) return empty_weight();
  if (weight_is_full(a)) return full_weight();
  return std::nullopt;
}

std::optional<Weight> intersection_short_cut(const Weight& a, const Weight& b) {
  if (a->empty() || b->empty()) return empty_weight();
  if (a == b) return a;
  if (weight_is_full(a)) return b;
  if (weight_is_full(b)) return a;
  return std::nullopt;
}

}  // namespace

PreparedWeight prepare_weight(const Weight& w) {
  auto e = w->entries();
  return PreparedWeight{std::vector<WeightEntry>(e.begin(), e.end()), w};
}

// ---- difference ----

Weight subtract_weights_core(const Weight& a, const Weight& b) {
  // Cuts the TSID line at every start and just past every end, so no entry begins or ends inside a
  // segment and its first TSID decides it whole. With a = [0,10] and b = [4,6] the cuts are 0, 4,
  // 7, 11: [0,3] and [7,10] keep a's set, and [4,6] takes the set difference.
  auto A = a->entries(), B = b->entries();
  absl::InlinedVector<std::uint64_t, 32> bounds;
  // Sixteen entries give at most 32 bounds, which fit the inline storage.
  if (A.size() + B.size() > 16) bounds.reserve(2 * (A.size() + B.size()));
  for (const WeightEntry& e : A) {
    bounds.push_back(e.start);
    // Widened before adding 1, because an end of 4294967295 would wrap to 0 in 32 bits and sort to
    // the front.
    bounds.push_back(std::uint64_t{e.end} + 1);
  }
  for (const WeightEntry& e : B) {
    bounds.push_back(e.start);
    bounds.push_back(std::uint64_t{e.end} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds.size() < 2) return empty_weight();
  WeightBuilder builder;
  SmallSetMemo<TokenSetPairKey> memo;
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::uint64_t lo = bounds[k];
    while (i < A.size() && A[i].end < lo) ++i;
    while (j < B.size() && B[j].end < lo) ++j;
    if (i == A.size() || A[i].start > lo) continue;
    const TokenSet& x = A[i].tokens;
    const auto s = static_cast<std::uint32_t>(lo);
    const auto e = static_cast<std::uint32_t>(bounds[k + 1] - 1);
    if (j == B.size() || B[j].start > lo) {
      builder.push(s, e, x);
      continue;
    }
    const TokenSet& y = B[j].tokens;
    // Nothing of x would remain, so the segment is left out; past this test the difference is
    // never empty.
    if (same_token_set(x, y) || lies_within(x, y)) continue;
    if (apart(x, y)) {
      builder.push(s, e, x);
      continue;
    }
    TokenSetPairKey key{x.identity(), y.identity()};
    // This memo is only given actual sets, never an empty optional, so a hit can be dereferenced
    // twice.
    if (const auto* hit = memo.find(key)) {
      builder.push(s, e, **hit);
      continue;
    }
    TokenSet d = intern_token_set(RangeSet::set_difference(*x, *y));
    memo.insert(key, d);
    builder.push(s, e, std::move(d));
  }
  return builder.finish();
}

Weight subtract_weights(const Weight& a, const Weight& b) {
  return internal::memoised(
      difference_short_cut(a, b), [&] { return weight_op_cache_get(OpCode::Difference, a, b); },
      [&] { return subtract_weights_core(a, b); },
      [&](const Weight& r) { weight_op_cache_put(OpCode::Difference, a, b, r); });
}

Weight subtract_weights_memo(WeightOpMemos& memos, const Weight& a, const Weight& b) {
  return internal::memoised(
      difference_short_cut(a, b), [&] { return memos.differences.find(a, b); },
      [&] { return subtract_weights_core(a, b); }, [&](const Weight& r) { memos.differences.insert(a, b, r); });
}

// ---- intersection ----

Weight weight_intersect_token_set(const WeightEntry& entry, const Weight& w) {
  if (entry.start > entry.end) internal_stop("weight entry starts after its end");
  const TokenSet& t = entry.tokens;
  auto entries = w->entries();
  WeightBuilder builder;
  SmallSetMemo<std::uintptr_t> memo;
  // The entry's range acts as a window on w. A window of [5,20] over [0,6], [8,9] and [18,30]
  // starts at [0,6] and yields at most [5,6], [8,9] and [18,20].
  const WeightEntry* first = first_ending_at_or_after(entries, entry.start);
  if (!first) return builder.finish();
  for (const WeightEntry* e = first; e != entries.data() + entries.size() && e->start <= entry.end; ++e) {
    std::uint32_t lo = std::max(e->start, entry.start), hi = std::min(e->end, entry.end);
    const TokenSet& s = e->tokens;
    if (same_token_set(s, t)) {
      builder.push(lo, hi, t);
      continue;
    }
    std::optional<TokenSet> q;
    // The set `t` is fixed for the whole call, so the identity of `s` alone is a sufficient key.
    if (const auto* hit = memo.find(s.identity())) {
      q = *hit;
    } else {
      q = intersect_token_sets(t, s);
      memo.insert(s.identity(), q);
    }
    if (q) builder.push(lo, hi, std::move(*q));
  }
  return builder.finish();
}

Weight intersect_weights_core(const Weight& a, const Weight& b) {
  auto A = a->entries(), B = b->entries();
  if (A.size() == 1 && B.size() == 1) {
    std::uint32_t lo = std::max(A[0].start, B[0].start), hi = std::min(A[0].end, B[0].end);
    if (lo > hi) return empty_weight();
    auto q = intersect_token_sets(A[0].tokens, B[0].tokens);
    if (!q) return empty_weight();
    WeightBuilder builder;
    builder.push(lo, hi, std::move(*q));
    return builder.finish();
  }
  // A one-entry operand serves as the window, so the other list is bisected; the swap is allowed
  // because intersection is symmetric.
  if (A.size() == 1) return weight_intersect_token_set(A[0], b);
  if (B.size() == 1) return weight_intersect_token_set(B[0], a);

  WeightBuilder builder;
  // Each flag holds while every entry of that operand passed so far kept its range and set, so
  // that the operand can be returned without interning a rebuilt equal.
  bool same_as_a = true, same_as_b = true;
  std::size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    const WeightEntry& x = A[i];
    const WeightEntry& y = B[j];
    std::uint32_t lo = std::max(x.start, y.start), hi = std::min(x.end, y.end);
    if (lo <= hi) {
      auto q = intersect_token_sets(x.tokens, y.tokens);
      if (!q) {
        same_as_a = same_as_b = false;
      } else {
        // Keeping the set is not enough, x must also lie inside y: [0,9] against [0,4] and [5,9]
        // clears `same_as_a` even if all sets agree.
        same_as_a = same_as_a && x.start >= y.start && x.end <= y.end && *q == x.tokens;
        same_as_b = same_as_b && y.start >= x.start && y.end <= x.end && *q == y.tokens;
        builder.push(lo, hi, std::move(*q));
      }
    } else if (x.end < y.start) {
      same_as_a = false;
    } else {
      same_as_b = false;
    }
    const bool advance_a = x.end <= y.end, advance_b = y.end <= x.end;
    if (advance_a) ++i;
    if (advance_b) ++j;
  }
  // An operand whose every entry survived whole is the result itself.
  if (i == A.size()) {
    // A flag counts only once its operand's list is used up, since entries left unread met nothing
    // and are absent from the result.
    if (same_as_a) return a;
    if (j == B.size() && same_as_b) return b;
  } else if (same_as_b) {
    return b;
  }
  return builder.finish();
}

Weight intersect_weights_uncached(const Weight& a, const Weight& b) {
  if (auto s = intersection_short_cut(a, b)) return std::move(*s);
  return intersect_weights_core(a, b);
}

Weight intersect_weights(const Weight& a, const Weight& b) {
  return internal::memoised(
      intersection_short_cut(a, b), [&] { return public_intersection_cache_get(a, b); },
      [&] { return intersect_weights_core(a, b); },
      [&](const Weight& r) { public_intersection_cache_put(a, b, r); });
}

Weight intersect_weights_memo(WeightOpMemos& memos, const Weight& a, const Weight& b) {
  return internal::memoised(
      intersection_short_cut(a, b), [&] { return memos.intersections.find(a, b); },
      [&] { return intersect_weights_uncached(a, b); }, [&](const Weight& r) { memos.intersections.insert(a, b, r); });
}

Weight intersect_weight_prepared_core(const Weight& a, std::span<const WeightEntry> b_entries) {
  WeightBuilder builder;
  SmallSetMemo<TokenSetPairKey> memo;
  const WeightEntry* b_end = b_entries.data() + b_entries.size();
  // Bisects b anew for each entry of a, so a short a need not walk a long b. `b_entries` must
  // ascend without overlap.
  for (const WeightEntry& x : a->entries()) {
    const WeightEntry* y = first_ending_at_or_after(b_entries, x.start);
    for (; y && y != b_end && y->start <= x.end; ++y) {
      auto q = memo_intersect(memo, x.tokens, y->tokens);
      if (q) builder.push(std::max(x.start, y->start), std::min(x.end, y->end), std::move(*q));
    }
  }
  return builder.finish();
}

// The result is computed from `p.entries` but cached under `p.weight`; if the two differed,
// `intersect_weights` would later be served the wrong weight.
Weight intersect_weight_prepared(const Weight& a, const PreparedWeight& p) {
  return internal::memoised(
      intersection_short_cut(a, p.weight), [&] { return public_intersection_cache_get(a, p.weight); },
      [&] { return intersect_weight_prepared_core(a, p.entries); },
      [&](const Weight& r) { public_intersection_cache_put(a, p.weight, r); });
}

// ---- predicates ----

bool weight_is_subset(const Weight& a, const Weight& b) {
  if (a->empty()) return true;
  if (weight_is_full(b)) return true;
  if (b->empty()) return false;
  if (weight_is_full(a)) return false;
  auto A = a->entries(), B = b->entries();
  std::size_t i = 0, j = 0;
  // The lowest TSID of a not yet shown to be covered. With a = [0,9] and b = [0,4], [6,9] it moves
  // from 0 to 5, where b resumes only at 6, so the answer is false.
  std::uint32_t p = A[0].start;
  for (;;) {
    while (B[j].end < p)
      if (++j == B.size()) return false;
    if (B[j].start > p) return false;
    if (!lies_within(A[i].tokens, B[j].tokens)) return false;
    const std::uint32_t la = A[i].end, lb = B[j].end;
    if (la <= lb) ++i;
    if (lb <= la) ++j;
    // Tested before b's end, because both lists may finish together and that is a success.
    if (i == A.size()) return true;
    if (j == B.size()) return false;
    // When b's entry ended first, the rest of the same a entry is still to be covered; `lb + 1`
    // cannot wrap as `lb` is below `la`.
    p = lb < la ? lb + 1 : A[i].start;
  }
}

bool weights_are_disjoint(const Weight& a, const Weight& b) {
  if (a->empty() || b->empty()) return true;
  if (a == b) return false;
  if (weight_is_full(a) || weight_is_full(b)) return false;
  auto A = a->entries(), B = b->entries();
  std::size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    if (std::max(A[i].start, B[j].start) <= std::min(A[i].end, B[j].end) && !apart(A[i].tokens, B[j].tokens))
      return false;
    if (A[i].end <= B[j].end) ++i;
    else ++j;
  }
  return true;
}

bool weight_eq(const Weight& a, const Weight& b) {
  if (a == b) return true;
  const bool fa = weight_is_full(a), fb = weight_is_full(b);
  if (fa || fb) return fa && fb;
  // Comparing entry by entry relies on coalesced lists: [0,9] and the split [0,4], [5,9] with the
  // same set would count as different.
  auto A = a->entries(), B = b->entries();
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (A[i].start != B[i].start || A[i].end != B[i].end || !same_token_set(A[i].tokens, B[i].tokens)) return false;
  return true;
}

}  // namespace quarvel::ds
