#include "automata/weighted_u32/weight_agreement.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace quarvel::automata::weighted_u32 {
namespace {

using ds::TokenRange;
using ds::TokenSet;
using ds::Weight;
using ds::WeightEntry;

constexpr std::uint64_t PAST_LAST = std::uint64_t{1} << 32;

// Walks the TSID axis over N weights at once, stretch by stretch: on a
// stretch every weight keeps one entry or stays without one.
template <std::size_t N>
class StretchSweep {
 public:
  explicit StretchSweep(std::array<const Weight*, N> weights) {
    for (std::size_t i = 0; i < N; ++i) lists_[i] = (*weights[i])->entries();
  }

  // False once the sweep is past the last TSID or a weight named in
  // `required` has no entry left; else `sets` holds each weight's set on the
  // stretch (null where it has no entry).
  bool next(std::array<const TokenSet*, N>& sets, std::array<bool, N> required) {
    if (pos_ >= PAST_LAST) return false;
    std::uint64_t end = PAST_LAST - 1;
    for (std::size_t i = 0; i < N; ++i) {
      std::span<const WeightEntry> list = lists_[i];
      while (index_[i] < list.size() && list[index_[i]].end < pos_) ++index_[i];
      if (index_[i] >= list.size()) {
        if (required[i]) return false;
        sets[i] = nullptr;
        continue;
      }
      const WeightEntry& e = list[index_[i]];
      if (e.start <= pos_) {
        sets[i] = &e.tokens;
        end = std::min<std::uint64_t>(end, e.end);
      } else {
        sets[i] = nullptr;
        end = std::min<std::uint64_t>(end, std::uint64_t{e.start} - 1);
      }
    }
    pos_ = end + 1;
    return true;
  }

 private:
  std::array<std::span<const WeightEntry>, N> lists_;
  std::array<std::size_t, N> index_{};
  std::uint64_t pos_ = 0;
};

// Forward cursor over one token set's ranges: membership of a token and the
// last token from there on with the same membership.
class MembershipCursor {
 public:
  explicit MembershipCursor(const TokenSet* set) {
    if (set) ranges_ = (*set)->ranges();
  }
  bool at(std::uint64_t token, std::uint64_t& same_until) {
    while (index_ < ranges_.size() && ranges_[index_].end < token) ++index_;
    if (index_ >= ranges_.size()) {
      same_until = PAST_LAST - 1;
      return false;
    }
    const TokenRange& r = ranges_[index_];
    if (r.start <= token) {
      same_until = r.end;
      return true;
    }
    same_until = std::uint64_t{r.start} - 1;
    return false;
  }

 private:
  std::span<const TokenRange> ranges_;
  std::size_t index_ = 0;
};

// x and y hold every token of [lo, hi] alike; cursors move forward only, so
// successive ranges must ascend.
bool agree_on_range(MembershipCursor& x, MembershipCursor& y, std::uint64_t lo, std::uint64_t hi) {
  for (std::uint64_t pos = lo; pos <= hi;) {
    std::uint64_t ex = 0, ey = 0;
    if (x.at(pos, ex) != y.at(pos, ey)) return false;
    pos = std::min(ex, ey) + 1;
  }
  return true;
}

bool same_sets(const TokenSet* a, const TokenSet* b) {
  return *a == *b || ((*a)->count() == (*b)->count() && ds::token_set_eq(*a, *b));
}

// Calls `visit(lo, hi)` for every range of x ∩ y in ascending order until it
// returns false; returns false when it did.
template <class Visit>
bool for_each_intersection_range(const TokenSet& x, const TokenSet& y, Visit&& visit) {
  auto a = x->ranges(), b = y->ranges();
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::uint32_t lo = std::max(a[i].start, b[j].start), hi = std::min(a[i].end, b[j].end);
    if (lo <= hi && !visit(lo, hi)) return false;
    if (a[i].end < b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

}  // namespace

std::optional<TokenRange> first_intersection_range(const TokenSet& x, const TokenSet& y) {
  std::optional<TokenRange> first;
  for_each_intersection_range(x, y, [&](std::uint32_t lo, std::uint32_t hi) {
    first = TokenRange{lo, hi};
    return false;
  });
  return first;
}

bool token_sets_share_token(const TokenSet& x, const TokenSet& y, const TokenSet& z) {
  // Interned sets: a repeated record reduces the test to two sets.
  if (x == y || x == z) return x == y && x == z ? !x->empty() : first_intersection_range(y, z).has_value();
  if (y == z) return first_intersection_range(x, y).has_value();
  std::array<std::span<const TokenRange>, 3> lists{x->ranges(), y->ranges(), z->ranges()};
  std::array<std::size_t, 3> at{};
  for (const auto& l : lists) {
    if (l.empty()) return false;
  }
  for (;;) {
    std::uint32_t lo = 0, hi = ds::MAX_U32;
    for (std::size_t k = 0; k < 3; ++k) {
      lo = std::max(lo, lists[k][at[k]].start);
      hi = std::min(hi, lists[k][at[k]].end);
    }
    if (lo <= hi) return true;
    for (std::size_t k = 0; k < 3; ++k) {
      if (lists[k][at[k]].end == hi && ++at[k] >= lists[k].size()) return false;
    }
  }
}

bool weights_agree_within(const Weight& a, const Weight& b, const Weight& mask) {
  if (a == b || ds::weight_is_empty(mask)) return true;
  StretchSweep<3> sweep({&a, &b, &mask});
  std::array<const TokenSet*, 3> sets{};
  while (sweep.next(sets, {false, false, true})) {
    const TokenSet *sa = sets[0], *sb = sets[1], *m = sets[2];
    if (m == nullptr || (sa == nullptr && sb == nullptr)) continue;
    if (sa != nullptr && sb != nullptr) {
      if (same_sets(sa, sb)) continue;
      MembershipCursor x(sa), y(sb);
      for (TokenRange r : (*m)->ranges()) {
        if (!agree_on_range(x, y, r.start, r.end)) return false;
      }
      continue;
    }
    if (first_intersection_range(sa ? *sa : *sb, *m)) return false;
  }
  return true;
}

bool weight_absent_on(const Weight& w, const Weight& m1, const Weight& m2) {
  if (ds::weight_is_empty(w) || ds::weight_is_empty(m1) || ds::weight_is_empty(m2)) return true;
  // The TSID ranges all three entry lists cover, walked in one pass: where
  // the current entries meet, their sets are tested; then every list whose
  // entry ends first moves on.
  std::array<std::span<const WeightEntry>, 3> lists{w->entries(), m1->entries(), m2->entries()};
  std::array<std::size_t, 3> at{};
  for (;;) {
    std::uint32_t lo = 0, hi = ds::MAX_U32;
    for (std::size_t k = 0; k < 3; ++k) {
      lo = std::max(lo, lists[k][at[k]].start);
      hi = std::min(hi, lists[k][at[k]].end);
    }
    if (lo <= hi && token_sets_share_token(lists[0][at[0]].tokens, lists[1][at[1]].tokens, lists[2][at[2]].tokens)) {
      return false;
    }
    // On a meeting the lists ending at hi move; apart, those ending before lo.
    std::uint32_t bound = lo <= hi ? hi : lo - 1;
    for (std::size_t k = 0; k < 3; ++k) {
      if (lists[k][at[k]].end <= bound && ++at[k] >= lists[k].size()) return true;
    }
  }
}

bool weights_agree_within_both(const Weight& a, const Weight& b, const Weight& c, const Weight& d) {
  if (a == b) return true;
  StretchSweep<4> sweep({&a, &b, &c, &d});
  std::array<const TokenSet*, 4> sets{};
  while (sweep.next(sets, {false, false, true, true})) {
    const TokenSet *sa = sets[0], *sb = sets[1], *sc = sets[2], *sd = sets[3];
    if (sc == nullptr || sd == nullptr || !first_intersection_range(*sc, *sd)) continue;
    if (sa == nullptr && sb == nullptr) continue;
    if (sa == nullptr || sb == nullptr) {
      if (token_sets_share_token(sa ? *sa : *sb, *sc, *sd)) return false;
      continue;
    }
    if (same_sets(sa, sb)) continue;
    MembershipCursor x(sa), y(sb);
    if (!for_each_intersection_range(*sc, *sd, [&](std::uint32_t lo, std::uint32_t hi) {
          return agree_on_range(x, y, lo, hi);
        })) {
      return false;
    }
  }
  return true;
}

}  // namespace quarvel::automata::weighted_u32
