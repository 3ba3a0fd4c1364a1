// The overlap of two support weights that share a (TSID, token) pair, as the
// merge strategies of weighted minimization compare two states on it.
//
// Without a FULL support the overlap is never built: the two-support tests
// read it stretch by stretch, with the same answers as the single-mask tests
// on the built intersection. With a FULL support the overlap is the other
// support, built as the intersection. A FULL weight under test is read by
// its meaning (every pair), not by its stored entry: it meets any non-empty
// overlap, and it agrees with another weight exactly when that one holds the
// whole overlap.
#pragma once

#include <optional>

#include "automata/automaton_model.hpp"
#include "automata/weighted_u32/weight_agreement.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::automata::weighted_u32::internal {

// FULL by shape, with the entry's TSID read in place first: the tests below
// ask this of every weight they meet, and almost none is FULL.
inline bool full(const ds::Weight& w) {
  if (w->size() != 1) return false;
  const ds::WeightEntry& e = w->entries()[0];
  return e.start == ds::MAX_U32 && e.end == ds::MAX_U32 && ds::weight_is_full(w);
}

class SupportOverlap {
 public:
  SupportOverlap(const ds::Weight& a, const ds::Weight& b) : a_(a), b_(b) {
    if (full(a) || full(b)) built_ = ds::intersect_weights(a, b);
  }
  // An overlap already built.
  explicit SupportOverlap(const ds::Weight& overlap) : a_(overlap), b_(overlap), built_(overlap) {}
  // w shares no pair with the overlap.
  bool misses(const ds::Weight& w) const {
    if (built_) return ds::weights_disjoint(w, *built_);
    return !full(w) && weight_absent_on(w, a_, b_);
  }
  // x and y hold the same pairs of the overlap.
  bool agree(const ds::Weight& x, const ds::Weight& y) const {
    if (x == y) return true;
    if (built_ && full(*built_)) return ds::weight_eq(x, y);
    bool full_x = full(x), full_y = full(y);
    if (full_x || full_y) {
      if (full_x && full_y) return true;
      return ds::weight_is_subset(overlap(), full_x ? y : x);
    }
    return built_ ? weights_agree_within(x, y, *built_) : weights_agree_within_both(x, y, a_, b_);
  }

 private:
  const ds::Weight& overlap() const {
    if (!built_) built_ = ds::intersect_weights(a_, b_);
    return *built_;
  }
  const ds::Weight& a_;
  const ds::Weight& b_;
  mutable std::optional<ds::Weight> built_;
};

// Two label-ordered (label, weight) lists do the same on the overlap: a label
// on one side only must miss it; on both sides the two must hold the same
// pairs of it (which two that miss it do).
template <class List, class LabelOf, class WeightOf>
bool transitions_agree_on(const List& a, const List& b, const SupportOverlap& overlap, LabelOf&& label_of,
                          WeightOf&& weight_of) {
  std::size_t i = 0, j = 0;
  LabelLess less;
  while (i < a.size() || j < b.size()) {
    if (j >= b.size() || (i < a.size() && less(label_of(a[i]), label_of(b[j])))) {
      if (!overlap.misses(weight_of(a[i++]))) return false;
    } else if (i >= a.size() || less(label_of(b[j]), label_of(a[i]))) {
      if (!overlap.misses(weight_of(b[j++]))) return false;
    } else {
      // Agreement on the overlap covers the cases where one or both miss it.
      const ds::Weight &x = weight_of(a[i++]), &y = weight_of(b[j++]);
      if (!ds::weight_eq(x, y) && !overlap.agree(x, y)) return false;
    }
  }
  return true;
}

}  // namespace quarvel::automata::weighted_u32::internal
