/*
 * Checks the graph-structured stack operations against a plain model, a map from each explicit
 * value list to the text of its side map. The property tests draw stack sets from a fixed seed,
 * build a graph from them, run an operation, then enumerate the result and compare it with the
 * same step done on the model. They run once for each of two stack vector settings. The remaining
 * tests pin what enumeration can't show: node shapes, reuse of the same handle, and results at the
 * empty stack and the empty graph.
 */
#include "ds/gss/gss_ops.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ds/gss/gss_test_support.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "ds/stack_vecs/dispatch.hpp"

namespace quarvel::ds::gss {
namespace {

using testing::model_of;
using testing::model_of_stacks;
using testing::StackModel;
using testing::stacks_gss;
using testing::Values;
using testing::value_set;
using Td = TerminalsDisallowed;

// One map lies inside another ({1: [5]} in {1: [5, 6]}) and one has a different key, so joins can
// both absorb and grow. Tests take a prefix of this list, so its order decides which maps meet.
std::vector<Td> some_side_maps() {
  return {Td::empty(), Td::from_pairs({{1, {5}}}), Td::from_pairs({{1, {5, 6}}}), Td::from_pairs({{2, {6}}})};
}

// Cuts n values off each list. A stack of height h survives up to h + 1 pops, and both h and h + 1
// leave the empty stack: [0] gives [] for n = 1 and n = 2, and is gone at n = 3.
StackModel pop_model(const StackModel& m, std::int64_t n) {
  if (n <= 0) return m;
  // Side maps: recompute by joining the texts through the original stacks.
  StackModel out;
  for (const auto& [v, text] : m) {
    auto h = static_cast<std::int64_t>(v.size());
    if (n > h + 1) continue;
    Values key(v.begin(), v.begin() + std::max<std::int64_t>(0, h - n));
    auto it = out.find(key);
    // Texts can't be joined here, so lists that fall on one key with different texts get a marker.
    // It then stays, whatever text comes next.
    if (it == out.end()) out.emplace(key, text);
    else if (it->second != text) it->second = "<joined>";
  }
  return out;
}

// Side maps after a pop may need joining; compare value sets and, where a
// result stack came from stacks of one side map only, the side map too.
void expect_same_stacks(const StackModel& got, const StackModel& want) {
  // A size mismatch returns from this helper at once, which keeps the lockstep walk below from
  // running past the end of want. Both maps are sorted by value list, so equal positions must hold
  // equal keys.
  ASSERT_EQ(got.size(), want.size());
  for (auto gi = got.begin(), wi = want.begin(); gi != got.end(); ++gi, ++wi) {
    EXPECT_EQ(gi->first, wi->first);
    if (wi->second != "<joined>") EXPECT_EQ(gi->second, wi->second);
  }
}

class GssPropertyTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a fixture member it is constructed before each test body and destroyed after it, so
  // everything a test builds falls under the chosen setting.
  stack_vecs::StackVecSettingsOverride settings_{GetParam(), false};
};

TEST_P(GssPropertyTest, FromStacksEnumerationRoundTrip) {
  std::mt19937 rng(7);
  auto maps = some_side_maps();
  for (int round = 0; round < 300; ++round) {
    std::vector<Td> used(maps.begin(), maps.begin() + 1 + round % 3);
    auto stacks = testing::random_stacks(rng, 1 + round % 9, 6, 4, used);
    LeveledGss g = gss_from_stacks(stacks);
    EXPECT_EQ(model_of(g), model_of_stacks(stacks));
    CountMemo roots, nodes;
    // Random lists may repeat. The model holds a repeated list once, so the path count must equal
    // the number of distinct lists, not the number drawn.
    EXPECT_EQ(count_node_paths<Td>(g, UINT64_MAX, roots, nodes), model_of_stacks(stacks).size()) << round;
  }
  EXPECT_TRUE(gss_is_empty(gss_from_stacks({})));
}

TEST_P(GssPropertyTest, UnionPushPopAndSplitsMatchTheModel) {
  std::mt19937 rng(11);
  auto maps = some_side_maps();
  for (int round = 0; round < 300; ++round) {
    std::vector<Td> used(maps.begin(), maps.begin() + 1 + round % 4);
    auto sa = testing::random_stacks(rng, 1 + round % 7, 5, 3, used);
    auto sb = testing::random_stacks(rng, 1 + round % 5, 5, 3, used);
    LeveledGss a = gss_from_stacks(sa), b = gss_from_stacks(sb);
    auto all = sa;
    all.insert(all.end(), sb.begin(), sb.end());
    EXPECT_EQ(model_of(gss_union<Td>(a, b)), model_of_stacks(all)) << round;
    LeveledGss acc = a;
    union_into<Td>(acc, b);
    EXPECT_EQ(model_of(acc), model_of_stacks(all));

    // Lists here have at most 5 values, so n = 6 is the last pop a full-height stack can survive
    // and n = 7 must leave nothing.
    for (std::int64_t n = 0; n <= 7; ++n) expect_same_stacks(model_of(gss_pop<Td>(a, n)), pop_model(model_of(a), n));

    StackModel am = model_of(a);
    for (std::uint32_t v = 0; v < 3; ++v) {
      StackModel pushed, under, below;
      for (const auto& [vals, text] : am) {
        Values p = vals;
        p.push_back(v);
        pushed.emplace(p, text);
        if (!vals.empty() && vals.back() == v) {
          under.emplace(vals, text);
          // Lists that share the top v stay distinct once it is removed, so emplace drops nothing
          // here and the side map texts must match exactly.
          below.emplace(Values(vals.begin(), vals.end() - 1), text);
        }
      }
      EXPECT_EQ(model_of(gss_push<Td>(a, v)), pushed);
      EXPECT_EQ(model_of(gss_rest_under_top<Td>(a, v)), under);
      expect_same_stacks(model_of(gss_below_top<Td>(a, v)), below);
      // absorb = union with the push
      StackModel absorbed = model_of(gss_union<Td>(b, gss_push<Td>(a, v)));
      // The expected union is computed from b before this call, so it holds for each v whether or
      // not the call changes b.
      EXPECT_EQ(model_of(absorb_push_interface_inplace<Td>(b, v, a)), absorbed);
    }
    StackModel empty_member;
    if (am.count({})) empty_member.emplace(Values{}, am.at({}));
    // With no top value given, the split keeps just the empty stack, if the graph has it.
    EXPECT_EQ(model_of(gss_rest_under_top<Td>(a, std::nullopt)), empty_member);

    std::set<std::uint32_t> tops;
    for (const auto& [vals, text] : am)
      if (!vals.empty()) tops.insert(vals.back());
    // Comparing as sets leaves the order and any repeats of the returned tops unchecked. The empty
    // stack adds no top.
    auto got = gss_top_values<Td>(a);
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), tops);
  }
}

// Deep single stacks, built value by value, from one long run or from
// borrowed values taken chunk by chunk, keep every
// Segment within a chunk and still hold exactly their stack after pops and
// virtual-stack work across chunk borders.
TEST_P(GssPropertyTest, DeepStacksStayInChunksAndMatchTheModel) {
  // Three full chunks and a partial one, so pops and pushes meet chunk borders as well as a chunk
  // that isn't full.
  const std::uint32_t depth = 3 * SEGMENT_CHUNK + 7;
  Values values;
  for (std::uint32_t i = 0; i < depth; ++i) values.push_back(i % 5);
  LeveledGss one_by_one = gss_push_values<Td>({}, Td::empty());
  for (std::uint32_t v : values) one_by_one = gss_push_consuming<Td>(std::move(one_by_one), v);
  LeveledGss shared = gss_push_values<Td>({}, Td::empty());
  for (std::uint32_t v : values) {
    LeveledGss keep = shared;  // a second holder: no in-place growth
    shared = gss_push<Td>(keep, v);
  }
  LeveledGss from_run = gss_push_values<Td>(values, Td::empty());
  LeveledGss from_span = gss_push_borrowed_values<Td>(std::span<const std::uint32_t>(values), Td::empty());
  Values other_bottom = values;
  // Only the deepest value differs, so the comparison has to reach the bottom through all chunks
  // to tell the two apart.
  other_bottom[0] = 9;
  EXPECT_TRUE(node_eq(one_by_one->interface().lower, from_run->interface().lower));
  EXPECT_TRUE(node_eq(shared->interface().lower, from_run->interface().lower));
  EXPECT_TRUE(node_eq(from_span->interface().lower, from_run->interface().lower));
  EXPECT_FALSE(node_eq(gss_push_values<Td>(other_bottom, Td::empty())->interface().lower, from_run->interface().lower));
  for (const LeveledGss* g : {&one_by_one, &shared, &from_run, &from_span}) {
    ASSERT_TRUE(is_interface_over_segment<Td>(*g));
    EXPECT_EQ(value_set(*g), std::set<Values>{values});
    for (const NodeBody* n = (*g)->interface().lower.get(); n->is_segment(); n = n->segment().rest.get())
      EXPECT_LE(n->segment().values.size(), SEGMENT_CHUNK);
    // The run length counts the values of the whole chain of Segments, not just those in the top
    // one.
    EXPECT_EQ((*g)->interface().lower->segment().run_len, depth);
    for (std::uint32_t n : {1u, 63u, 64u, 65u, 130u, depth - 1, depth, depth + 1}) {
      expect_same_stacks(model_of(gss_pop<Td>(*g, n)), pop_model(model_of(*g), n));
      VirtualStack vs = vstack_from_segment_root(*g);
      // The return value is the number of pops that found no value, so 0 means all were done. The
      // cap at depth is needed because a virtual stack has nothing to give for the extra pop that
      // the model allows.
      const bool fits = vstack_pop_n(vs, std::min(n, depth)) == 0;
      ASSERT_TRUE(fits);
      for (std::uint32_t k = 0; k < n % 100; ++k) vstack_push_lazy(vs, 7);
      Values want(values.begin(), values.end() - std::min(n, depth));
      // The pushed value 7 doesn't occur in the original run (0 to 4), so a leftover or lost value
      // at the seam shows up. For n = 130 this is 130 pops and 30 pushes.
      want.insert(want.end(), n % 100, 7);
      EXPECT_EQ(value_set(vstack_into_gss(std::move(vs))), std::set<Values>{want}) << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothStackVecVariants, GssPropertyTest, ::testing::Values(false, true));

TEST(GssOpsTest, PopRules) {
  LeveledGss zero = stacks_gss({{0}});
  ASSERT_TRUE(is_interface_over_segment<Td>(zero));
  EXPECT_EQ(testing::value_set(gss_pop<Td>(zero, 1)), (std::set<Values>{{}}));
  EXPECT_EQ(testing::value_set(gss_pop<Td>(zero, 2)), (std::set<Values>{{}}));
  EXPECT_TRUE(gss_is_empty(gss_pop<Td>(zero, 3)));
  EXPECT_TRUE(gss_pop<Td>(zero, 0).same(zero));
  EXPECT_TRUE(gss_pop<Td>(zero, -4).same(zero));
  // One entry with two levels takes the general pop.
  LeveledGss two_levels = stacks_gss({{1, 9}, {2, 3, 9}});
  EXPECT_EQ(testing::value_set(gss_pop<Td>(two_levels, 1)), (std::set<Values>{{1}, {2, 3}}));
  // The stacks have different heights: [1 9] is used up by two pops and becomes the empty stack,
  // while [2 3 9] still keeps [2].
  EXPECT_EQ(testing::value_set(gss_pop<Td>(two_levels, 2)), (std::set<Values>{{}, {2}}));
}

TEST(GssOpsTest, PushAndSplitEdgeCases) {
  LeveledGss empty = empty_gss<Td>();
  // A graph without stacks has nothing to push on, so the same handle comes back. That differs
  // from a graph holding the empty stack, as below, where a push gives a stack of depth 1.
  EXPECT_TRUE(gss_push<Td>(empty, 3).same(empty));
  LeveledGss only_empty = new_node_from_children<Td>({}, Td::empty());  // Branch holding the empty stack
  LeveledGss pushed = gss_push<Td>(only_empty, 4);
  EXPECT_FALSE(pushed->is_interface());
  EXPECT_EQ(gss_depth(pushed), 1u);
  LeveledGss e = gss_push_values<Td>({}, Td::empty());
  EXPECT_EQ(testing::value_set(e), (std::set<Values>{{}}));

  LeveledGss one = stacks_gss({{0, 5}});
  // When the asked top is the only one, the split returns its input and builds no new node.
  EXPECT_TRUE(gss_rest_under_top<Td>(one, 5).same(one));
  EXPECT_TRUE(gss_is_empty(gss_rest_under_top<Td>(one, 6)));
  EXPECT_TRUE(gss_is_empty(gss_rest_under_top<Td>(one, std::nullopt)));
  LeveledGss below = gss_below_top<Td>(stacks_gss({{7}}), 7);
  ASSERT_TRUE(below->is_interface());
  EXPECT_TRUE(node_has_end(below->interface().lower));

  LeveledGss with_end = stacks_gss({{}, {3}});
  // The two queries differ on the empty stack: this one ignores it and answers 3, while the linear
  // one refuses because not every stack has that top.
  EXPECT_EQ(single_top_value<Td>(with_end), 3u);
  EXPECT_EQ(linear_top_value<Td>(with_end), std::nullopt);
}

TEST(GssOpsTest, FromStacksShapes) {
  LeveledGss initial = initial_parser_gss();
  ASSERT_TRUE(is_interface_over_segment<Td>(initial));
  EXPECT_TRUE(node_has_end(initial->interface().lower->segment().rest));

  Td m1 = Td::from_pairs({{1, {5}}}), m2 = Td::from_pairs({{2, {6}}});
  // Differing side maps can't sit under one interface, so the root becomes a Branch with one child
  // per top. With one map for both stacks, the next case gets an interface over a General node.
  LeveledGss branch = gss_from_stacks({{{0, 1}, m1}, {{0, 2}, m2}});
  ASSERT_FALSE(branch->is_interface());
  EXPECT_EQ(branch->branch().children.size(), 2u);
  LeveledGss one_map = gss_from_stacks({{{0, 1}, m1}, {{0, 2}, m1}});
  ASSERT_TRUE(one_map->is_interface());
  const NodeChildren& c = one_map->interface().lower->general().children;
  const GssNode& r1 = *c.find(1)->first().second;
  const GssNode& r2 = *c.find(2)->first().second;
  // Both stacks have [0] below their tops, and the builder must give them one node, not two equal
  // ones.
  EXPECT_TRUE(r1.same(r2));
  EXPECT_TRUE(r1->is_segment());

  LeveledGss joined = gss_from_stacks({{{4}, m1}, {{4}, m2}});
  EXPECT_EQ(model_of(joined), (StackModel{{{4}, "{1: [5], 2: [6]}"}}));
}

TEST(GssOpsTest, LinearPrefixWithinDepth) {
  // The depth limit is inclusive: three values pass at 3 and fail at 2. A fork fails at any limit,
  // and the empty stack passes at 0 with an empty prefix.
  auto one = linear_prefix_within_depth<Td>(stacks_gss({{1, 2, 3}}), 3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, (Values{1, 2, 3}));
  EXPECT_FALSE(linear_prefix_within_depth<Td>(stacks_gss({{1, 2, 3}}), 2));
  EXPECT_FALSE(linear_prefix_within_depth<Td>(stacks_gss({{1, 2}, {1, 3}}), 9));
  auto empty = linear_prefix_within_depth<Td>(stacks_gss({{}}), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
}

TEST(GssOpsTest, RebuildStackNodeGivesFreshEmptySideMaps) {
  Td a1 = Td::from_pairs({{1, {5}}}), a2 = Td::from_pairs({{1, {5}}}), b = Td::from_pairs({{2, {6}}});
  SideMapMemo memo;
  Td fa = fresh_side_map(a1, memo);
  EXPECT_TRUE(fresh_side_map(a2, memo).same(fa));  // equal content: one replacement
  Td fb = fresh_side_map(b, memo);
  // Both replacements are empty, yet they must stay separate objects: identity is what still tells
  // which original content each one stands for.
  EXPECT_FALSE(fb.same(fa));
  EXPECT_EQ(fa.size() + fb.size(), 0u);

  SideMapMemo memo2;
  LeveledGss g = gss_from_stacks({{{0, 1}, a1}, {{0, 2}, b}, {{}, a2}});
  LeveledGss rebuilt = rebuild_stack_node(g, memo2);
  EXPECT_EQ(testing::value_set(rebuilt), testing::value_set(g));
  auto stacks = enumerate_stacks<Td>(rebuilt, 10);
  for (auto& s : *stacks) EXPECT_EQ(s.annotation.size(), 0u);
  // Three stacks but two distinct contents, as a1 and a2 are equal, so the memo gets two entries.
  EXPECT_EQ(memo2.size(), 2u);
}

}  // namespace
}  // namespace quarvel::ds::gss
