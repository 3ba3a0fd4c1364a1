// Fusion keeps the stacks and their side maps and never adds a (level, rest)
// pair at the top; it leaves a Segment top and single-level graphs as the
// same handle. (Below the top, uniting rests of different depths may build a
// few merged nodes, so the whole graph is not bounded by the input's.)
#include <gtest/gtest.h>

#include "ds/gss/fusion.hpp"
#include "gss_test_support.hpp"

namespace quarvel::ds::gss {
namespace {

using Td = TerminalsDisallowed;

// The (level, rest) pairs of the top root.
std::size_t top_pairs(const LeveledGss& g) {
  std::size_t count = 0;
  if (g->is_interface()) {
    if (g->interface().lower->is_segment()) return 1;
    g->interface().lower->general().children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode&) { ++count; });
    return count;
  }
  g->branch().children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGss&) { ++count; });
  return count;
}

bool has_levels(const LeveledGss& g) {
  if (g->is_interface()) return false;
  return !g->branch().children.for_each([](std::uint32_t, const RootLevelList<Td>& l) { return l.size() <= 1; });
}

TEST(FusionTest, KeepsTheStacksAndNeverGrowsTheGraph) {
  std::mt19937 rng(7);
  const std::vector<Td> maps = {Td::empty(), Td::from_pairs({{1, {{3}}}}), Td::from_pairs({{2, {{4, 5}}}})};
  int fused = 0;
  for (int round = 0; round < 300; ++round) {
    LeveledGss g = empty_gss<Td>();
    for (int part = 0; part < 3; ++part)
      union_into<Td>(g, gss_from_stacks(testing::random_stacks(rng, 1 + rng() % 4, 6, 3, maps)));
    LeveledGss f = fuse_gss(g);
    ASSERT_EQ(testing::model_of(f), testing::model_of(g)) << "round " << round;
    EXPECT_LE(top_pairs(f), top_pairs(g)) << "round " << round;
    EXPECT_FALSE(has_levels(f)) << "round " << round;
    if (!f.same(g)) ++fused;
  }
  EXPECT_GT(fused, 10);  // the rounds do reach multi-level entries
}

TEST(FusionTest, ReturnsTheInputWhenNothingIsFused) {
  LeveledGss segment = testing::stacks_gss({{0, 1, 2}});
  EXPECT_TRUE(fuse_gss(segment).same(segment));
  LeveledGss two_tops = testing::stacks_gss({{0, 1}, {0, 2}});
  EXPECT_TRUE(fuse_gss(two_tops).same(two_tops));
}

TEST(FusionTest, SideMapProjectKeepsTheStacksOfOneSideMap) {
  const Td a = Td::from_pairs({{1, {{3}}}});
  std::vector<ExplicitStack> stacks = {{{0, 1}, Td::empty()}, {{0, 2, 5}, a}, {{0, 2}, a}};
  LeveledGss g = gss_from_stacks(stacks);
  SideMapEqualMemo memo;
  std::optional<UnannotatedGss> p = side_map_project(g, memo, a);
  ASSERT_TRUE(p);
  auto listed = enumerate_stacks<NoAnnotation>(*p, 100);
  ASSERT_TRUE(listed);
  std::set<std::vector<std::uint32_t>> values;
  for (auto& s : *listed) values.insert(s.values);
  EXPECT_EQ(values, (std::set<std::vector<std::uint32_t>>{{0, 2, 5}, {0, 2}}));
  SideMapEqualMemo other;
  EXPECT_FALSE(side_map_project(g, other, Td::from_pairs({{9, {{9}}}})));
}

}  // namespace
}  // namespace quarvel::ds::gss
