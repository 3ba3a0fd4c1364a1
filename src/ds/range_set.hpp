// Sets of unsigned integers held as inclusive ranges.
//
// Canonical form, kept by every operation: ranges ascending, disjoint and
// never touching (a range ending at e and one starting at e + 1 are one
// range), with `count` the number of integers covered. Two sets are equal
// exactly when their range lists are equal. No arithmetic wraps: a range
// may end at the type's largest value.
//
// `RangeSet` (u32) is the plain, mutable, uninterned form of a token set.
// It is what a stage edits privately (insert, remove, unite); it must be
// interned with `intern_token_set` before it can enter a `Weight`.
// `U64RangeSet` holds the value ranges of the vocabulary prefix tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

namespace quarvel::ds {

template <typename T>
struct BasicRange {
  T start;
  T end;  // inclusive
  friend bool operator==(const BasicRange&, const BasicRange&) = default;
};

template <typename T>
class BasicRangeSet {
 public:
  using Range = BasicRange<T>;
  using Ranges = absl::InlinedVector<Range, 2>;
  static constexpr T MAX = std::numeric_limits<T>::max();

  BasicRangeSet() = default;

  static BasicRangeSet single(T value) { return range(value, value); }
  static BasicRangeSet range(T lo, T hi) {
    BasicRangeSet s;
    if (lo <= hi) s.push_back_unchecked(lo, hi);
    return s;
  }
  // Any ranges in any order; overlapping and touching ranges join, a pair
  // with start > end contributes nothing.
  static BasicRangeSet from_ranges(std::span<const Range> ranges) {
    std::vector<Range> sorted;
    sorted.reserve(ranges.size());
    for (const Range& r : ranges)
      if (r.start <= r.end) sorted.push_back(r);
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    BasicRangeSet s;
    for (const Range& r : sorted) s.append_joining(r.start, r.end);
    return s;
  }
  // An unsorted id list; repeats are dropped.
  static BasicRangeSet from_ids(std::span<const T> ids) {
    std::vector<T> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    BasicRangeSet s;
    for (T id : sorted) s.append_joining(id, id);
    return s;
  }

  std::uint64_t count() const { return count_; }
  bool empty() const { return ranges_.empty(); }
  std::size_t range_count() const { return ranges_.size(); }
  std::span<const Range> ranges() const { return {ranges_.data(), ranges_.size()}; }

  bool contains(T value) const {
    // The range with the largest start not above the value.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                               [](T v, const Range& r) { return v < r.start; });
    return it != ranges_.begin() && std::prev(it)->end >= value;
  }

  void insert(T value) { insert_range(value, value); }
  // Inserts [lo, hi]; overlapping and touching ranges join.
  void insert_range(T lo, T hi) {
    if (lo > hi) return;
    // First range that could join: its end + 1 >= lo.
    auto first = std::lower_bound(ranges_.begin(), ranges_.end(), lo, [](const Range& r, T v) {
      return r.end != MAX && r.end + 1 < v;
    });
    auto last = first;
    T new_lo = lo, new_hi = hi;
    // Join every range whose start <= hi + 1.
    while (last != ranges_.end() && (hi == MAX || last->start <= hi + 1)) {
      new_lo = std::min(new_lo, last->start);
      new_hi = std::max(new_hi, last->end);
      count_ -= width(*last);
      ++last;
    }
    if (first == last) {
      ranges_.insert(first, Range{new_lo, new_hi});
    } else {
      *first = Range{new_lo, new_hi};
      ranges_.erase(first + 1, last);
    }
    count_ += width(Range{new_lo, new_hi});
  }
  void remove(T value) { remove_range(value, value); }
  void remove_range(T lo, T hi) {
    if (lo > hi || ranges_.empty()) return;
    Ranges out;
    out.reserve(ranges_.size() + 1);
    count_ = 0;
    for (const Range& r : ranges_) {
      if (r.end < lo || r.start > hi) {
        out.push_back(r);
        count_ += width(r);
        continue;
      }
      if (r.start < lo) {
        out.push_back(Range{r.start, static_cast<T>(lo - 1)});
        count_ += width(out.back());
      }
      if (r.end > hi) {
        out.push_back(Range{static_cast<T>(hi + 1), r.end});
        count_ += width(out.back());
      }
    }
    ranges_ = std::move(out);
  }
  void unite(const BasicRangeSet& other) { *this = set_union(*this, other); }

  // Appends a range that starts after every range held (or touches or
  // overlaps the last one only); the callers that merge sorted inputs use it.
  void append_joining(T lo, T hi) {
    if (!ranges_.empty()) {
      Range& last = ranges_.back();
      if (last.end == MAX || lo <= last.end + 1) {
        if (hi > last.end) {
          count_ += static_cast<std::uint64_t>(hi - last.end);
          last.end = hi;
        }
        return;
      }
    }
    push_back_unchecked(lo, hi);
  }
  void clear() {
    ranges_.clear();
    count_ = 0;
  }
  void reserve(std::size_t n) { ranges_.reserve(n); }

  friend bool operator==(const BasicRangeSet& a, const BasicRangeSet& b) {
    return a.count_ == b.count_ && a.ranges_ == b.ranges_;
  }

  static BasicRangeSet set_union(const BasicRangeSet& a, const BasicRangeSet& b) {
    BasicRangeSet out;
    out.reserve(a.range_count() + b.range_count());
    std::size_t i = 0, j = 0;
    while (i < a.ranges_.size() || j < b.ranges_.size()) {
      const Range& r = (j == b.ranges_.size() ||
                        (i < a.ranges_.size() && a.ranges_[i].start <= b.ranges_[j].start))
                           ? a.ranges_[i++]
                           : b.ranges_[j++];
      out.append_joining(r.start, r.end);
    }
    return out;
  }
  static BasicRangeSet set_intersection(const BasicRangeSet& a, const BasicRangeSet& b) {
    BasicRangeSet out;
    std::size_t i = 0, j = 0;
    while (i < a.ranges_.size() && j < b.ranges_.size()) {
      const Range& x = a.ranges_[i];
      const Range& y = b.ranges_[j];
      T lo = std::max(x.start, y.start), hi = std::min(x.end, y.end);
      if (lo <= hi) out.push_back_unchecked(lo, hi);
      if (x.end <= y.end) ++i;
      if (y.end <= x.end) ++j;
    }
    return out;
  }
  static BasicRangeSet set_difference(const BasicRangeSet& a, const BasicRangeSet& b) {
    BasicRangeSet out;
    std::size_t j = 0;
    for (const Range& x : a.ranges_) {
      T pos = x.start;
      bool done = false;
      while (j < b.ranges_.size() && b.ranges_[j].end < pos) ++j;
      std::size_t k = j;
      while (!done && k < b.ranges_.size() && b.ranges_[k].start <= x.end) {
        const Range& y = b.ranges_[k];
        if (y.start > pos) out.push_back_unchecked(pos, static_cast<T>(y.start - 1));
        if (y.end >= x.end) {
          done = true;
        } else {
          pos = static_cast<T>(y.end + 1);
          ++k;
        }
      }
      if (!done) out.push_back_unchecked(pos, x.end);
    }
    return out;
  }
  // a ⊆ b, stopping at the first range of a that b does not cover.
  static bool is_subset(const BasicRangeSet& a, const BasicRangeSet& b) {
    if (a.count_ > b.count_) return false;
    std::size_t j = 0;
    for (const Range& x : a.ranges_) {
      while (j < b.ranges_.size() && b.ranges_[j].end < x.start) ++j;
      // Canonical ranges never touch, so one range of b must hold all of x.
      if (j == b.ranges_.size() || b.ranges_[j].start > x.start || b.ranges_[j].end < x.end) return false;
    }
    return true;
  }
  // No common member, stopping at the first one found.
  static bool is_disjoint(const BasicRangeSet& a, const BasicRangeSet& b) {
    std::size_t i = 0, j = 0;
    while (i < a.ranges_.size() && j < b.ranges_.size()) {
      const Range& x = a.ranges_[i];
      const Range& y = b.ranges_[j];
      if (std::max(x.start, y.start) <= std::min(x.end, y.end)) return false;
      if (x.end < y.end) ++i;
      else ++j;
    }
    return true;
  }

 private:
  static std::uint64_t width(const Range& r) { return static_cast<std::uint64_t>(r.end - r.start) + 1; }
  void push_back_unchecked(T lo, T hi) {
    ranges_.push_back(Range{lo, hi});
    count_ += width(ranges_.back());
  }

  Ranges ranges_;
  std::uint64_t count_ = 0;
};

using TokenRange = BasicRange<std::uint32_t>;
using RangeSet = BasicRangeSet<std::uint32_t>;
using U64RangeSet = BasicRangeSet<std::uint64_t>;

}  // namespace quarvel::ds
