// The merge of two ascending lists of disjoint inclusive runs (`first`,
// `last` fields), shared by behaviour regions and TSID-run lists: the parts
// one list covers alone keep their own run, the parts both cover are handed
// to `both`. A run may be cut from the left by earlier steps; positions are
// 64-bit so that the end of a run at 4294967295 does not wrap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace quarvel::automata::weighted_u32::internal {

// emit(run, lo, hi): part [lo, hi] of a run of either list, alone there;
// both(a_run, b_run, lo, hi): part [lo, hi] that both lists cover.
template <class Run, class Emit, class Both>
void merge_run_lists(std::span<const Run> a, std::span<const Run> b, Emit&& emit, Both&& both) {
  std::size_t i = 0, j = 0;
  std::uint64_t a_lo = a.empty() ? 0 : a[0].first, b_lo = b.empty() ? 0 : b[0].first;
  auto next_a = [&] { a_lo = ++i < a.size() ? a[i].first : 0; };
  auto next_b = [&] { b_lo = ++j < b.size() ? b[j].first : 0; };
  auto cut = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  while (i < a.size() && j < b.size()) {
    const Run &x = a[i], &y = b[j];
    if (x.last < b_lo) {
      emit(x, cut(a_lo), x.last);
      next_a();
    } else if (y.last < a_lo) {
      emit(y, cut(b_lo), y.last);
      next_b();
    } else {
      std::uint64_t common = std::max(a_lo, b_lo);
      if (a_lo < common) emit(x, cut(a_lo), cut(common - 1));
      if (b_lo < common) emit(y, cut(b_lo), cut(common - 1));
      auto end = std::min(x.last, y.last);
      both(x, y, cut(common), end);
      a_lo = b_lo = std::uint64_t{end} + 1;
      if (x.last == end) next_a();
      if (y.last == end) next_b();
    }
  }
  for (; i < a.size(); next_a()) emit(a[i], cut(a_lo), a[i].last);
  for (; j < b.size(); next_b()) emit(b[j], cut(b_lo), b[j].last);
}

// Walks two ascending lists of disjoint runs together and answers whether
// `clash(a_run, b_run)` holds for some pair of runs that overlap.
template <class Run, class Clash>
bool any_overlapping_pair(std::span<const Run> a, std::span<const Run> b, Clash&& clash) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Run &x = a[i], &y = b[j];
    if (x.last < y.first) {
      ++i;
    } else if (y.last < x.first) {
      ++j;
    } else {
      if (clash(x, y)) return true;
      auto end = std::min(x.last, y.last);
      if (x.last == end) ++i;
      if (y.last == end) ++j;
    }
  }
  return false;
}

}  // namespace quarvel::automata::weighted_u32::internal
