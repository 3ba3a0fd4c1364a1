/*
 * Reads and rewrites weights by TSID, and intersects weights whose ranges have been overridden.
 * The rewrites move one cursor over the weight's entries and another over the caller's list,
 * emitting ascending runs that are interned at the end. Overrides for an intersection are first
 * laid over the entries as a plain run list, which is then merged with the other weight. A last
 * routine chains a union and an intersection through shared memos and can time both.
 */
#include "ds/weight_rewrites.hpp"

#include <algorithm>
#include <chrono>

#include "platform/errors.hpp"

namespace quarvel::ds {

std::vector<TokenSet> weight_token_sets_at(const Weight& w, std::span<const std::uint32_t> tsids) {
  std::vector<TokenSet> out;
  out.reserve(tsids.size());
  if (weight_is_full(w)) {
    // The loop below reads entry 0, which must therefore exist.
    if (w->empty()) internal_stop("full weight must retain its sentinel token set");
    for (std::size_t i = 0; i < tsids.size(); ++i) out.push_back(w->entries()[0].tokens);
    return out;
  }
  auto entries = w->entries();
  std::size_t cursor = 0;
  for (std::uint32_t t : tsids) {
    // Answered before the cursor moves. Otherwise this value would drive the cursor towards the
    // end of the list, and in a query of 2, 4294967295, 5 the 5 could miss its entry.
    if (t == MAX_U32) {
      out.push_back(empty_token_set());
      continue;
    }
    while (cursor < entries.size() && entries[cursor].end < t) ++cursor;
    if (cursor < entries.size() && entries[cursor].start <= t) out.push_back(entries[cursor].tokens);
    else out.push_back(empty_token_set());
  }
  return out;
}

Weight remap_weight_tsids(const Weight& source, std::span<const TsidRemap> records) {
  auto entries = source->entries();
  std::size_t cursor = 0;
  WeightBuilder builder;
  // The cursor stays on an entry that still covers the source, so several records may read the
  // same TSID. With [0,9] carrying T, a record {100, 104, 3} pushes [100,104] with T; an uncovered
  // source pushes nothing.
  for (const TsidRemap& r : records) {
    while (cursor < entries.size() && entries[cursor].end < r.source) ++cursor;
    if (cursor < entries.size() && entries[cursor].start <= r.source)
      builder.push(r.first, r.last, entries[cursor].tokens);
  }
  return builder.finish();
}

Weight weight_from_coordinate_runs(const Weight& w, std::span<const CoordinateRun> runs) {
  std::vector<TsidRemap> records;
  records.reserve(runs.size());
  // Negative classes go before the cast, which would turn -1 into 4294967295. The remaining
  // classes must not decrease, since they become the sources of the remap.
  for (const CoordinateRun& r : runs)
    if (r.klass >= 0) records.push_back(TsidRemap{r.start, r.end, static_cast<std::uint32_t>(r.klass)});
  return remap_weight_tsids(w, records);
}

Weight weight_with_tsid_overrides(const Weight& w, std::span<const TsidOverride> points) {
  if (points.empty() || weight_is_full(w)) return w;
  WeightEntryList runs;
  std::size_t p = 0;
  auto push_point = [&](const TsidOverride& o) { push_weight_entry(runs, o.tsid, o.tsid, o.tokens); };
  // Points in the gap before an entry are emitted first, then those inside split it. An entry
  // [0,9] with X and a point 3 with Y gives [0,2] X, [3,3] Y, [4,9] X.
  for (const WeightEntry& e : w->entries()) {
    while (p < points.size() && points[p].tsid < e.start) push_point(points[p++]);
    std::uint64_t h = e.start;  // u64: the position after 4294967295 exists here
    while (p < points.size() && points[p].tsid <= e.end) {
      const TsidOverride& o = points[p++];
      // Adjacent points leave no piece between them, and the test also keeps `o.tsid - 1` from
      // wrapping at 0.
      if (h < o.tsid) push_weight_entry(runs, static_cast<std::uint32_t>(h), o.tsid - 1, e.tokens);
      push_point(o);
      h = std::uint64_t{o.tsid} + 1;
    }
    if (h <= e.end) push_weight_entry(runs, static_cast<std::uint32_t>(h), e.end, e.tokens);
  }
  while (p < points.size()) push_point(points[p++]);
  return intern_weight(std::move(runs));
}

namespace {

// a's entries with the override ranges laid over them, as coalesced runs.
WeightEntryList runs_with_overrides(const Weight& a, std::span<const TsidRangeOverride> ranges) {
  // Entries before a range are copied, an entry reaching into it is cut, and entries ending inside
  // it are dropped. With [0,9] carrying X and a range [3,4] carrying Y, the runs are [0,2] X,
  // [3,4] Y, [5,9] X.
  WeightEntryList runs;
  auto entries = a->entries();
  std::size_t i = 0;
  std::uint64_t u = entries.empty() ? 0 : entries[0].start;  // start of the rest of entry i
  auto advance = [&] {
    if (++i < entries.size()) u = entries[i].start;
  };
  for (const TsidRangeOverride& r : ranges) {
    while (i < entries.size() && entries[i].end < r.first) {
      push_weight_entry(runs, static_cast<std::uint32_t>(u), entries[i].end, entries[i].tokens);
      advance();
    }
    if (i < entries.size() && u < r.first) {
      push_weight_entry(runs, static_cast<std::uint32_t>(u), r.first - 1, entries[i].tokens);
      u = r.first;
    }
    push_weight_entry(runs, r.first, r.last, r.tokens);
    while (i < entries.size() && entries[i].end <= r.last) advance();
    // Resumes just past the range if the entry straddles its end; the maximum preserves the start
    // of an entry that begins later.
    if (i < entries.size()) u = std::max<std::uint64_t>(u, std::uint64_t{r.last} + 1);
  }
  for (; i < entries.size(); advance())
    push_weight_entry(runs, static_cast<std::uint32_t>(u), entries[i].end, entries[i].tokens);
  return runs;
}

}  // namespace

Weight intersect_weights_with_overrides(const Weight& a, std::span<const TsidRangeOverride> ranges, const Weight& b) {
  if (a->empty() || b->empty()) return empty_weight();
  if (weight_is_full(a) || ranges.empty()) return intersect_weights(a, b);
  WeightEntryList runs = runs_with_overrides(a, ranges);
  // With b FULL the overridden runs are already the answer; otherwise they are merged below
  // without being interned as a weight of their own.
  if (weight_is_full(b)) return intern_weight(std::move(runs));
  WeightBuilder builder;
  absl::InlinedVector<std::pair<std::pair<std::uintptr_t, std::uintptr_t>, std::optional<TokenSet>>, 8> memo;
  auto B = b->entries();
  std::size_t i = 0, j = 0;
  while (i < runs.size() && j < B.size()) {
    const WeightEntry& x = runs[i];
    const WeightEntry& y = B[j];
    std::uint32_t lo = std::max(x.start, y.start), hi = std::min(x.end, y.end);
    if (lo <= hi) {
      std::pair<std::uintptr_t, std::uintptr_t> key{x.tokens.identity(), y.tokens.identity()};
      auto hit = std::find_if(memo.begin(), memo.end(), [&](const auto& m) { return m.first == key; });
      std::optional<TokenSet> q;
      if (hit != memo.end()) {
        q = hit->second;
      } else {
        q = intersect_token_sets(x.tokens, y.tokens);
        // Beyond 32 pairs results are still computed, just not remembered, which bounds the linear
        // search.
        if (memo.size() < 32) memo.emplace_back(key, q);
      }
      if (q) builder.push(lo, hi, std::move(*q));
    }
    if (x.end <= y.end) ++i;
    else ++j;
  }
  return builder.finish();
}

Weight weight_with_overrides_intersect(const Weight& a, std::span<const TsidOverride> points, const Weight& b) {
  std::vector<TsidRangeOverride> ranges;
  ranges.reserve(points.size());
  // Each point becomes a one-TSID range, 7 turning into [7,7], so the points must ascend strictly
  // for the ranges to be disjoint.
  for (const TsidOverride& p : points) ranges.push_back(TsidRangeOverride{p.tsid, p.tsid, p.tokens});
  return intersect_weights_with_overrides(a, ranges, b);
}

UnionThenIntersect union_then_intersect_timed(bool profile, WeightOpMemos& memos, const FinalWeightGroup& group) {
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  UnionThenIntersect out;
  // With profiling off this is a placeholder that is never read.
  Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
  Weight u = union_weights_memo(memos.unions,
                                std::span<const Weight>(group.components.data(), group.components.size()));
  if (profile) out.union_ms = ms_since(t0);
  Clock::time_point t1 = profile ? Clock::now() : Clock::time_point{};
  // Takes the finished union as an operand, so the union's time stays out of `intersect_ms`.
  Weight r = intersect_weights_memo(memos, u, group.weight);
  if (profile) out.intersect_ms = ms_since(t1);
  if (!r->empty()) out.result = std::move(r);
  return out;
}

}  // namespace quarvel::ds
