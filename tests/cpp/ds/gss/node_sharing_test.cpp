// Sharing of equal stack sets: unions and built nodes under a sharing scope,
// and the size of the stacks of a highly ambiguous grammar over many
// terminals.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/flat_hash.hpp"

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/glr_test_support.hpp"
#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "ds/gss/gss_test_support.hpp"
#include "ds/gss/node_sharing.hpp"

namespace quarvel::ds::gss {
namespace {

using stack_vecs::stack_vec_from_vec;

using testing::seg;

TEST(NodeSharingTest, EqualSetsBecomeOneRecord) {
  GssNode base = seg({1, 2});
  GssNode x = seg({3}, base), y = seg({4}, base), z = seg({5}, base);
  NodeSharingScope scope;
  // The same set reached through different operand pairs.
  GssNode xy_z = union_nodes(union_nodes(x, y), z);
  GssNode zx_y = union_nodes(union_nodes(z, x), y);
  EXPECT_TRUE(xy_z.same(zx_y));
  EXPECT_TRUE(union_nodes(y, x).same(union_nodes(x, y)));
  // A union that adds nothing gives the operand itself.
  GssNode xy = union_nodes(x, y);
  EXPECT_TRUE(union_nodes(xy, seg({3}, base)).same(xy));
  EXPECT_EQ(testing::value_set(new_gss_root(xy_z, TerminalsDisallowed::empty())),
            (std::set<testing::Values>{{1, 2, 3}, {1, 2, 4}, {1, 2, 5}}));
}

TEST(NodeSharingTest, WithoutScopeUnionsBuildFreshRecords) {
  GssNode base = seg({1});
  GssNode x = seg({3}, base), y = seg({4}, base);
  GssNode a = union_nodes(x, y), b = union_nodes(y, x);
  EXPECT_FALSE(a.same(b));
  EXPECT_EQ(testing::value_set(new_gss_root(a, TerminalsDisallowed::empty())),
            testing::value_set(new_gss_root(b, TerminalsDisallowed::empty())));
}

// The stacks one operation leaves are the next one's input: its unions stay
// known after its scope; a scope left by an exception leaves nothing.
TEST(NodeSharingTest, EntriesOutliveAScopeUnlessItThrows) {
  GssNode base = seg({1});
  GssNode x = seg({3}, base), y = seg({4}, base), p = seg({5}, base), q = seg({6}, base);
  GssNode kept, dropped;
  try {
    NodeSharingScope scope;
    dropped = union_nodes(p, q);
    throw std::runtime_error("stopped");
  } catch (const std::runtime_error&) {
  }
  {
    NodeSharingScope scope;
    kept = union_nodes(x, y);
  }
  NodeSharingScope scope;
  EXPECT_TRUE(union_nodes(y, x).same(kept));
  EXPECT_FALSE(union_nodes(q, p).same(dropped));
}

void reachable(const GssNode& n, platform::FlatHashSet<const NodeBody*>& seen, std::vector<const NodeBody*>& work) {
  work.push_back(n.get());
  while (!work.empty()) {
    const NodeBody* x = work.back();
    work.pop_back();
    if (!seen.insert(x).second) continue;
    if (x->is_segment()) {
      work.push_back(x->segment().rest.get());
      continue;
    }
    x->general().children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode& r) { work.push_back(r.get()); });
  }
}

// The stacks of S -> S S S | S S | a after n terminals are few distinct
// sets; unshared, their records doubled with about every terminal (and the
// advance stopped at its work limit after a few dozen).
TEST(NodeSharingTest, AmbiguousStacksStaySmall) {
  auto analyzed = compiler::glr::analyze_grammar(
      compiler::glr::testing::make_grammar(1, {"S -> S S S", "S -> S S", "S -> a"}));
  for (std::uint8_t construction : {0, 2}) {
    SCOPED_TRACE(int(construction));
    compiler::glr::GLRTable table = compiler::glr::glr_table(analyzed, construction);
    LeveledGss g = initial_parser_gss();
    constexpr std::uint32_t STEPS = 40;
    for (std::uint32_t i = 0; i < STEPS; ++i) g = compiler::glr::advance_gss(table, std::move(g), 0);
    ASSERT_TRUE(g->is_interface());
    platform::FlatHashSet<const NodeBody*> seen;
    std::vector<const NodeBody*> work;
    reachable(g->interface().lower, seen, work);
    EXPECT_LT(seen.size(), 30u * STEPS);
    EXPECT_EQ(gss_depth(g), STEPS + 1);
  }
}

}  // namespace
}  // namespace quarvel::ds::gss
