// The commit-side stack helpers: the shape counts of small stacks against
// counts made by hand, the visible height of a working stack, and the
// profiled and traced advance twins against `advance_on_terminal` on the
// table and template routes, validated or not.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/glr/parser/advance_checks.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_ops.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "commit_test_support.hpp"

namespace quarvel::runtime::commit {
namespace {

using ds::gss::GssNode;
using ds::gss::TerminalsDisallowed;
using Roots = ds::gss::RootChildren<TerminalsDisallowed>;

// Nested calls put one run of values above another.
GssNode segment(std::vector<std::uint32_t> values, GssNode rest) {
  return ds::gss::new_segment_node(ds::stack_vecs::DynStackVec::from_vec(std::move(values)), std::move(rest));
}

// Each rest is filed under the depth read from the node itself, so a level's key agrees with what
// it holds. Callers pass distinct tops.
GssNode general(const std::vector<std::pair<std::uint32_t, GssNode>>& entries) {
  ds::gss::NodeChildren children;
  for (const auto& [top, rest] : entries) children.insert(top, ds::gss::NodeLevelList::of(rest->depth, rest));
  return ds::gss::new_general_node(std::move(children), false);
}

LeveledGss plain(GssNode node, TerminalsDisallowed side_map = TerminalsDisallowed::empty()) {
  return ds::gss::new_gss_root(std::move(node), std::move(side_map));
}

// Unlike `general`, the children are whole roots, each with its own side map, and `end` is one
// more side map held by the Branch itself. That is how one graph comes to carry several
// accumulators.
LeveledGss branch(const std::vector<std::pair<std::uint32_t, LeveledGss>>& entries,
                  std::optional<TerminalsDisallowed> end) {
  Roots children;
  for (const auto& [top, rest] : entries)
    children.insert(top, ds::gss::RootLevelList<TerminalsDisallowed>::of(ds::gss::rest_depth(rest), rest));
  return ds::gss::new_node_from_children<TerminalsDisallowed>(std::move(children), std::move(end));
}

TEST(StackHelpersTest, ShapeSummaryCountsSmallStacksByHand) {
  // `bottom` and `one` are built once and reused, so the rows show a shared node counted once
  // while each edge into it counts.
  const GssNode bottom = ds::gss::bottom_node();
  const TerminalsDisallowed marked = TerminalsDisallowed::from_pairs({{5, {7}}});
  const GssNode one = segment({1}, bottom);
  const LeveledGss marked_one = plain(one, marked);
  struct Row {
    const char* name;
    LeveledGss gss;
    GssShapeSummary expected;  // tops, branch, interface, lower, general, segment, unique, edges, accumulators, depth
  };
  // In each row lower is general plus segment, and unique is branch plus interface plus lower.
  // Bottom counts as a general node, so the empty stack has 1 + 1 = 2 unique nodes. The Branch
  // over two side maps has 2 edges to the interfaces, 2 from these to `one` and 1 to bottom, 5 in
  // all; one root used twice gives 2 + 1 + 1 = 4, and there the end's empty side map is the second
  // accumulator.
  const std::vector<Row> rows{
      {"the empty stack", plain(bottom), {0, 0, 1, 1, 1, 0, 2, 1, 1, 0}},
      {"a Segment over a Segment", plain(segment({3}, segment({1, 2}, bottom))), {1, 0, 1, 3, 1, 2, 4, 3, 1, 3}},
      {"two tops over one rest", plain(general({{2, one}, {3, one}})), {2, 0, 1, 3, 2, 1, 4, 4, 1, 2}},
      {"a Branch over two side maps and one node", branch({{4, plain(one)}, {5, marked_one}}, std::nullopt),
       {2, 1, 2, 2, 1, 1, 5, 5, 2, 2}},
      {"a Branch with an end over one root twice", branch({{4, marked_one}, {6, marked_one}}, TerminalsDisallowed::empty()),
       {2, 1, 1, 2, 1, 1, 4, 4, 2, 2}},
  };
  for (const Row& r : rows) EXPECT_EQ(gss_shape_summary(r.gss), r.expected) << r.name;
}

TEST(StackHelpersTest, VisibleLengthOfAWorkingStack) {
  EXPECT_EQ(vstack_visible_len(std::nullopt), 0u);
  // One value over two, so the length has to run across the Segment boundary: 1 + 2 = 3.
  const LeveledGss three = plain(segment({3}, segment({1, 2}, ds::gss::bottom_node())));
  EXPECT_EQ(vstack_visible_len(ds::gss::vstack_from_segment_root(three)), 3u);
}

// Every stack two terminals away from the start, by each route: the twins
// hold the stacks of `advance_on_terminal`, and the traced record of an
// unvalidated template step describes its input.
TEST(StackHelpersTest, ProfiledAndTracedTwinsGiveTheStacksOfTheAdvance) {
  auto f = testing::build(testing::path_corpus()[0], 0);
  ASSERT_GE(testing::add_shift_templates(f->record), 3u);
  const Constraint& record = f->record;
  std::vector<LeveledGss> inputs{ds::gss::initial_parser_gss()};
  for (std::uint32_t t = 0; t < record.table.num_terminals; ++t) {
    // Inputs come from the plain table route, so they do not depend on the templates. The result
    // is complete before `push_back`, which may move the element `inputs[0]` refers to.
    LeveledGss next = advance_on_terminal(record, inputs[0], t, AdvanceRoute{false, false});
    if (!ds::gss::gss_is_empty(next)) inputs.push_back(std::move(next));
  }
  ASSERT_GT(inputs.size(), 1u);
  std::size_t template_steps = 0;
  for (const AdvanceRoute route : {AdvanceRoute{false, false}, AdvanceRoute{true, false}, AdvanceRoute{true, true}}) {
    for (const LeveledGss& input : inputs) {
      for (std::uint32_t t = 0; t < record.table.num_terminals; ++t) {
        // The flags print as digits: "route 10 terminal 2" is templates on, validation off.
        const std::string where = "route " + std::to_string(route.templates) + std::to_string(route.validate_templates) +
                                  " terminal " + std::to_string(t);
        const LeveledGss expected = advance_on_terminal(record, input, t, route);
        EXPECT_EQ(gss_same_stacks(advance_on_terminal_profiled(record, input, t, route), expected), 1) << where;
        const compiler::glr::TracedAdvance traced = advance_on_terminal_traced(record, input, t, route);
        EXPECT_EQ(gss_same_stacks(traced.stacks, expected), 1) << where;
        if (!advance_uses_template(record, t, route)) continue;
        ++template_steps;
        if (route.validate_templates) {
          // A validated step must report the trace of the table's advance, so it is set beside one
          // on the same input.
          const compiler::glr::TracedAdvance reference = compiler::glr::advance_gss_checked_traced(record.table, input, t);
          EXPECT_EQ(traced.trace.top_states, reference.trace.top_states) << where;
          EXPECT_EQ(traced.trace.det_exit_reason, reference.trace.det_exit_reason) << where;
        } else {
          // Without validation the whole time is the fast path's, and depth and tops are those of
          // the input, not of the result.
          EXPECT_EQ(traced.trace.total_ns, traced.trace.fast_path_ns) << where;
          EXPECT_EQ(traced.trace.gss_depth, ds::gss::gss_depth(input)) << where;
          EXPECT_EQ(traced.trace.top_states, gss_shape_summary(input).top_values_count) << where;
          EXPECT_EQ(traced.trace.det_exit_reason, 0u) << where;
        }
      }
    }
  }
  // With no template step both trace branches would be skipped and the test would still pass.
  EXPECT_GT(template_steps, 0u);
}

}  // namespace
}  // namespace quarvel::runtime::commit
