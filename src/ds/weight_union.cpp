/*
 * Computes the union of weights TSID by TSID and memoises costly steps by operand identity. Cheap
 * answers come first (FULL, no entries, the same record). After them a kernel cuts the TSID line
 * at entry borders and hands the stretches to a WeightBuilder in ascending order. Two operands
 * take a pairwise merge; collections go to the single-TSID path, a pairwise fold or the n-ary
 * kernels. The n-ary kernels borrow pointers into the operands, so these must stay alive and
 * unchanged until the call returns.
 */
#include "ds/weight_union.hpp"

#include <algorithm>

#include "ds/internal/memoised.hpp"
#include "ds/weight_caches.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds {

// ---- memos ----

WeightPairMemo::Key WeightPairMemo::key(const Weight& a, const Weight& b) const {
  std::uintptr_t x = a.identity(), y = b.identity();
  // With unordered_ set the smaller identity goes first, so identities (9, 4) and (4, 9) both give
  // the key {4, 9}; otherwise operand order stays part of the key.
  if (unordered_ && y < x) std::swap(x, y);
  return Key{x, y};
}

std::size_t WeightPairMemo::KeyHash::operator()(const Key& k) const {
  platform::MultiplicativeHasher h;
  h.add_word(k.first);
  h.add_word(k.second);
  return static_cast<std::size_t>(h.finish() ^ (h.finish() >> 29));
}

Weight WeightPairMemo::find(const Weight& a, const Weight& b) const {
  auto it = table_.find(key(a, b));
  return it == table_.end() ? Weight() : it->second.result;
}

void WeightPairMemo::insert(const Weight& a, const Weight& b, Weight result) {
  table_.insert_or_assign(key(a, b), Entry{a, b, std::move(result)});
}

std::size_t TokenSetListMemo::KeyHash::operator()(const Key& k) const {
  platform::MultiplicativeHasher h;
  h.add_word(k.size());
  for (std::uintptr_t id : k) h.add_word(id);
  return static_cast<std::size_t>(h.finish() ^ (h.finish() >> 29));
}
// A null handle means a miss. Keys match as exact sequences and hold bare identities, so the sets
// behind them must outlive the memo; the n-ary union ensures this with a memo local to one call.
TokenSet TokenSetListMemo::find(const Key& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? TokenSet() : it->second;
}
void TokenSetListMemo::insert(Key key, TokenSet set) { table_.insert_or_assign(std::move(key), std::move(set)); }

std::size_t KeyListMemo::KeyHash::operator()(const Key& k) const {
  platform::MultiplicativeHasher h;
  h.add_word(k.size());
  for (std::uint32_t key : k) h.add_word(key);
  return static_cast<std::size_t>(h.finish() ^ (h.finish() >> 29));
}
const Weight* KeyListMemo::find(const Key& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}
void KeyListMemo::insert(Key key, Weight w) { table_.insert_or_assign(std::move(key), std::move(w)); }

// ---- two operands ----

namespace {

// A stretch end from a u64 boundary: 2^32 gives 4294967295.
std::uint32_t stretch_end(std::uint64_t next) { return static_cast<std::uint32_t>(next - 1); }

// Answers unions that need no merge; nullopt tells the caller to go on. FULL is tested first, so
// FULL with an empty operand gives FULL, and the pairwise core, which must not see FULL, is not
// reached with it.
std::optional<Weight> union_short_cut(const Weight& a, const Weight& b) {
  if (weight_is_full(a) || weight_is_full(b)) return full_weight();
  if (a->empty()) return b;
  if (b->empty()) return a;
  if (a == b) return a;
  return std::nullopt;
}

void push_all(WeightBuilder& builder, const Weight& w) {
  for (const WeightEntry& e : w->entries()) builder.push(e.start, e.end, e.tokens);
}

// No entry begins or stops inside a stretch between two bounds, so testing its first TSID settles
// all of it. With x on 2-5 and y on 4-9 the bounds are 2, 4, 6, 10: x alone on 2-3, both on 4-5, y
// alone on 6-9.
Weight union_one_entry_each(const WeightEntry& x, const WeightEntry& y) {
  std::array<std::uint64_t, 4> bounds{};
  std::size_t len = 0;
  insert_segment_boundary(bounds, len, x.start);
  // Taken in 64 bits because an end of 4294967295 gives the boundary 4294967296, which would wrap
  // to 0 in 32 bits.
  insert_segment_boundary(bounds, len, std::uint64_t{x.end} + 1);
  insert_segment_boundary(bounds, len, y.start);
  insert_segment_boundary(bounds, len, std::uint64_t{y.end} + 1);
  WeightBuilder builder;
  for (std::size_t i = 0; i + 1 < len; ++i) {
    std::uint64_t s = bounds[i];
    bool in_x = s >= x.start && s <= x.end;
    bool in_y = s >= y.start && s <= y.end;
    auto lo = static_cast<std::uint32_t>(s);
    auto hi = stretch_end(bounds[i + 1]);
    if (in_x && in_y) builder.push(lo, hi, union_token_sets(x.tokens, y.tokens));
    else if (in_x) builder.push(lo, hi, x.tokens);
    else if (in_y) builder.push(lo, hi, y.tokens);
  }
  return builder.finish();
}

// Walks both entry lists with a movable start in each current entry.
Weight union_general_merge(const Weight& a, const Weight& b) {
  // sa and sb mark the first TSID not yet written in each current entry. For A = S on 0-9 and B =
  // T on 3-5, U on 8-12 the pushes are S on 0-2, S with T on 3-5, S on 6-7, S with U on 8-9 and U
  // on 10-12.
  auto A = a->entries(), B = b->entries();
  std::size_t i = 0, j = 0;
  std::uint32_t sa = A.empty() ? 0 : A[0].start;
  std::uint32_t sb = B.empty() ? 0 : B[0].start;
  WeightBuilder builder;
  auto next_a = [&] {
    if (++i < A.size()) sa = A[i].start;
  };
  auto next_b = [&] {
    if (++j < B.size()) sb = B[j].start;
  };
  while (i < A.size() || j < B.size()) {
    if (i == A.size()) {
      builder.push(sb, B[j].end, B[j].tokens);
      next_b();
      continue;
    }
    if (j == B.size()) {
      builder.push(sa, A[i].end, A[i].tokens);
      next_a();
      continue;
    }
    const WeightEntry& ca = A[i];
    const WeightEntry& cb = B[j];
    if (sb > ca.end) {
      builder.push(sa, ca.end, ca.tokens);
      next_a();
      continue;
    }
    if (sa > cb.end) {
      builder.push(sb, cb.end, cb.tokens);
      next_b();
      continue;
    }
    // From here the entries overlap. The part before the later start belongs to one side and goes
    // out first, which leaves sa equal to sb.
    if (sa < sb) {
      builder.push(sa, sb - 1, ca.tokens);
      sa = sb;
    } else if (sb < sa) {
      builder.push(sb, sa - 1, cb.tokens);
      sb = sa;
    }
    std::uint32_t e = std::min(ca.end, cb.end);
    builder.push(sa, e, union_token_sets(ca.tokens, cb.tokens));
    // e is the smaller end, so at least one side ends there. A longer entry stays current from e +
    // 1, which cannot wrap because that entry reaches beyond e.
    bool a_ends = ca.end == e, b_ends = cb.end == e;
    if (a_ends && b_ends) {
      next_a();
      next_b();
    } else if (a_ends) {
      sb = e + 1;
      next_a();
    } else if (b_ends) {
      sa = e + 1;
      next_b();
    } else {
      internal_stop("internal error: entered unreachable code");
    }
  }
  return builder.finish();
}

}  // namespace

Weight union_two_weights_core(const Weight& a, const Weight& b) {
  if (a->empty()) return b;
  if (b->empty()) return a;
  auto A = a->entries(), B = b->entries();
  // Operands that lie wholly apart are joined without comparing entries; the lower one is pushed
  // first to keep starts ascending.
  if (A.back().end < B.front().start) {
    WeightBuilder builder;
    push_all(builder, a);
    push_all(builder, b);
    return builder.finish();
  }
  if (B.back().end < A.front().start) {
    WeightBuilder builder;
    push_all(builder, b);
    push_all(builder, a);
    return builder.finish();
  }
  if (A.size() == 1 && B.size() == 1) return union_one_entry_each(A[0], B[0]);
  return union_general_merge(a, b);
}

Weight union_two_weights(const Weight& a, const Weight& b) {
  return internal::memoised(
      union_short_cut(a, b), [&] { return weight_op_cache_get(OpCode::Union, a, b); },
      [&] { return union_two_weights_core(a, b); },
      [&](const Weight& r) { weight_op_cache_put(OpCode::Union, a, b, r); });
}

Weight union_two_weights_memo(WeightUnionMemo& memo, const Weight& a, const Weight& b) {
  return internal::memoised(
      union_short_cut(a, b), [&] { return memo.find(a, b); }, [&] { return union_two_weights_core(a, b); },
      [&](const Weight& r) { memo.insert(a, b, r); });
}

// ---- many operands ----

std::optional<Weight> union_single_tsid_weights(std::span<const Weight* const> inputs) {
  // All or nothing: the first operand that does not fit ends the attempt, and the caller takes
  // another route. Operands S at 7, T at 3 and U at 7 become (3, T), (7, S), (7, U).
  std::vector<TsidTokenSet> points;
  points.reserve(inputs.size());
  for (const Weight* w : inputs) {
    if ((*w)->size() != 1) return std::nullopt;
    const WeightEntry& e = (*w)->entries()[0];
    if (e.start != e.end || e.start == MAX_U32) return std::nullopt;
    points.emplace_back(e.start, e.tokens);
  }
  std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return weight_from_tsid_token_pairs_union(std::move(points));
}

// One or two sets are answered without the memo. For longer lists all ranges are gathered, sorted
// and joined in one pass, so no intermediate union is interned for each operand.
std::optional<TokenSet> union_token_set_list(std::span<const TokenSet* const> sets, TokenSetListMemo& memo) {
  if (sets.empty()) return std::nullopt;
  if (sets.size() == 1) return *sets[0];
  if (sets.size() == 2) return union_token_sets(*sets[0], *sets[1]);
  TokenSetListMemo::Key key;
  key.reserve(sets.size());
  for (const TokenSet* s : sets) key.push_back(s->identity());
  if (TokenSet hit = memo.find(key)) return hit;
  absl::InlinedVector<TokenRange, 32> ranges;
  for (const TokenSet* s : sets) {
    auto r = (*s)->ranges();
    ranges.insert(ranges.end(), r.begin(), r.end());
  }
  if (ranges.empty()) return std::nullopt;
  std::sort(ranges.begin(), ranges.end(), [](const TokenRange& x, const TokenRange& y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  RangeSet merged;
  for (const TokenRange& r : ranges) merged.append_joining(r.start, r.end);
  TokenSet result = intern_token_set(std::move(merged));
  memo.insert(std::move(key), result);
  return result;
}

namespace {

// Borrows the token set from an operand's entry without holding a handle, so it is valid only
// while that operand lives. Both bounds are inclusive.
struct EntryRef {
  const TokenSet* set;
  std::uint32_t start;
  std::uint32_t end;
};
using EntryRefs = absl::InlinedVector<EntryRef, 32>;
using SetRefs = absl::InlinedVector<const TokenSet*, 16>;

// Brings a covering list into one form for the memo key. Repeats can go because a set joined with
// itself is unchanged.
void sort_unique_by_identity(SetRefs& sets) {
  std::sort(sets.begin(), sets.end(), [](const TokenSet* x, const TokenSet* y) { return x->identity() < y->identity(); });
  sets.erase(std::unique(sets.begin(), sets.end(),
                         [](const TokenSet* x, const TokenSet* y) { return x->identity() == y->identity(); }),
             sets.end());
}

// Collects, for each stretch between neighbouring boundaries, the sets of the entries covering it.
// Entries must be sorted by start. Entries on 0-9, 2-4 and 6-12 give the bounds 0, 2, 5, 6, 10, 13
// and five stretches, of which the one at 5 has the first entry alone.
Weight nary_stretch_scan(const EntryRefs& entries, TokenSetListMemo& memo) {
  absl::InlinedVector<std::uint64_t, 128> bounds;
  for (const EntryRef& e : entries) {
    bounds.push_back(e.start);
    bounds.push_back(std::uint64_t{e.end} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  WeightBuilder builder;
  SetRefs covering;
  // Passes entries that ended before the stretch and never goes back, as stretches ascend. Ended
  // entries can still follow an open one, so the inner loop tests each end again.
  std::size_t cursor = 0;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::uint64_t s = bounds[k];
    std::uint64_t e = bounds[k + 1] - 1;
    while (cursor < entries.size() && entries[cursor].end < s) ++cursor;
    covering.clear();
    for (std::size_t i = cursor; i < entries.size() && entries[i].start <= s; ++i)
      if (entries[i].end >= e) covering.push_back(entries[i].set);
    sort_unique_by_identity(covering);
    if (auto u = union_token_set_list({covering.data(), covering.size()}, memo))
      builder.push(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e), std::move(*u));
  }
  return builder.finish();
}

// Keeps a count for each active set while moving over starts and ends, so a long entry is not
// visited again at every stretch. The same set on 0-9 and 5-14 counts 1 at 0, 2 at 5, 1 at 10 and
// is removed at 15, with pushes for 0-4, 5-9 and 10-14.
Weight nary_event_sweep(const EntryRefs& starts, TokenSetListMemo& memo) {
  struct EndEvent {
    std::uint64_t pos;
    const TokenSet* set;
  };
  std::vector<EndEvent> ends;
  ends.reserve(starts.size());
  for (const EntryRef& e : starts) ends.push_back(EndEvent{std::uint64_t{e.end} + 1, e.set});
  std::sort(ends.begin(), ends.end(), [](const EndEvent& x, const EndEvent& y) { return x.pos < y.pos; });
  // The active multiset, ordered by identity: (set, count).
  absl::InlinedVector<std::pair<const TokenSet*, std::uint32_t>, 16> active;
  auto find_active = [&](const TokenSet* s) {
    return std::lower_bound(active.begin(), active.end(), s->identity(),
                            [](const auto& a, std::uintptr_t id) { return a.first->identity() < id; });
  };
  WeightBuilder builder;
  SetRefs distinct;
  std::size_t si = 0, ei = 0;
  while (si < starts.size() || ei < ends.size()) {
    std::uint64_t p = si < starts.size() ? std::min<std::uint64_t>(starts[si].start, ends[ei].pos) : ends[ei].pos;
    // An end position is one past the last TSID, so ends are taken off before starts at the same
    // position are put on: an entry ending at 4 must not count at 5.
    for (; ei < ends.size() && ends[ei].pos == p; ++ei) {
      auto it = find_active(ends[ei].set);
      if (it == active.end() || it->first->identity() != ends[ei].set->identity())
        internal_stop("n-ary union ended a set that is not active");
      if (--it->second == 0) active.erase(it);
    }
    for (; si < starts.size() && starts[si].start == p; ++si) {
      auto it = find_active(starts[si].set);
      if (it != active.end() && it->first->identity() == starts[si].set->identity()) ++it->second;
      else active.insert(it, {starts[si].set, 1});
    }
    if (ei == ends.size()) break;
    std::uint64_t q = ends[ei].pos;
    if (si < starts.size()) q = std::min<std::uint64_t>(q, starts[si].start);
    if (active.empty()) continue;
    distinct.clear();
    // active has one slot per set, ordered by identity, so this list already has the form the memo
    // key needs.
    for (const auto& [set, n] : active) distinct.push_back(set);
    auto u = union_token_set_list({distinct.data(), distinct.size()}, memo);
    if (!u) internal_stop("non-empty active set has a token union");
    builder.push(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q - 1), std::move(*u));
  }
  return builder.finish();
}

// The stretch scan can revisit long entries at each boundary, which costs little on short lists;
// from 64 entries on the sweep takes over.
constexpr std::size_t EVENT_SWEEP_MIN_ENTRIES = 64;

}  // namespace

Weight union_weights_nary(std::span<const Weight* const> inputs) {
  EntryRefs entries;
  for (const Weight* w : inputs)
    for (const WeightEntry& e : (*w)->entries()) entries.push_back(EntryRef{&e.tokens, e.start, e.end});
  if (entries.empty()) return empty_weight();
  std::sort(entries.begin(), entries.end(), [](const EntryRef& x, const EntryRef& y) {
    if (x.start != y.start) return x.start < y.start;
    if (x.end != y.end) return x.end < y.end;
    return x.set->identity() < y.set->identity();
  });
  // Comparing neighbours is enough because starts ascend: if each entry ends before the next
  // begins, no two overlap and no token union is needed.
  bool disjoint = true;
  for (std::size_t i = 0; i + 1 < entries.size() && disjoint; ++i) disjoint = entries[i].end < entries[i + 1].start;
  if (disjoint) {
    WeightBuilder builder;
    for (const EntryRef& e : entries) builder.push(e.start, e.end, *e.set);
    return builder.finish();
  }
  TokenSetListMemo memo;
  if (entries.size() < EVENT_SWEEP_MIN_ENTRIES) return nary_stretch_scan(entries, memo);
  return nary_event_sweep(entries, memo);
}

namespace {
using WeightRefs = absl::InlinedVector<const Weight*, 8>;

WeightRefs refs_of(std::span<const Weight> weights) {
  WeightRefs refs;
  refs.reserve(weights.size());
  for (const Weight& w : weights) refs.push_back(&w);
  return refs;
}

// Step 1 of the collection union: FULL ends the walk (returned as true),
// weights without entries are skipped.
bool gather(std::span<const Weight* const> weights, WeightRefs& out) {
  for (const Weight* w : weights) {
    // out may be partly filled at this point; both callers ignore it and answer FULL.
    if (weight_is_full(*w)) return true;
    if (!(*w)->empty()) out.push_back(w);
  }
  return false;
}

void sort_unique(WeightRefs& refs) {
  std::sort(refs.begin(), refs.end(), [](const Weight* x, const Weight* y) { return x->identity() < y->identity(); });
  refs.erase(std::unique(refs.begin(), refs.end(), [](const Weight* x, const Weight* y) { return *x == *y; }),
             refs.end());
}

template <typename Pairwise>
Weight fold(const WeightRefs& refs, Pairwise&& pairwise) {
  Weight acc = *refs[0];
  for (std::size_t i = 1; i < refs.size(); ++i) acc = pairwise(acc, *refs[i]);
  return acc;
}

// Up to four weights with entries keep their input order and are not sorted. Five or more are
// deduplicated first, and the remaining count decides: unless the single-TSID path applies, three
// distinct records are folded and five go through the n-ary union.
template <typename Pairwise>
Weight collection_union(std::span<const Weight* const> weights, Pairwise&& pairwise) {
  WeightRefs refs;
  if (gather(weights, refs)) return full_weight();
  if (refs.empty()) return empty_weight();
  if (refs.size() == 1) return *refs[0];
  std::span<const Weight* const> view(refs.data(), refs.size());
  if (refs.size() <= 4) {
    if (auto fast = union_single_tsid_weights(view)) return std::move(*fast);
    return fold(refs, pairwise);
  }
  sort_unique(refs);
  view = {refs.data(), refs.size()};
  if (refs.size() == 1) return *refs[0];
  if (auto fast = union_single_tsid_weights(view)) return std::move(*fast);
  if (refs.size() >= 5) return union_weights_nary(view);
  return fold(refs, pairwise);
}

}  // namespace

Weight union_weights_nary(std::span<const Weight> inputs) {
  WeightRefs refs = refs_of(inputs);
  return union_weights_nary(std::span<const Weight* const>(refs.data(), refs.size()));
}

Weight union_weights(std::span<const Weight* const> weights) {
  return collection_union(weights, [](const Weight& a, const Weight& b) { return union_two_weights(a, b); });
}
Weight union_weights(std::span<const Weight> weights) {
  WeightRefs refs = refs_of(weights);
  return union_weights(std::span<const Weight* const>(refs.data(), refs.size()));
}

Weight union_weights_memo(WeightUnionMemo& memo, std::span<const Weight* const> weights) {
  return collection_union(weights,
                          [&memo](const Weight& a, const Weight& b) { return union_two_weights_memo(memo, a, b); });
}
Weight union_weights_memo(WeightUnionMemo& memo, std::span<const Weight> weights) {
  WeightRefs refs = refs_of(weights);
  return union_weights_memo(memo, std::span<const Weight* const>(refs.data(), refs.size()));
}

// Removes repeats even from two operands, and does not touch the pairwise cache that union_weights
// uses when it folds.
Weight union_weights_no_fold(std::span<const Weight* const> weights) {
  WeightRefs refs;
  if (gather(weights, refs)) return full_weight();
  if (refs.size() >= 2) sort_unique(refs);
  if (refs.empty()) return empty_weight();
  if (refs.size() == 1) return *refs[0];
  std::span<const Weight* const> view(refs.data(), refs.size());
  if (auto fast = union_single_tsid_weights(view)) return std::move(*fast);
  return union_weights_nary(view);
}
Weight union_weights_no_fold(std::span<const Weight> weights) {
  WeightRefs refs = refs_of(weights);
  return union_weights_no_fold(std::span<const Weight* const>(refs.data(), refs.size()));
}

Weight union_weight_vec(std::vector<Weight>&& weights) {
  // The union comes before clear() because the references used inside it point into this vector.
  Weight result = union_weights(std::span<const Weight>(weights));
  weights.clear();
  return result;
}

void union_weight_lists_by_label(absl::btree_map<std::uint32_t, std::vector<Weight>>&& lists,
                                 std::vector<std::pair<std::uint32_t, Weight>>& out) {
  // The map yields labels in ascending order, so out gains one pair per label after what it
  // already held. An empty list gives EMPTY.
  for (auto& [label, list] : lists) out.emplace_back(label, union_weight_vec(std::move(list)));
  lists.clear();
}

}  // namespace quarvel::ds
