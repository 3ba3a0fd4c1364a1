/*
 * Checks the conversion of a graph-structured stack into a form without side maps and back, and
 * the path counters that run over such graphs. One helper builds graphs whose stack count doubles
 * with each level; the counting tests use them to show that work stops at a cap instead of
 * following every path. The other helper lists a converted graph as plain value lists, so the
 * round trip can be compared stack by stack. A conversion context carries the interned side maps:
 * the same one goes to both directions of a round trip, and its size shows how many distinct maps
 * were met.
 */
#include "runtime/dynamic_mask/dynamic_form.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_test_support.hpp"

namespace quarvel::runtime {
namespace {

using ds::gss::LeveledGss;
using ds::gss::NoAnnotation;
using Td = ds::gss::TerminalsDisallowed;
using Values = std::vector<std::uint32_t>;

// 2^levels stacks over a node of `levels` levels, each with two tops over
// one shared rest.
ds::gss::GssNode doubling_node(int levels) {
  ds::gss::GssNode rest = ds::gss::bottom_node();
  for (int i = 0; i < levels; ++i) {
    ds::gss::NodeChildren children;
    // Both tops point at the same rest, so a level costs one new node while the stacks double: 3
    // levels give 8 stacks, each 3 values long.
    for (std::uint32_t top : {1u, 2u}) children.insert(top, ds::gss::NodeLevelList::of(rest->depth, rest));
    rest = ds::gss::new_general_node(std::move(children), false);
  }
  return rest;
}

// Collects into a set, so neither the order of enumeration nor repeated stacks affect a
// comparison.
std::set<Values> dynamic_value_set(const DynamicGss& g) {
  auto stacks = ds::gss::enumerate_stacks<NoAnnotation>(g, 1u << 20);
  EXPECT_TRUE(stacks.has_value());
  std::set<Values> out;
  for (auto& s : *stacks) out.insert(s.values);
  return out;
}

TEST(DynamicFormTest, StackCountOfAHugeGraphStopsAtItsCap) {
  // 2^21 stacks under a plain root, and under a Branch root whose two rests
  // carry different side maps (so that it stays a Branch).
  const LeveledGss plain = ds::gss::new_gss_root(doubling_node(21), Td::empty());
  ds::gss::RootChildren<Td> children;
  children.insert(7, ds::gss::RootLevelList<Td>::of(21, ds::gss::new_gss_root(doubling_node(21), Td::empty())));
  children.insert(8, ds::gss::RootLevelList<Td>::of(21, ds::gss::new_gss_root(doubling_node(21), Td::from_pairs({{1, {5}}}))));
  const LeveledGss branch = ds::gss::new_node_from_children<Td>(std::move(children), std::nullopt);
  // Had the two rests merged into a plain root, the loop below would test the same kind of root
  // twice.
  ASSERT_FALSE(branch->is_interface());
  for (const LeveledGss& g : {plain, branch}) {
    // Fresh memos for each graph, so that no count is carried over from the one before.
    ds::gss::CountMemo roots, nodes;
    EXPECT_EQ(count_root_paths(g, roots, nodes), SEED_PATH_CAP);
  }
  // Just under the cap the count is exact.
  ds::gss::CountMemo roots, nodes;
  EXPECT_EQ(count_root_paths(ds::gss::new_gss_root(doubling_node(19), Td::empty()), roots, nodes), 1u << 19);
}

TEST(DynamicFormTest, CountPathsAndDepthHoldsExactlyItsLimit) {
  // Stacks of lengths 1 to 5: depths add up to 15, plus the starting depth
  // per stack.
  const LeveledGss five = ds::gss::testing::stacks_gss({{1}, {1, 2}, {3, 2, 1}, {4, 4, 4, 4}, {5, 1, 5, 1, 5}});
  const LeveledGss six = ds::gss::testing::stacks_gss({{1}, {1, 2}, {3, 2, 1}, {4, 4, 4, 4}, {5, 1, 5, 1, 5}, {9}});
  struct Case {
    const LeveledGss* graph;
    std::uint64_t limit, counter_before;
    bool ok;
    std::uint64_t paths, total_depth;
  };
  // The starting depth is 10, so five stacks give 15 + 50 = 65. In the last row the counter starts
  // at 3 under a limit of 7, which leaves room for 4 of the 5 stacks.
  const Case cases[] = {
      {&five, 5, 0, true, 5, 15 + 5 * 10},
      {&six, 5, 0, false, 5, 0},
      {&five, 8, 3, true, 5, 15 + 5 * 10},  // the counter runs across calls
      {&five, 7, 3, false, 4, 0},
  };
  for (const Case& k : cases) {
    std::uint64_t counter = k.counter_before, paths = 0, total_depth = 0;
    EXPECT_EQ(ds::gss::count_paths_and_depth(*k.graph, 10, k.limit, counter, paths, total_depth), k.ok);
    EXPECT_EQ(paths, k.paths);
    // The path that would pass the limit is not charged to the counter.
    EXPECT_EQ(counter, k.counter_before + k.paths);
    if (k.ok) EXPECT_EQ(total_depth, k.total_depth);
  }
  // Below a node: the same count, stopping early on a huge graph.
  std::uint64_t counter = 0, paths = 0, total_depth = 0;
  EXPECT_FALSE(ds::gss::count_paths_and_depth_below(doubling_node(40), 0, 1000, counter, paths, total_depth));
  EXPECT_EQ(paths, 1000u);
  // The graph holds 2^40 stacks of depth 40; the total covers just the 1000 counted before the
  // stop.
  EXPECT_EQ(total_depth, 1000u * 40);
}

TEST(DynamicFormTest, RoundTripKeepsTheStacksAndSharesOneEmptySideMap) {
  std::mt19937 rng(7);
  const std::vector<Td> maps = {Td::empty(), Td::from_pairs({{1, {5}}}), Td::from_pairs({{1, {5, 6}}}),
                                Td::from_pairs({{2, {6}}})};
  std::vector<LeveledGss> graphs = {ds::gss::empty_gss<Td>(), ds::gss::initial_parser_gss()};
  for (int round = 0; round < 40; ++round) {
    // Takes the first one to four maps in turn, so round 0 has the empty map alone and round 3 has
    // all four.
    std::vector<Td> some(maps.begin(), maps.begin() + 1 + round % maps.size());
    graphs.push_back(ds::gss::gss_from_stacks(ds::gss::testing::random_stacks(rng, 1 + round % 9, 5, 3, some)));
  }
  bool met_branch = false;
  for (const LeveledGss& g : graphs) {
    met_branch = met_branch || !g->is_interface();
    GssConversionContext context;
    const DynamicGss d = gss_to_dynamic_form(g, context);
    const std::set<Values> values = ds::gss::testing::value_set(g);
    EXPECT_EQ(dynamic_value_set(d), values);
    // Without side maps, every rest can lift into one plain root.
    EXPECT_TRUE(d->is_interface() || ds::gss::gss_is_empty(d));
    const LeveledGss back = gss_from_dynamic_form(d, context);
    EXPECT_EQ(ds::gss::testing::value_set(back), values);
    auto stacks = ds::gss::enumerate_stacks<Td>(back, 1u << 20);
    ASSERT_TRUE(stacks.has_value());
    // The values survive the round trip but the side maps do not: each stack comes back with the
    // context's one empty map, compared by handle and not by content.
    for (const auto& s : *stacks) EXPECT_TRUE(s.annotation.same(shared_empty_side_map(context)));
  }
  EXPECT_TRUE(met_branch);
}

TEST(DynamicFormTest, EqualSideMapsInternToOneHandle) {
  GssConversionContext context;
  const Td a = Td::from_pairs({{1, {5, 6}}, {3, {2}}});
  const Td b = Td::from_pairs({{3, {2}}, {1, {6, 5}}});
  // Equal content built twice gives two handles; without this the next check could pass with no
  // interning at all.
  ASSERT_FALSE(a.same(b));
  EXPECT_TRUE(intern_side_map(context, a).same(intern_side_map(context, b)));
  EXPECT_FALSE(intern_side_map(context, a).same(intern_side_map(context, Td::from_pairs({{1, {5}}}))));
  EXPECT_TRUE(intern_side_map(context, Td::empty()).same(intern_side_map(context, Td::empty())));
  // One entry for a and b together, one for {1: {5}} and one for the empty map.
  EXPECT_EQ(context.side_maps.size(), 3u);
  EXPECT_TRUE(shared_empty_side_map(context).same(shared_empty_side_map(context)));
  // A conversion interns every side map it meets, equal ones once.
  GssConversionContext fresh;
  std::vector<ds::gss::ExplicitStack> stacks = {{{1, 2}, a}, {{2}, b}, {{3, 3}, Td::empty()}, {{4}, Td::empty()}};
  // The result is dropped because only the maps left in the context matter: a and b share one
  // entry, the two empty maps the other.
  gss_to_dynamic_form(ds::gss::gss_from_stacks(stacks), fresh);
  EXPECT_EQ(fresh.side_maps.size(), 2u);
}

}  // namespace
}  // namespace quarvel::runtime
