// The class strategies of the hybrid merge on hand-made classes, where their
// thresholds decide: the TSID-run hand-over and the summaries of the
// overlap-indexed merge.
#include "automata/weighted_u32/merge_strategies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>

#include "automata/weighted_u32/weighted_oracle.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// Token 0 on TSIDs [first, last].
Weight span_weight(std::uint32_t first, std::uint32_t last) {
  ds::WeightBuilder b;
  b.push(first, last, ds::intern_token_set(ds::RangeSet::single(0)));
  return b.finish();
}

// A class over `support` with one move on label 1 into class 0 that admits
// its whole support, and, when `final`, a final weight equal to it.
struct Classes {
  std::vector<Weight> supports;
  std::vector<ClassProfile> profiles;
  std::vector<std::uint64_t> exact;
  void add(Weight support, bool final) {
    ClassProfile p;
    p.targets = {{1, 0}};
    p.transitions = {{1, support}};
    if (final) p.final_weight = support;
    exact.push_back(supports.size());
    supports.push_back(std::move(support));
    profiles.push_back(std::move(p));
  }
  ClassInputs inputs() const { return ClassInputs{exact.size(), exact, supports, profiles}; }
};

TEST(MergeStrategies, TsidRunsHandOverWhenRunsAverageBelowFourTsids) {
  for (std::uint32_t cells : {39u, 40u}) {
    // Ten classes of one run each, nine of four TSIDs and one of cells - 36.
    Classes c;
    for (std::uint32_t k = 0; k < 10; ++k) c.add(span_weight(10 * k, 10 * k + (k == 9 ? cells - 37 : 3)), false);
    ScopedEnv ranges("QUARVEL_POINTWISE_TSID_RANGES", "AUTO");
    ::testing::internal::CaptureStderr();
    auto groups = pointwise_tsid_range_merge(c.inputs(), false, true);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(*groups, std::vector<std::uint64_t>(10, 0));  // disjoint supports, one target map
    bool handed_over = err.find("[weighted_dwa_minimize_pointwise_ranges_fallback]") != std::string::npos;
    EXPECT_EQ(handed_over, cells == 39) << err;
    EXPECT_NE(err.find(handed_over ? "[weighted_dwa_minimize_pointwise]" : "[weighted_dwa_minimize_pointwise_ranges]"),
              std::string::npos);
  }
}

TEST(MergeStrategies, OverlapMergeSummaryAndPendingMembers) {
  Classes c;
  for (std::uint32_t t = 0; t < 64; ++t) c.add(span_weight(t, t), false);  // group 0, 64 members
  // Four wide classes, each probed broadly: the fourth probe promotes group 0.
  for (std::uint32_t k = 0; k < 4; ++k) c.add(span_weight(1000 + 300 * k, 1299 + 300 * k), false);
  c.add(span_weight(5, 5), true);        // 68: final where member 5 is not: rejected by the summary
  c.add(span_weight(5000, 5000), false);  // 69: joins group 0 after the summary (pending)
  c.add(span_weight(5000, 5000), true);   // 70: clear of the summary, against pending 69
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  std::vector<std::uint64_t> groups = overlap_indexed_merge(c.inputs(), true, HybridPhaseTimes{});
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::uint64_t> expected(68, 0);
  expected.insert(expected.end(), {1, 0, 1});
  EXPECT_EQ(groups, expected);
  EXPECT_NE(err.find(" memberwise_broad_probes=4 "), std::string::npos) << err;
  EXPECT_NE(err.find(" summary_promotions=1 summary_work_promotions=0 "), std::string::npos) << err;
}

// One group grows past the scanned size over TSIDs met out of order (a run
// in the middle, then below it, then above it, then far away), so that its
// TSID index changes form several times; every probe that meets a member
// must find it. The per-TSID strategy, which keeps no such index, is the
// oracle: on classes without FULL weights both give the same first fit.
TEST(MergeStrategies, OverlapMergeFindsMembersWhateverTheIndexForm) {
  Classes c;
  std::size_t members = 0, apart = 0;
  auto member = [&](std::uint32_t t) { c.add(span_weight(t, t), false), ++members; };
  // A final where a member is not: it meets that member and cannot join it.
  auto probe = [&](std::initializer_list<std::uint32_t> at) {
    for (std::uint32_t t : at) c.add(span_weight(t, t), true), ++apart;
  };
  for (std::uint32_t t = 100; t < 164; ++t) member(t);
  probe({100, 131, 163});
  for (std::uint32_t t = 99; t >= 50; --t) member(t);
  probe({50, 99, 120});
  for (std::uint32_t t = 164; t < 400; t += 2) member(t);
  probe({164, 398, 51});
  for (std::uint32_t t : {5000000u, 5000001u, 17u, 4000000000u}) member(t);
  probe({5000000, 17, 4000000000u, 52});
  // Clear of every member: these join the big group.
  for (std::uint32_t t : {40u, 165u, 399u, 4999999u}) c.add(span_weight(t, t), true), ++members;
  std::optional<std::vector<std::uint64_t>> oracle = weighted_dwa_minimize_pointwise(c.inputs(), false, false);
  ASSERT_TRUE(oracle.has_value());
  std::vector<std::uint64_t> groups = overlap_indexed_merge(c.inputs(), false, HybridPhaseTimes{});
  EXPECT_EQ(groups, *oracle);
  EXPECT_EQ(static_cast<std::size_t>(std::count(groups.begin(), groups.end(), 0)), members);
  EXPECT_EQ(static_cast<std::size_t>(std::count(groups.begin(), groups.end(), 1)), apart);
}

// Random classes over four TSIDs and four tokens, with finals and up to
// three labels into two target classes: most pairs meet, some agree where
// they meet. The overlap-indexed merge proves most conflicts from a few
// sampled pairs and compares the rest in full; the per-TSID strategy, which
// describes every token, is the oracle of the whole first fit.
TEST(MergeStrategies, OverlapMergeMatchesPointwiseOnRandomClasses) {
  std::size_t classes_seen = 0, groups_seen = 0;
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    auto sparse = [&] { return static_cast<Mask>(rng() & rng() & 0x7FFF); };  // never FULL
    Classes c;
    for (int k = 0; k < 100; ++k) {
      ClassProfile p;
      Mask support = 0;
      for (Label label : {1u, 2u, 3u}) {
        Mask m = sparse();
        if (rng() % 2 || m == 0) continue;
        p.targets.emplace_back(label, static_cast<std::uint32_t>(rng() % 2));
        p.transitions.emplace_back(label, weight_of_mask(m));
        support |= m;
      }
      if (Mask f = sparse(); rng() % 3 == 0 && f != 0) {
        p.final_weight = weight_of_mask(f);
        support |= f;
      }
      if (support == 0) continue;
      c.exact.push_back(c.supports.size());
      c.supports.push_back(weight_of_mask(support));
      c.profiles.push_back(std::move(p));
    }
    std::optional<std::vector<std::uint64_t>> oracle = weighted_dwa_minimize_pointwise(c.inputs(), false, false);
    ASSERT_TRUE(oracle.has_value()) << seed;
    std::vector<std::uint64_t> groups = overlap_indexed_merge(c.inputs(), false, HybridPhaseTimes{});
    EXPECT_EQ(groups, *oracle) << seed;
    classes_seen += groups.size();
    groups_seen += groups.empty() ? 0 : *std::max_element(groups.begin(), groups.end()) + 1;
  }
  // Both merges and conflicts occur.
  EXPECT_LT(groups_seen, classes_seen);
  EXPECT_GT(groups_seen, 40u * 10);
}

// The first fit by its definition, on classes given as masks, FULL among
// them (which the per-TSID strategy declines): a class joins the first group
// all of whose members lead each shared label to the same class and do the
// same where the two supports meet. Dense classes mostly part; sparse ones
// of one label and one target, seldom final, gather in groups large enough
// for the summaries. The sampled pairs and witnesses of the overlap-indexed
// merge must never change the answer.
TEST(MergeStrategies, OverlapMergeIsTheFirstFitOfItsDefinition) {
  struct MaskClass {
    Mask support = 0;
    std::optional<Mask> final_mask;
    std::array<std::optional<std::pair<std::uint32_t, Mask>>, 3> moves;  // labels 1..3: (target, mask)
  };
  auto compatible = [](const MaskClass& a, const MaskClass& b) {
    Mask meet = a.support & b.support;
    if ((a.final_mask.value_or(0) & meet) != (b.final_mask.value_or(0) & meet)) return false;
    for (std::size_t l = 0; l < 3; ++l) {
      const auto &x = a.moves[l], &y = b.moves[l];
      if (x && y && x->first != y->first) return false;
      if (((x ? x->second : 0) & meet) != ((y ? y->second : 0) & meet)) return false;
    }
    return true;
  };
  std::size_t largest_group = 0, groups_seen = 0, classes_seen = 0;
  for (unsigned seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    bool quiet = seed % 3 == 2;
    int sparseness = quiet ? 4 : 2 + static_cast<int>(seed % 2);
    auto mask = [&] {
      if (rng() % 16 == 0) return UNIVERSE;
      Mask m = static_cast<Mask>(rng());
      for (int k = 1; k < sparseness; ++k) m &= static_cast<Mask>(rng());
      return m == UNIVERSE ? static_cast<Mask>(0x7FFF) : m;
    };
    Classes c;
    std::vector<MaskClass> model;
    for (int k = 0; k < 150; ++k) {
      MaskClass mc;
      ClassProfile p;
      for (Label label : {1u, 2u, 3u}) {
        Mask m = mask();
        if ((quiet ? label != 1 : rng() % 2 != 0) || m == 0) continue;
        auto target = quiet ? 0u : static_cast<std::uint32_t>(rng() % 2);
        mc.moves[label - 1] = std::pair{target, m};
        p.targets.emplace_back(label, target);
        p.transitions.emplace_back(label, weight_of_mask(m));
        mc.support |= m;
      }
      if (Mask f = mask(); rng() % (quiet ? 12 : 3) == 0 && f != 0) {
        mc.final_mask = f;
        p.final_weight = weight_of_mask(f);
        mc.support |= f;
      }
      if (mc.support == 0) continue;
      c.exact.push_back(c.supports.size());
      c.supports.push_back(weight_of_mask(mc.support));
      c.profiles.push_back(std::move(p));
      model.push_back(mc);
    }
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::uint64_t> expected;
    for (std::size_t k = 0; k < model.size(); ++k) {
      std::size_t g = 0;
      while (g < members.size() &&
             !std::all_of(members[g].begin(), members[g].end(), [&](std::size_t m) { return compatible(model[k], model[m]); })) {
        ++g;
      }
      if (g == members.size()) members.emplace_back();
      members[g].push_back(k);
      expected.push_back(g);
    }
    EXPECT_EQ(overlap_indexed_merge(c.inputs(), false, HybridPhaseTimes{}), expected) << seed;
    for (const auto& g : members) largest_group = std::max(largest_group, g.size());
    groups_seen += members.size();
    classes_seen += model.size();
  }
  EXPECT_LT(groups_seen, classes_seen);
  EXPECT_GT(groups_seen, classes_seen / 10);
  EXPECT_GE(largest_group, 64u);  // some group is large enough to be summarised
}

TEST(MergeStrategies, PointwiseDeclinesOnFullWeightsAndNamesEveryCandidate) {
  Classes c;
  c.add(span_weight(0, 3), false);
  c.add(span_weight(2, 5), true);  // overlaps class 0 on 2..3 and is final there: apart
  c.add(span_weight(7, 7), false);
  c.exact = {0, 1, 2, 1, 0};  // five candidates of three classes
  for (bool ranges : {false, true}) {
    auto groups = ranges ? pointwise_tsid_range_merge(c.inputs(), false, false)
                         : weighted_dwa_minimize_pointwise(c.inputs(), false, false);
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(*groups, (std::vector<std::uint64_t>{0, 1, 0, 1, 0}));
  }
  Classes full = c;
  full.profiles[2].final_weight = ds::full_weight();
  EXPECT_FALSE(weighted_dwa_minimize_pointwise(full.inputs(), false, false).has_value());
  EXPECT_FALSE(pointwise_tsid_range_merge(full.inputs(), false, false).has_value());
  EXPECT_EQ(overlap_indexed_merge(full.inputs(), false, HybridPhaseTimes{}), (std::vector<std::uint64_t>{0, 1, 0, 1, 0}));
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
