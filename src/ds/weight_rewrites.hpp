// Per-TSID lookups and rewrites of weights, and two job bodies of the
// parser-DWA stage built from the weight algebra.
//
// Every rewrite is one forward pass over the weight's entries and the given
// list (lists that break their stated order are not detected: cursors only
// move forward, so an out-of-order item reads nothing). Results are built
// through `WeightBuilder`, so they are canonical and interned.
// Callers: terminal interchangeability (representative to member TSIDs),
// the GLR table optimisation and the parser-DWA stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/weight.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::ds {

// One token set per listed TSID (non-decreasing; 4294967295 anywhere reads
// EMPTY unless the weight is FULL, which answers the sentinel everywhere).
std::vector<TokenSet> weight_token_sets_at(const Weight& w, std::span<const std::uint32_t> tsids);

// Target range [first, last] takes the set of the source weight at `source`.
struct TsidRemap {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t source;
};
// Records in non-decreasing source order with ascending disjoint targets;
// the source weight is not FULL.
Weight remap_weight_tsids(const Weight& source, std::span<const TsidRemap> records);

// A run (start, end inclusive) that takes the weight's set at TSID `klass`;
// a negative class takes nothing.
struct CoordinateRun {
  std::uint32_t start;
  std::uint32_t end;
  std::int32_t klass;
};
Weight weight_from_coordinate_runs(const Weight& w, std::span<const CoordinateRun> runs);

struct TsidOverride {
  std::uint32_t tsid;
  TokenSet tokens;  // EMPTY removes the TSID
};
// Points in strictly ascending TSID order. No points, or FULL: w itself.
Weight weight_with_tsid_overrides(const Weight& w, std::span<const TsidOverride> points);
inline Weight weight_with_overrides(const Weight& w, std::span<const TsidOverride> points) {
  return weight_with_tsid_overrides(w, points);
}

struct TsidRangeOverride {
  std::uint32_t first;
  std::uint32_t last;
  TokenSet tokens;
};
// b intersected with a copy of a whose listed ranges (ascending, disjoint)
// carry the listed sets. a FULL or no ranges: plain intersection.
Weight intersect_weights_with_overrides(const Weight& a, std::span<const TsidRangeOverride> ranges, const Weight& b);
Weight weight_with_overrides_intersect(const Weight& a, std::span<const TsidOverride> points, const Weight& b);

// A final-weight group of the parser DWA: a weight and its components.
struct FinalWeightGroup {
  Weight weight;
  absl::InlinedVector<Weight, 4> components;
};
struct UnionThenIntersect {
  std::optional<Weight> result;  // none when the intersection is EMPTY
  double union_ms = 0.0;
  double intersect_ms = 0.0;
};
// W intersected with the union of the components, through the memos; the
// clock is read only when `profile` is on (otherwise both times are 0.0).
UnionThenIntersect union_then_intersect_timed(bool profile, WeightOpMemos& memos, const FinalWeightGroup& group);

}  // namespace quarvel::ds
