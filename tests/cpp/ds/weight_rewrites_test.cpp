/*
 * Checks operations that derive a weight from another one: lookups at a list of TSIDs, remapping
 * of TSIDs, overrides at points and over ranges, and a union followed by an intersection. Lookups
 * and remaps use small fixed examples. Overrides are also compared with the dense model, where an
 * override replaces the set at a TSID and an empty set removes it.
 */
#include "ds/weight_rewrites.hpp"

#include <gtest/gtest.h>

#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::Model;
using testing::model_of;
using testing::RandomWeights;
using testing::ts;
using testing::w;
using testing::weight_of;

// Expands the ranges into single ids for the model. The 64-bit counter lets a range that ends at
// MAX_U32 terminate.
std::set<std::uint32_t> token_members(const TokenSet& s) {
  std::set<std::uint32_t> out;
  for (const auto& r : s->ranges())
    for (std::uint64_t k = r.start; k <= r.end; ++k) out.insert(static_cast<std::uint32_t>(k));
  return out;
}

TEST(WeightRewritesTest, LookupsAtTsids) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  Weight x = w({{2, 3, A}, {6, 6, B}});
  // Covers TSIDs before, inside, between and after the entries, plus the top of the range.
  std::vector<std::uint32_t> tsids{0, 2, 3, 4, 6, 9, MAX_U32};
  auto got = weight_token_sets_at(x, tsids);
  std::vector<TokenSet> expected{empty_token_set(), A, A, empty_token_set(), B, empty_token_set(), empty_token_set()};
  EXPECT_EQ(got, expected);
  for (const TokenSet& s : weight_token_sets_at(full_weight(), tsids)) EXPECT_EQ(s, sentinel_token_set());
  EXPECT_TRUE(weight_token_sets_at(x, {}).empty());
}

TEST(WeightRewritesTest, RemapAndCoordinateRuns) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  Weight src = w({{0, 0, A}, {5, 5, B}});
  // A record gives a target range and the source TSID to read. The first two both read A at 0 and
  // touch, so they join to 10 to 13; source 3 has no set, so 14 gets none.
  std::vector<TsidRemap> records{{10, 11, 0}, {12, 13, 0}, {14, 14, 3}, {20, 20, 5}};
  EXPECT_EQ(remap_weight_tsids(src, records), w({{10, 13, A}, {20, 20, B}}));
  // The third number is the source TSID for the whole run, and -1 gives the run no tokens.
  std::vector<CoordinateRun> runs{{0, 4, 0}, {5, 5, -1}, {6, 9, 5}};
  EXPECT_EQ(weight_from_coordinate_runs(src, runs), w({{0, 4, A}, {6, 9, B}}));
}

TEST(WeightRewritesTest, PointOverridesAgreeWithModel) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  Weight x = w({{2, 5, A}, {MAX_U32 - 1, MAX_U32, B}});
  EXPECT_EQ(weight_with_tsid_overrides(x, {}), x);
  std::vector<TsidOverride> on_full{{3, A}};
  // Overrides leave FULL as it is.
  EXPECT_EQ(weight_with_tsid_overrides(full_weight(), on_full), full_weight());
  RandomWeights gen(23);
  for (int round = 0; round < 300; ++round) {
    Model m = gen.model();
    Weight base = weight_of(m);
    if (weight_is_full(base)) continue;
    // The set keeps the override points ascending and free of duplicates.
    std::set<std::uint32_t> at;
    for (int k = 0; k < 3; ++k) at.insert(gen.value());
    std::vector<TsidOverride> points;
    Model expected = m;
    int k = 0;
    for (std::uint32_t t : at) {
      // The first point removes its TSID; the others get two tokens, for example {2, 3} for t = 7.
      TokenSet set = (k++ % 3 == 0) ? empty_token_set() : ts({{t % 5, t % 5 + 1}});
      points.push_back({t, set});
      if (set->empty()) expected.erase(t);
      else expected[t] = token_members(set);
    }
    EXPECT_EQ(weight_with_tsid_overrides(base, points), weight_of(expected));
  }
}

TEST(WeightRewritesTest, RangeOverridesIntersectAgreeWithModel) {
  RandomWeights gen(31);
  for (int round = 0; round < 400; ++round) {
    Model ma = gen.model(), mb = gen.model();
    Weight a = weight_of(ma), b = weight_of(mb);
    // FULL and empty operands are left out because overrides have no effect on a FULL or empty a,
    // which the model would not reproduce. The fixed cases at the end cover them.
    if (weight_is_full(a) || weight_is_full(b) || a->empty() || b->empty()) continue;
    std::set<std::uint32_t> cuts;
    for (int k = 0; k < 4; ++k) cuts.insert(gen.value());
    std::vector<std::uint32_t> c(cuts.begin(), cuts.end());
    std::vector<TsidRangeOverride> ranges;
    Model overridden = ma;
    // Sorted cuts are taken in pairs, so the ranges are ascending and disjoint; an unpaired last
    // cut is ignored.
    for (std::size_t k = 0; k + 1 < c.size(); k += 2) {
      std::uint32_t lo = c[k], hi = c[k + 1];
      // A pair from the low values to the top of the u32 range would span billions of TSIDs in the
      // model, so it shrinks to one TSID.
      if (hi - lo > 50) hi = lo;
      TokenSet set = ts({{lo % 4, lo % 4 + 2}});
      ranges.push_back({lo, hi, set});
      for (std::uint64_t t = lo; t <= hi; ++t) overridden[static_cast<std::uint32_t>(t)] = token_members(set);
    }
    Model expected;
    for (const auto& [t, s] : overridden) {
      auto it = mb.find(t);
      if (it == mb.end()) continue;
      std::set<std::uint32_t> i;
      for (auto x : s)
        if (it->second.count(x)) i.insert(x);
      if (!i.empty()) expected[t] = i;
    }
    EXPECT_EQ(intersect_weights_with_overrides(a, ranges, b), weight_of(expected));
    // Intersecting with FULL exposes the overridden weight itself.
    EXPECT_EQ(intersect_weights_with_overrides(a, ranges, full_weight()), weight_of(overridden));
  }
  TokenSet A = ts({{1, 1}});
  Weight b = w({{0, 9, A}});
  std::vector<TsidRangeOverride> one{{3, 4, A}};
  EXPECT_EQ(intersect_weights_with_overrides(empty_weight(), one, b), empty_weight());
  EXPECT_EQ(intersect_weights_with_overrides(full_weight(), one, b), b);
}

TEST(WeightRewritesTest, UnionThenIntersect) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  WeightOpMemos memos;
  FinalWeightGroup group{w({{0, 9, union_token_sets(A, B)}}), {w({{1, 1, A}}), w({{2, 2, B}}), w({{20, 20, A}})}};
  UnionThenIntersect r = union_then_intersect_timed(false, memos, group);
  ASSERT_TRUE(r.result);
  // The union has TSIDs 1, 2 and 20; the final weight covers only 0 to 9, so 20 drops out. With
  // timing off, both times are exactly 0.
  EXPECT_EQ(*r.result, w({{1, 1, A}, {2, 2, B}}));
  EXPECT_EQ(r.union_ms, 0.0);
  EXPECT_EQ(r.intersect_ms, 0.0);
  FinalWeightGroup disjoint{w({{5, 5, A}}), {w({{1, 1, A}})}};
  // An empty intersection is reported as no result, not as an empty weight.
  EXPECT_FALSE(union_then_intersect_timed(true, memos, disjoint).result);
}

}  // namespace
}  // namespace quarvel::ds
