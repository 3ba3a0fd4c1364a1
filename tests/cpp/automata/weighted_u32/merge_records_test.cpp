// The pieces the merge decisions of weighted minimization are made of:
// agreement tests, the pairwise merge, class records and TSID-run lists.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "automata/weighted_u32/behavior_regions.hpp"
#include "automata/weighted_u32/class_records.hpp"
#include "automata/weighted_u32/pairwise_small_merge.hpp"
#include "automata/weighted_u32/weight_agreement.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// Token sets at TSID 3 only, which the 16-pair masks cannot express.
Weight at3(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  ds::RangeSet set;
  for (auto [lo, hi] : ranges) set.insert_range(lo, hi);
  ds::WeightBuilder builder;
  // An empty list pushes no entry, so at3({}) yields a weight that admits nothing.
  if (!set.empty()) builder.push(3, 3, ds::intern_token_set(std::move(set)));
  return builder.finish();
}
ds::TokenSet tokens(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  ds::RangeSet set;
  for (auto [lo, hi] : ranges) set.insert_range(lo, hi);
  return ds::intern_token_set(std::move(set));
}

// Brute force over the 16-pair universe.
bool naive_agree(Mask a, Mask b, Mask mask) { return ((a ^ b) & mask) == 0; }
// No pair of w may lie in both masks at once; lying in just one of them is allowed.
bool naive_absent(Mask w, Mask m1, Mask m2) { return (w & m1 & m2) == 0; }

TEST(WeightAgreement, MatchesBruteForce) {
  RandomWeighted random(9);
  for (int i = 0; i < 3000; ++i) {
    // FULL reads as its stored entry, outside the universe: leave it out.
    auto draw = [&] {
      Mask m = random.mask();
      return m == UNIVERSE ? static_cast<Mask>(0x7FFF) : m;
    };
    Mask a = draw(), b = draw(), c = draw(), d = draw();
    Weight wa = weight_of_mask(a), wb = weight_of_mask(b), wc = weight_of_mask(c), wd = weight_of_mask(d);
    ASSERT_EQ(weights_agree_within(wa, wb, wc), naive_agree(a, b, c)) << a << " " << b << " " << c;
    ASSERT_EQ(weights_agree_within_both(wa, wb, wc, wd), naive_agree(a, b, c & d)) << a << " " << b << " " << c << " " << d;
    ASSERT_EQ(weight_absent_on(wa, wc, wd), naive_absent(a, c, d));
  }
}

TEST(WeightAgreement, Cases) {
  Weight a12 = at3({{1, 2}}), none = at3({});
  // The two weights differ on tokens 1 and 2. The mask {3} misses both, while {2, 3} contains
  // token 2 and exposes the difference.
  EXPECT_TRUE(weights_agree_within(a12, none, at3({{3, 3}})));
  EXPECT_FALSE(weights_agree_within(a12, none, at3({{2, 3}})));
  // These differ on token 6 alone, in the middle of a range, so agreement depends only on whether
  // the mask contains 6.
  Weight ten = at3({{1, 10}}), gap = at3({{1, 5}, {7, 10}});
  EXPECT_FALSE(weights_agree_within(ten, gap, at3({{6, 6}})));
  EXPECT_TRUE(weights_agree_within(ten, gap, at3({{1, 5}})));
  EXPECT_TRUE(weights_agree_within(ten, gap, ds::empty_weight()));
  EXPECT_TRUE(token_sets_share_token(tokens({{1, 3}}), tokens({{3, 9}}), tokens({{0, 0}, {3, 3}})));
  // Each of the first two sets meets {1..9}, but they have no token in common, so overlap has to
  // be tested across all three at once.
  EXPECT_FALSE(token_sets_share_token(tokens({{1, 2}}), tokens({{3, 9}}), tokens({{1, 9}})));
  EXPECT_FALSE(token_sets_share_token(ds::empty_token_set(), tokens({{3, 9}}), tokens({{1, 9}})));
  // a12 meets {2, 3} on token 2 only; the second mask decides whether that token counts.
  EXPECT_FALSE(weight_absent_on(a12, at3({{2, 3}}), at3({{2, 2}})));
  EXPECT_TRUE(weight_absent_on(a12, at3({{2, 3}}), at3({{3, 3}})));
  // Tokens at the top of the u32 range.
  Weight top = at3({{ds::MAX_U32 - 1, ds::MAX_U32}}), top1 = at3({{ds::MAX_U32, ds::MAX_U32}});
  // The weights differ on MAX_U32 - 1, which top contains and top1 does not. Ranges ending at
  // MAX_U32 also catch arithmetic that steps past the last token and wraps to 0.
  EXPECT_FALSE(weights_agree_within(top, top1, top));
  EXPECT_TRUE(weights_agree_within(top, top1, top1));
  EXPECT_FALSE(weights_agree_within_both(top, top1, top, top));
}

// Candidates are states 3 and up; states 0, 1 are coloured 0 and 1 and state
// 2 is uncoloured.
struct Candidate {
  // When absent, the state's final weight is left unset.
  std::optional<Mask> final_weight;
  Mask support;
  std::vector<std::tuple<Label, Mask, StateId>> moves;
};

// Builds one state per candidate behind the three fixed target states and returns the group number
// of each candidate, by position in the list.
std::vector<std::uint64_t> merge(const std::vector<Candidate>& candidates) {
  Dwa dwa;
  dwa.states.resize(3 + candidates.size());
  std::vector<Weight> supports(dwa.states.size(), weight_of_mask(0xFFF0));
  // Starts with the three target states; the loop appends NO_CLASS for each candidate, so the list
  // ends up as long as dwa.states.
  std::vector<std::uint32_t> classes{0, 1, NO_CLASS};
  ProductiveLists productive(dwa.states.size());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    StateId s = static_cast<StateId>(3 + i);
    const Candidate& c = candidates[i];
    if (c.final_weight) dwa.states[s].final_weight = weight_of_mask(*c.final_weight);
    supports[s] = weight_of_mask(c.support);
    for (auto [label, m, target] : c.moves) {
      dwa.states[s].transitions[label] = WeightedTarget{target, weight_of_mask(m)};
      // The same move goes into both the DWA and the productive list, so the two views of a state
      // agree. The productive list keeps the order in which the case names its moves.
      productive[s].push_back(ProductiveTransition{weight_of_mask(m), label, target});
    }
    classes.push_back(NO_CLASS);
    ids.push_back(s);
  }
  return pairwise_small_merge(dwa, ids, supports, classes, productive);
}

// In the first-fit case, A and B share support 0x000F but their finals 0x000F and 0x0003 differ on
// 0x000C, so B opens group 1. C has support 0x00F0, disjoint from A, and no moves to clash, so it
// returns to group 0. Disjoint supports are not enough by themselves: when label 1 leads to class
// 0 in one candidate and class 1 in the other, they stay apart.
TEST(PairwiseSmallMerge, Cases) {
  using G = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    // Groups are numbered in the order they are opened, so the first candidate is always in group
    // 0.
    G expected;
  } cases[] = {
      {"no candidates", {}, G{}},
      {"one candidate", {{std::nullopt, 0x000F, {}}}, G{0}},
      {"disjoint supports, same targets", {{0x0001, 0x000F, {{1, 0x000E, 0}}}, {0x0020, 0x00F0, {{1, 0x00D0, 0}}}}, G{0, 0}},
      {"disjoint supports, targets of two classes",
       {{std::nullopt, 0x000F, {{1, 0x000F, 0}}}, {std::nullopt, 0x00F0, {{1, 0x00F0, 1}}}},
       G{0, 1}},
      {"first fit: C joins A's group",
       {{0x000F, 0x000F, {}}, {0x0003, 0x000F, {}}, {0x00F0, 0x00F0, {}}},
       G{0, 1, 0}},
      {"one final touching the overlap", {{0x0003, 0x000F, {{1, 0x000C, 0}}}, {std::nullopt, 0x000F, {{1, 0x000F, 0}}}}, G{0, 1}},
      {"finals that differ on the overlap",
       {{0x0003, 0x00FF, {{1, 0x00F0, 0}}}, {0x000F, 0x00FF, {{1, 0x00F0, 0}}}},
       G{0, 1}},
      {"extra label outside the overlap",
       {{0x0001, 0x00FF, {{1, 0x00F0, 0}}}, {0x0001, 0x0FF1, {{1, 0x00F0, 0}, {2, 0x0F00, 1}}}},
       G{0, 0}},
      {"labels that agree on the overlap, coloured against uncoloured",
       {{std::nullopt, 0x00FF, {{1, 0x0F0F, 0}}}, {std::nullopt, 0x00FF, {{1, 0xF00F, 2}}}},
       G{0, 1}},
      {"labels that agree on the overlap, both uncoloured",
       {{std::nullopt, 0x00FF, {{1, 0x0F0F, 2}}}, {std::nullopt, 0x00FF, {{1, 0xF00F, 2}}}},
       G{0, 0}},
      {"labels that agree on the overlap, same class",
       {{std::nullopt, 0x00FF, {{1, 0x0F0F, 1}}}, {std::nullopt, 0x00FF, {{1, 0xF00F, 1}}}},
       G{0, 0}},
      {"signed label order in the walk",
       {{std::nullopt, 0x00FF, {{0x80000000u, 0x000F, 0}, {1, 0x00F0, 1}}},
        {std::nullopt, 0x00FF, {{0x80000000u, 0x000F, 0}, {1, 0x00F0, 1}, {DEFAULT_LABEL, 0xF000, 0}}}},
       G{0, 0}},
  };
  // In the three cases on agreeing labels, 0x0F0F and 0xF00F both reduce to 0x000F within the
  // overlap 0x00FF, so the targets decide: class 0 against an uncoloured state parts them, while
  // the same uncoloured state or the same class keeps them together. In the extra-label case the
  // supports meet on 0x00FF & 0x0FF1 = 0x00F1, which 0x0F00 misses, so label 2 causes no conflict.
  for (const Case& c : cases) EXPECT_EQ(merge(c.candidates), c.expected) << c.name;
}

TEST(ClassRecords, AccumulationAndMergedWeights) {
  Dwa dwa;
  dwa.states.resize(3);
  dwa.states[0].final_weight = weight_of_mask(0x0001);
  dwa.states[0].transitions[1] = WeightedTarget{1, weight_of_mask(0x0003)};
  dwa.states[0].transitions[2] = WeightedTarget{2, weight_of_mask(0x0003)};  // target without class
  dwa.states[0].transitions[3] = WeightedTarget{9, weight_of_mask(0x0003)};  // beyond the DWA
  // An empty weight admits nothing, so this move is left out of the record although its target has
  // a class.
  dwa.states[0].transitions[4] = WeightedTarget{1, ds::empty_weight()};
  dwa.states[2].transitions[1] = WeightedTarget{0, weight_of_mask(0x0030)};
  // State 2 moves on label 1 to state 0, hence to class 5, while state 0 moves on the same label
  // to class 0. That clash shows which member fixes the target.
  std::vector<std::uint32_t> classes{5, 0, NO_CLASS};
  std::vector<PendingClass> pending(1);
  accumulate_class_member(0, 0, dwa.states, classes, pending);
  accumulate_class_member(2, 0, dwa.states, classes, pending);
  ASSERT_EQ(pending[0].transitions.size(), 1u);
  EXPECT_EQ(pending[0].transitions.at(1).first, 0u) << "the first member fixes the target class";
  // Both members add their weight to the label, even though only the first one set the target
  // class.
  EXPECT_EQ(pending[0].transitions.at(1).second.size(), 2u);
  EXPECT_EQ(pending[0].final_weights.size(), 1u);
  // There is one pending record, so class index 1 is out of range and must stop rather than write
  // past the end.
  EXPECT_THROW(accumulate_class_member(0, 1, dwa.states, classes, pending), InternalStop);

  std::vector<ClassProfile> profiles(2);
  profiles[0].transitions = {{1, weight_of_mask(0x0001)}};
  profiles[1].transitions = {{0x80000000u, weight_of_mask(0x0100)}, {1, weight_of_mask(0x0002)}};
  profiles[1].final_weight = weight_of_mask(0x0010);
  std::vector<Weight> supports{weight_of_mask(0x0001), weight_of_mask(0x0112)};
  std::vector<std::uint32_t> both{0, 1};
  MergedClassWeights merged = merge_class_weights(both, supports, profiles);
  // 0x0001 | 0x0112 = 0x0113.
  EXPECT_EQ(mask_of_weight(merged.support), 0x0113);
  EXPECT_EQ(mask_or_zero(merged.final_weight), 0x0010) << "the union of the one final weight there is";
  ASSERT_EQ(merged.transitions.size(), 2u);
  // Merged labels come out in signed order, so the one with bit 31 set precedes label 1, whose
  // weights unite to 0x0001 | 0x0002 = 0x0003.
  EXPECT_EQ(merged.transitions[0].first, 0x80000000u);
  EXPECT_EQ(mask_of_weight(merged.transitions[1].second), 0x0003);
  std::vector<std::uint32_t> first{0};
  // Without a final weight in any member the merged one stays absent instead of becoming an empty
  // weight.
  EXPECT_FALSE(merge_class_weights(first, supports, profiles).final_weight.has_value());

  // Transition agreement within the overlap of two supports.
  Weight m1 = weight_of_mask(0x00FF), m2 = weight_of_mask(0x0FF0);
  using T = std::vector<std::pair<Label, Weight>>;
  // The supports overlap on 0x00FF & 0x0FF0 = 0x00F0, and only that part is compared. A label
  // missing on one side counts as empty there: 0x000F lies outside the overlap and passes, 0x0010
  // lies inside and fails. 0x0F30 reduces to 0x0030 and matches, whereas 0x0030 and 0x0010 differ
  // on 0x0020.
  EXPECT_TRUE(agree_transitions(T{}, T{}, m1, m2));
  EXPECT_TRUE(agree_transitions(T{{1, weight_of_mask(0x000F)}}, T{}, m1, m2));
  EXPECT_FALSE(agree_transitions(T{{1, weight_of_mask(0x0010)}}, T{}, m1, m2));
  EXPECT_TRUE(agree_transitions(T{{1, weight_of_mask(0x0030)}}, T{{1, weight_of_mask(0x0F30)}}, m1, m2));
  EXPECT_FALSE(agree_transitions(T{{1, weight_of_mask(0x0030)}}, T{{1, weight_of_mask(0x0010)}}, m1, m2));
}

TEST(ClassRecords, IntersectionMemoAndProfiles) {
  IntersectionCache cache = new_intersection_cache();
  Weight a = weight_of_mask(0x00FF), b = weight_of_mask(0x0FF0);
  EXPECT_EQ(mask_of_weight(cached_weight_intersection(cache, a, b, nullptr)), 0x00F0);
  // Swapping the operands has to hit the same entry, which is why the size stays at 1.
  EXPECT_EQ(cached_weight_intersection(cache, b, a, nullptr), cached_weight_intersection(cache, a, b, nullptr));
  EXPECT_EQ(cache.size(), 1u);
  // An empty operand is answered without adding a cache entry.
  EXPECT_TRUE(ds::weight_is_empty(cached_weight_intersection(cache, a, ds::empty_weight(), nullptr)));
  EXPECT_EQ(cache.size(), 1u);

  Dwa dwa;
  dwa.states.resize(2);
  ProductiveLists productive(2);
  // Listed with label 7 first on purpose: the profile has to put 0x80000001, negative as a signed
  // value, ahead of it.
  productive[1] = {{a, 7, 0}, {b, 0x80000001u, 0}};
  std::vector<std::uint32_t> none{NO_CLASS, NO_CLASS}, coloured{4, NO_CLASS};
  ClassProfile p = build_class_profile(1, none, productive, dwa);
  // Moves into uncoloured states give no target entry, yet their weights still appear in
  // transitions.
  EXPECT_TRUE(p.targets.empty());
  ASSERT_EQ(p.transitions.size(), 2u);
  EXPECT_EQ(p.transitions[0].first, 0x80000001u);
  ClassProfile q = build_class_profile(1, coloured, productive, dwa);
  EXPECT_EQ(q.targets, (std::vector<std::pair<Label, std::uint32_t>>{{0x80000001u, 4}, {7, 4}}));
}

TEST(BehaviorRegions, UnionsAndTsidRuns) {
  using R = BehaviorRuns;
  struct Case {
    // Each run is a first position, a last position and a value. Touching runs of equal value
    // fuse, so {1, 5, 7} and {6, 9, 7} give {1, 9, 7}. Where runs of different value overlap, the
    // first operand wins: {3, 8, 1} cuts {1, 10, 2} into 1..2 and 9..10.
    R first, second, expected;
  } cases[] = {
      {{}, {{1, 5, 7}, {6, 9, 7}}, {{1, 9, 7}}},
      {{{1, 9, 7}}, {{1, 9, 7}}, {{1, 9, 7}}},
      {{{1, 5, 7}}, {{6, 9, 8}}, {{1, 5, 7}, {6, 9, 8}}},
      {{{3, 8, 1}}, {{1, 10, 2}}, {{1, 2, 2}, {3, 8, 1}, {9, 10, 2}}},
      {{{0, ds::MAX_U32 - 1, 1}}, {{ds::MAX_U32, ds::MAX_U32, 1}}, {{0, ds::MAX_U32, 1}}},
      {{{ds::MAX_U32, ds::MAX_U32, 1}}, {}, {{ds::MAX_U32, ds::MAX_U32, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(union_behavior_regions(c.first, c.second), c.expected);
    // The order of operands matters where values clash, so the swapped call is checked only when
    // one side is empty.
    if (c.first.empty()) EXPECT_EQ(union_behavior_regions(c.second, c.first), c.expected);
  }

  RegionInterner interner;
  BehaviorRegion r = interner.intern({{0, 0, 0}}), s = interner.intern({{1, 1, 1}});
  // Equal content gives the same handle back, so regions can be compared by handle instead of by
  // their runs.
  EXPECT_EQ(interner.intern({{0, 0, 0}}), r);
  TsidRuns runs;
  push_tsid_run(runs, 0, 4, r);
  push_tsid_run(runs, 5, 9, r);
  // A run whose first TSID exceeds its last is empty and adds nothing, although its region
  // differs.
  push_tsid_run(runs, 7, 6, s);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].last, 9u);
  push_tsid_run(runs, 10, 12, s);
  EXPECT_EQ(runs.size(), 2u);
  // MAX_U32 + 1 wraps to 0, so a plain "last + 1 == first" test would wrongly join this run to the
  // one starting at TSID 0.
  TsidRuns top{{r, ds::MAX_U32, ds::MAX_U32}};
  push_tsid_run(top, 0, 0, r);
  EXPECT_EQ(top.size(), 2u) << "a run ending at the last TSID is never extended";

  // The runs overlap on 5..9, so the result splits into r on 0..4, the union of both regions on
  // 5..9 and s on 10..14.
  TsidRuns acc{{r, 0, 9}}, other{{s, 5, 14}};
  merge_tsid_runs(acc, other, interner);
  ASSERT_EQ(acc.size(), 3u);
  EXPECT_EQ(std::make_tuple(acc[0].region, acc[0].first, acc[0].last), std::make_tuple(r, 0u, 4u));
  EXPECT_EQ(*acc[1].region, (R{{0, 0, 0}, {1, 1, 1}}));
  EXPECT_EQ(std::make_tuple(acc[1].first, acc[1].last, acc[2].region, acc[2].first, acc[2].last),
            std::make_tuple(5u, 9u, s, 10u, 14u));
  // Neighbouring runs of one region come out as a single run 0..19, keeping the list as short as
  // possible.
  TsidRuns joined{{r, 0, 9}}, next{{r, 10, 19}};
  merge_tsid_runs(joined, next, interner);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].last, 19u);
  // A full weight gives no value, whereas an empty one gives a list with no entries; callers have
  // to tell the two apart.
  EXPECT_FALSE(weight_entries_unless_full(ds::full_weight()).has_value());
  EXPECT_TRUE(weight_entries_unless_full(ds::empty_weight())->empty());

  // The dense map is made for two TSIDs, 0 and 1. The sparse one is given no size.
  PointwiseBehaviorMap dense = PointwiseBehaviorMap::make_dense(2), sparse;
  PointwiseProfile profile{{1, r}};
  merge_profile_into_behavior_map(dense, profile, interner);
  merge_profile_into_behavior_map(sparse, profile, interner);
  // Taken once both maps hold the region, so the next merge shows whether repeating it interns
  // anything new.
  std::size_t regions = interner.size();
  merge_profile_into_behavior_map(sparse, profile, interner);
  EXPECT_EQ(interner.size(), regions) << "the very same region builds no union";
  merge_profile_into_behavior_map(sparse, PointwiseProfile{{1, s}}, interner);
  EXPECT_EQ(*sparse.find(1), (R{{0, 0, 0}, {1, 1, 1}}));
  EXPECT_EQ(dense.find(1), r);
  try {
    // TSID 2 is the first one past the dense map's range, so the merge must stop instead of
    // growing the map.
    merge_profile_into_behavior_map(dense, PointwiseProfile{{2, r}}, interner);
    ADD_FAILURE();
  } catch (const InternalStop& e) {
    EXPECT_EQ(e.message(), "dense pointwise behavior map must cover every profile TSID");
  }
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
