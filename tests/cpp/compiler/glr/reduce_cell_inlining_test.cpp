// Reduce-cell inlining: which cells are evaluated, and the outcome codes
// (gave up, unit replace chain, rejected by the guarded limit, replaced)
// with the canonicalized or plain stack shifts they propose.
#include <gtest/gtest.h>

#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;

struct Evaluation {
  std::vector<CellInlineResult> results;
  std::vector<CellDependency> dependencies;
};

Evaluation evaluate(const GLRTable& t, const std::vector<StateList>& predecessors, std::uint32_t state,
                    const CellSet* cells = nullptr) {
  AncestorCache cache;
  Evaluation out;
  InliningBudget budget;
  out.results = evaluate_reduce_cells({t, predecessors, state, cells, cache, out.dependencies, budget});
  return out;
}

TEST(ReduceCellInliningTest, EligibleCellsAndCellSets) {
  // Terminal 0: an accepting Split (not eligible); 1: a shift and a reduce.
  GLRTable t = table_of(2, {sparse_row({}), sparse_row({{0, split_of(std::nullopt, {{0, 1}}, true)},
                                                        {1, split_of(StateTarget{2, false}, {{0, 1}})}}),
                            sparse_row({{1, shift_to(2)}})},
                        {goto_row({{0, {2, false}}}), GotoRow{}, GotoRow{}});
  const std::vector<StateList> predecessors{{}, {0}, {0}};
  const Evaluation all = evaluate(t, predecessors, 1);
  ASSERT_EQ(all.results.size(), 1u);
  EXPECT_EQ(all.results[0].terminal, 1u);
  const CellSet none;
  EXPECT_TRUE(evaluate(t, predecessors, 1, &none).results.empty());
  const CellSet other{{1, 0}};
  EXPECT_TRUE(evaluate(t, predecessors, 1, &other).results.empty());
  const CellSet mine{{1, 1}};
  EXPECT_EQ(evaluate(t, predecessors, 1, &mine).results.size(), 1u);
}

TEST(ReduceCellInliningTest, OutcomeCodes) {
  // State 1 reduces A on terminal 0; below it lies 0, whose goto on A is 2.
  const auto table_with = [](Action at_2) {
    return table_of(1, {sparse_row({}), sparse_row({{0, reduce_by(0, 1)}}), sparse_row({{0, std::move(at_2)}}),
                        sparse_row({})},
                    {goto_row({{0, {2, false}}}), GotoRow{}, GotoRow{}, GotoRow{}});
  };
  const std::vector<StateList> predecessors{{}, {0}, {0}, {}};
  {  // 2 replaces its top on 0: nothing to gain, the dependency is kept.
    const Evaluation e = evaluate(table_with(shift_to(3, true)), predecessors, 1);
    ASSERT_EQ(e.results.size(), 1u);
    EXPECT_EQ(e.results[0].outcome, CellInlineOutcome::UnitReplaceChain);
    EXPECT_FALSE(e.results[0].action);
    EXPECT_EQ(e.dependencies, (std::vector<CellDependency>{{1, 0, 2, 0}}));
  }
  {  // The same shift on a forwarded cell pushes: no replace chain, the cell inlines.
    GLRTable t = table_with(shift_to(3, true));
    t.forwarded_shifts.emplace(2, 0);
    const Evaluation e = evaluate(t, predecessors, 1);
    EXPECT_EQ(e.results[0].outcome, CellInlineOutcome::Replace);
    EXPECT_EQ(e.results[0].action, std::optional<Action>(Action{Action::StackShifts{{{1, {2, 3}}}}}));
  }
  {  // A plain shift after the goto: every effect pushes one state over the
     // popped entry, which the unit reduction already does.
    const Evaluation e = evaluate(table_with(Action{Action::StackShifts{{{1, {3}}}}}), predecessors, 1);
    EXPECT_EQ(e.results[0].outcome, CellInlineOutcome::UnitSinglePush);
  }
  // The reduction reaches Accept: the enumeration gives up.
  EXPECT_EQ(evaluate(table_with(accept()), predecessors, 1).results[0].outcome, CellInlineOutcome::GaveUp);
  {  // An exhausted budget answers every cell at once.
    AncestorCache cache;
    std::vector<CellDependency> dependencies;
    InliningBudget budget;
    budget.abort(InliningAbortReason::Cells);
    const GLRTable t = table_with(shift_to(3));
    EXPECT_EQ(evaluate_reduce_cells({t, predecessors, 1, nullptr, cache, dependencies, budget})[0].outcome,
              CellInlineOutcome::GaveUp);
  }
}

TEST(ReduceCellInliningTest, GuardedLimitAndCanonicalShifts) {
  // State 1 splits into reductions of A, B and C (length 1) over 0 or 4 below:
  // both give 5 on A and 9 on C, only 0 has B (to 7), so B's effect is guarded.
  GLRTable t = table_of(1,
                        {sparse_row({}), sparse_row({{0, split_of(std::nullopt, {{0, 1}, {1, 1}, {2, 1}})}}),
                         sparse_row({}), sparse_row({}), sparse_row({}), sparse_row({{0, shift_to(6)}}),
                         sparse_row({}), sparse_row({{0, shift_to(8)}}), sparse_row({}),
                         sparse_row({{0, shift_to(10)}}), sparse_row({})},
                        {goto_row({{0, {5, false}}, {1, {7, false}}, {2, {9, false}}}), GotoRow{}, GotoRow{}, GotoRow{},
                         goto_row({{0, {5, false}}, {2, {9, false}}})});
  std::vector<StateList> predecessors(11);
  predecessors[1] = {0, 4};
  const Action guarded{Action::GuardedStackShifts{{{{}, 1, {5, 6}}, {{}, 1, {9, 10}}, {{{1, {0}}}, 1, {7, 8}}}}};
  const std::pair<std::optional<std::string>, bool> limits[] = {
      {"2", false}, {"3", true}, {"+3", true}, {"0", true}, {"many", true}, {std::nullopt, true}};
  for (const auto& [limit, replaced] : limits) {
    ScopedEnv env("QUARVEL_MAX_GUARDED_STACK_EFFECTS", limit);
    const CellInlineResult r = evaluate(t, predecessors, 1).results.at(0);
    EXPECT_EQ(r.outcome, replaced ? CellInlineOutcome::Replace : CellInlineOutcome::Rejected) << limit.value_or("-");
    if (replaced) EXPECT_EQ(r.action, std::optional<Action>(guarded)) << limit.value_or("-");
  }

  // Unguarded effects (1, [2, 4]) and (1, [3, 4]); the goto row of 2 (empty)
  // lies inside that of 3, so 3 stands for both.
  GLRTable u = table_of(1,
                        {sparse_row({}), sparse_row({{0, split_of(std::nullopt, {{0, 1}, {1, 1}})}}),
                         sparse_row({{0, shift_to(4)}}), sparse_row({{0, shift_to(4)}}), sparse_row({})},
                        {goto_row({{0, {2, false}}, {1, {3, false}}}), GotoRow{}, GotoRow{}, goto_row({{2, {4, false}}}),
                         GotoRow{}});
  const std::vector<StateList> below_zero{{}, {0}, {}, {}, {}};
  const auto ss = [](std::vector<StackShift> s) { return Action{Action::StackShifts{std::move(s)}}; };
  EXPECT_EQ(evaluate(u, below_zero, 1).results.at(0).action, std::optional<Action>(ss({{1, {3, 4}}})));
  {
    ScopedEnv off("QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", "1");
    EXPECT_EQ(evaluate(u, below_zero, 1).results.at(0).action, std::optional<Action>(ss({{1, {2, 4}}, {1, {3, 4}}})));
  }
  // One effect of one pushed state over a popped entry is a replacing Shift.
  GLRTable v = table_of(1, {sparse_row({}), sparse_row({{0, split_of(std::nullopt, {{0, 1}})}}),
                            sparse_row({{0, shift_to(3, true)}}), sparse_row({})},
                        {goto_row({{0, {2, false}}}), GotoRow{}, GotoRow{}, GotoRow{}});
  EXPECT_EQ(evaluate(v, {{}, {0}, {}, {}}, 1).results.at(0).action, std::optional<Action>(shift_to(3, true)));
}

}  // namespace
}  // namespace quarvel::compiler::glr
