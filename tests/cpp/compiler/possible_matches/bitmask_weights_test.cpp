// The mask records of the possible-match weights: masks become token-id
// ranges, each distinct mask is converted once across all keys, zero masks
// count nowhere, and TSIDs in any order give the weight of their sorted
// order with equal neighbours joined.
#include "compiler/constraint_possible_matches/bitmask_weights.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ds/token_set.hpp"

namespace quarvel::compiler::constraint_possible_matches {
namespace {

TokenMask128 mask_of(std::initializer_list<std::uint32_t> ids) {
  TokenMask128 m;
  for (std::uint32_t id : ids) m.set(id);
  return m;
}

TokenMask128 full_mask() { return {~std::uint64_t{0}, ~std::uint64_t{0}}; }

// "[tsid..tsid]={a-b,c}" per entry.
std::string weight_text(const ds::Weight& w) {
  std::string out;
  for (const ds::WeightEntry& e : w->entries()) {
    out += (out.empty() ? "[" : " [") + std::to_string(e.start) + ".." + std::to_string(e.end) + "]={";
    bool first = true;
    for (const auto& r : e.tokens->ranges()) {
      out += (first ? "" : ",") + std::to_string(r.start) + (r.end == r.start ? "" : "-" + std::to_string(r.end));
      first = false;
    }
    out += "}";
  }
  return out;
}

TEST(BitmaskWeights, MasksToRangesAndCounters) {
  struct Case {
    const char* name;
    absl::btree_map<std::uint32_t, std::vector<BitmaskRecord>> records;
    std::vector<std::pair<std::uint32_t, std::string>> weights;
    BitmaskWeightCounters counters;  // hits, misses, state token sets, unique masks
  };
  const std::vector<Case> cases = {
      {"only zero masks", {{3, {{0, {}}, {5, {}}}}}, {}, {0, 0, 0, 0}},
      {"runs within and across the words",
       {{1, {{0, mask_of({0, 1, 2, 64})}, {1, mask_of({63, 64, 127})}}}},
       {{1, "[0..0]={0-2,64} [1..1]={63-64,127}"}},
       {0, 2, 2, 2}},
      {"all bits", {{0, {{4, full_mask()}}}}, {{0, "[4..4]={0-127}"}}, {0, 1, 1, 1}},
      {"one mask under two keys, and a key of zero masks between",
       {{2, {{7, mask_of({5})}}}, {3, {{0, {}}}}, {4, {{9, mask_of({5})}, {8, mask_of({6})}}}},
       {{2, "[7..7]={5}"}, {4, "[8..8]={6} [9..9]={5}"}},
       {1, 2, 3, 2}},
      {"unsorted TSIDs, equal neighbours joined",
       {{0, {{3, mask_of({1})}, {1, mask_of({1})}, {2, mask_of({1})}, {5, mask_of({1})}, {4, {}}}}},
       {{0, "[1..3]={1} [5..5]={1}"}},
       {3, 1, 4, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BitmaskWeightCounters counters;
    const auto got = bitmask_weights(k.records, counters);
    ASSERT_EQ(got.size(), k.weights.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, k.weights[i].first);
      EXPECT_EQ(weight_text(got[i].second), k.weights[i].second);
    }
    EXPECT_EQ(counters.mask_cache_hits, k.counters.mask_cache_hits);
    EXPECT_EQ(counters.mask_cache_misses, k.counters.mask_cache_misses);
    EXPECT_EQ(counters.state_token_sets, k.counters.state_token_sets);
    EXPECT_EQ(counters.unique_masks, k.counters.unique_masks);
  }
}

// A converted set is the interned one, shared with every other holder.
TEST(BitmaskWeights, SetsAreTheInternedOnes) {
  BitmaskWeightCounters counters;
  const auto got = bitmask_weights({{0, {{0, mask_of({2, 3, 70})}}}}, counters);
  ASSERT_EQ(got.size(), 1u);
  ds::RangeSet want;
  want.append_joining(2, 3);
  want.append_joining(70, 70);
  EXPECT_TRUE(ds::weight_token_set_at(got[0].second, 0) == ds::intern_token_set(std::move(want)));
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
