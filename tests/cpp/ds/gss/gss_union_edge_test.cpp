// Node shapes of push_run, the canonical builder, union and equality, and
// the virtual stack's moves.
#include <gtest/gtest.h>

#include "ds/gss/gss_test_support.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "ds/stack_vecs/dispatch.hpp"

namespace quarvel::ds::gss {
namespace {

using stack_vecs::stack_vec_from_vec;
using stack_vecs::stack_vec_single;
using Td = TerminalsDisallowed;

using testing::seg;
// Lists the values of this one Segment, deepest first, without following its rest. The node must
// be a Segment.
std::vector<std::uint32_t> values_of(const GssNode& n) {
  auto v = n->segment().values.view();
  return {v.begin(), v.end()};
}

TEST(GssNodeTest, PushRunAndSegmentNext) {
  GssNode a = seg({5, 6});
  EXPECT_EQ(a->depth, 2u);
  EXPECT_EQ(a->segment().run_len, 2u);
  GssNode b = push_run(stack_vec_single(7), a);
  // A push onto a Segment extends its run, so 7 on [5 6] gives one Segment [5 6 7] directly over
  // the bottom, not a chain of two.
  EXPECT_EQ(values_of(b), (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_TRUE(b->segment().rest.same(bottom_node()));
  EXPECT_EQ(b->depth, 3u);
  GssNode next = segment_rest_arc(b);
  EXPECT_EQ(values_of(next), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(segment_rest_arc(b).same(next));  // built once
  // A Segment of one value has no shorter run to build, so the step down gives its rest itself.
  EXPECT_TRUE(segment_rest_arc(seg({4})).same(bottom_node()));
  EXPECT_THROW(segment_top_value(bottom_node()), InternalStop);
}

TEST(GssNodeTest, CanonicalBuilderAndContainerForms) {
  NodeChildren one;
  // The number stored with each rest is the depth of that rest: 1 for [1], 0 for the bottom node.
  one.insert(9, NodeLevelList::of(1, seg({1})));
  GssNode collapsed = build_canonical_node(one, false);
  ASSERT_TRUE(collapsed->is_segment());
  EXPECT_EQ(segment_top_value(collapsed), 9u);
  // With the end flag set, the node also holds the empty stack, so it must stay General even with
  // a single child.
  EXPECT_FALSE(build_canonical_node(one, true)->is_segment());

  NodeChildren two;
  // Equal in content but separate records. The builder has to notice this and put one of them
  // under both tops.
  GssNode r1 = seg({1}), r2 = seg({1});
  two.insert(2, NodeLevelList::of(1, r1));
  two.insert(3, NodeLevelList::of(1, r2));
  GssNode shared = build_canonical_node(two, false);
  const auto& c = shared->general().children;
  EXPECT_TRUE(c.find(2)->first().second->same(*c.find(3)->first().second));

  NodeChildren many;
  for (std::uint32_t t = 0; t < 4; ++t) many.insert(t, NodeLevelList::of(0, bottom_node()));
  // Up to four tops are kept inline, and the fifth turns the container into a map. Level lists
  // switch sooner, at the third level.
  EXPECT_FALSE(many.is_map());
  many.insert(4, NodeLevelList::of(0, bottom_node()));
  EXPECT_TRUE(many.is_map());
  EXPECT_EQ(many.size(), 5u);

  NodeLevelList levels = NodeLevelList::of(0, bottom_node());
  levels.insert(1, seg({1}));
  EXPECT_FALSE(levels.is_map());
  levels.insert(2, seg({1, 2}));
  EXPECT_TRUE(levels.is_map());
  // Inserting at a level already present replaces its node and hands back the old one, here [1].
  // The caller has to unite the two if both are wanted.
  auto old = levels.insert(1, seg({3}));
  ASSERT_TRUE(old);
  EXPECT_EQ(values_of(*old), (std::vector<std::uint32_t>{1}));

  NodeChildren one_two_levels;
  NodeLevelList two_levels = NodeLevelList::of(0, bottom_node());
  two_levels.insert(1, seg({1}));
  one_two_levels.insert(5, two_levels);
  // A single top isn't enough for the split: 5 has rests at levels 0 and 1, so there is no one
  // rest to return.
  EXPECT_FALSE(split_single_top(new_general_node(one_two_levels, false)));
}

TEST(GssNodeTest, UnionShapes) {
  GssNode a = seg({1, 2});
  EXPECT_TRUE(union_nodes(a, a).same(a));
  // Equal content in another record still returns the first operand, so a union that adds nothing
  // keeps the handle.
  EXPECT_TRUE(union_nodes(a, seg({1, 2})).same(a));

  GssNode u = union_nodes(seg({1, 2}), seg({1, 3}));
  ASSERT_FALSE(u->is_segment());
  EXPECT_EQ(u->depth, 2u);
  const auto& c = u->general().children;
  // [1 2] and [1 3] differ only at the top, so the fork has tops 2 and 3 over one shared [1].
  EXPECT_TRUE(c.find(2)->first().second->same(*c.find(3)->first().second));

  GssNode v = union_nodes(seg({4, 7}), seg({5, 7}));
  // Here the common top comes first: [4 7] and [5 7] give a Segment [7] whose rest is a fork with
  // tops 4 and 5.
  ASSERT_TRUE(v->is_segment());
  EXPECT_EQ(values_of(v), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(v->segment().rest->general().children.size(), 2u);

  NodeChildren g;
  g.insert(1, NodeLevelList::of(0, bottom_node()));
  GssNode general_with_end = new_general_node(g, true);
  GssNode w = union_nodes(general_with_end, seg({9}));
  EXPECT_TRUE(node_has_end(w));
  EXPECT_TRUE(w->general().children.find(9));

  // Map form and inline form never compare equal; inline order matters.
  NodeChildren x, y;
  x.insert(1, NodeLevelList::of(0, bottom_node()));
  x.insert(2, NodeLevelList::of(0, bottom_node()));
  y.insert(2, NodeLevelList::of(0, bottom_node()));
  y.insert(1, NodeLevelList::of(0, bottom_node()));
  // Both nodes hold the same stacks, entered in a different order. A false result therefore
  // doesn't prove that the stack sets differ.
  EXPECT_FALSE(node_eq(new_general_node(x, false), new_general_node(y, false)));
  EXPECT_TRUE(node_eq(new_general_node(x, false), new_general_node(x, false)));
}

TEST(GssRootTest, InterfaceUnionOfSideMaps) {
  GssNode n = seg({0, 1});
  Td a = Td::from_pairs({{1, {5}}}), b = Td::from_pairs({{1, {5, 6}}}), c = Td::from_pairs({{2, {6}}});
  LeveledGss ra = new_gss_root(n, a), rb = new_gss_root(n, b), rc = new_gss_root(n, c);
  // The map of ra is contained in that of rb, so the join adds nothing and rb comes back as it is.
  EXPECT_TRUE(gss_union<Td>(ra, rb).same(rb));
  LeveledGss joined = gss_union<Td>(ra, rc);
  ASSERT_TRUE(joined->is_interface());
  // Only the side map changes in this join. The stacks below stay the same node.
  EXPECT_TRUE(joined->interface().lower.same(n));
  EXPECT_EQ(side_map_text(joined->interface().annotation), "{1: [5], 2: [6]}");

  LeveledGss acc = ra;
  union_into<Td>(acc, empty_gss<Td>());
  EXPECT_TRUE(acc.same(ra));
  LeveledGss empty = empty_gss<Td>();
  union_into<Td>(empty, ra);
  EXPECT_TRUE(empty.same(ra));

  LeveledGss bottom_only = new_gss_root(bottom_node(), a);
  LeveledGss branch = interface_to_branch<Td>(bottom_only);
  EXPECT_FALSE(branch->is_interface());
  // An interface over the bottom node holds just the empty stack, which a Branch expresses by its
  // end flag with depth 0.
  EXPECT_TRUE(branch->branch().end);
  EXPECT_EQ(gss_depth(branch), 0u);
}

TEST(VirtualStackTest, PopsPendingTopAndFloors) {
  stack_vecs::StackVecSettingsOverride shared(true, false);
  // Floor: Segment [1 2] over a General node with two tops.
  LeveledGss base = testing::stacks_gss({{0, 8, 1, 2, 3, 4}, {0, 9, 1, 2, 3, 4}});
  ASSERT_TRUE(is_interface_over_segment<Td>(base));
  VirtualStack vs = vstack_from_segment_root(base);
  EXPECT_EQ(vs.run.size(), 4u);  // [1 2 3 4] over the fork
  vstack_push_lazy(vs, 5);
  // The lazy push only sets the pending top, so this pop cancels it and leaves the run of four
  // untouched.
  EXPECT_EQ(vstack_pop_n(vs, 1), 0u);
  EXPECT_FALSE(vs.pending_top);
  EXPECT_EQ(vs.run.size(), 4u);
  VirtualStack deep = vs;
  EXPECT_EQ(vstack_pop_n(deep, 4), 0u);
  // The run is used up and the floor is a fork, which can't be popped in place. The one pop left
  // over is returned to the caller.
  EXPECT_EQ(vstack_pop_n(deep, 1), 1u);
  // Popping into a graph does go through the fork: five pops take 4, 3, 2, 1 and then 8 or 9, and
  // both stacks meet in [0].
  EXPECT_EQ(testing::value_set(vstack_pop_into_gss(vs, 5)), (std::set<testing::Values>{{0}}));

  // A second holder of the run's array: PUSH_MODE off freezes the run.
  VirtualStack a = vstack_from_segment_root(testing::stacks_gss({{0, 1}}));
  LeveledGss keep = vstack_into_gss(a);  // shares the array
  stack_vec_push(a, 7);
  // The shared run [0 1] moves to the floor and the new run holds just 7. The full stack is still
  // [0 1 7], as the next check shows.
  EXPECT_EQ(a.run.size(), 1u);
  EXPECT_EQ(testing::value_set(vstack_into_gss(a)), (std::set<testing::Values>{{0, 1, 7}}));
  {
    stack_vecs::StackVecSettingsOverride eager(true, true);
    VirtualStack b = vstack_from_segment_root(keep);
    stack_vec_push(b, 7);
    // With the second setting on, the push extends the run to [0 1 7] although keep still holds
    // the old one.
    EXPECT_EQ(b.run.size(), 3u);
  }
  VirtualStack empty_run = vstack_from_segment_root(testing::stacks_gss({{0, 1}}));
  vstack_pop_n(empty_run, 2);
  LeveledGss floor_only = vstack_into_gss(empty_run);
  // An empty run adds no Segment, so the result is the floor node itself.
  EXPECT_TRUE(floor_only->interface().lower.same(bottom_node()));

  LeveledGss acc = testing::stacks_gss({{0, 3}}, Td::from_pairs({{1, {1}}}));
  VirtualStack other = vstack_from_segment_root(testing::stacks_gss({{0, 4}}));
  // The two sides carry different side maps, but this compares the value lists alone.
  EXPECT_EQ(testing::value_set(absorb_virtual_stack_inplace(acc, other)), (std::set<testing::Values>{{0, 3}, {0, 4}}));
}

}  // namespace
}  // namespace quarvel::ds::gss
