// The budgets of the table passes, the stack-effect enumeration and the
// stack-shift predecessor canonicalization: budget values and the first
// abort reason; shifts, reductions through known and prior-stack states,
// ancestor grouping, guard composition, repeated paths, accepts and the
// visit limit; goto-row containment and the pass over the cells.
#include <gtest/gtest.h>

#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"
#include "compiler/glr/table/optimize/stack_shift_canonicalize.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;

TEST(InliningBudgetTest, StrictNumbersAndTheFirstReason) {
  const std::pair<std::optional<std::string>, std::uint64_t> values[] = {
      {"0", 64},    {"", 64},  {"+", 64},     {"-5", 64},  {" 5", 64},
      {"5 ", 64},   {"1e3", 64}, {"+5", 5},   {"007", 7},  {std::nullopt, 64},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 64},
  };
  for (const auto& [text, expected] : values) {
    ScopedEnv env("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", text);
    EXPECT_EQ(env_budget_or_default("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", 64), expected)
        << text.value_or("<unset>");
  }
  {
    ScopedEnv env("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", "340282366920938463463374607431768211455");
    EXPECT_EQ(env_budget_or_default_u128("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", 5000), ~u128{0});
  }
  for (const char* text : {"0", "letters", "+", "-", "-3", ""}) {
    ScopedEnv env("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", text);
    InliningBudget budget;
    InliningBudget::read_limits(budget);
    EXPECT_EQ(budget.max_ms, u128{5000}) << text;
  }
  ScopedEnv env("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", "+7");
  InliningBudget budget;
  InliningBudget::read_limits(budget);
  EXPECT_EQ(budget.max_ms, u128{7});
  budget.max_cells = 3;
  EXPECT_TRUE(budget.charge_cells(3));
  EXPECT_FALSE(budget.charge_cells(1));
  budget.abort(InliningAbortReason::Iterations);
  EXPECT_EQ(abort_reason_name(budget.reason()), "cells");
}

GuardedStackShift gss(std::vector<StackShiftGuard> guards, std::uint32_t pop, std::vector<std::uint32_t> pushes) {
  return GuardedStackShift{std::move(guards), pop, std::move(pushes)};
}

struct Enumerated {
  std::optional<StackEffectResult> result;
  std::vector<CellDependency> dependencies;
};

Enumerated budgeted(const GLRTable& t, const std::vector<StateList>& predecessors, std::uint32_t state,
                    std::uint32_t terminal, InliningBudget& budget) {
  AncestorCache cache;
  Enumerated out;
  out.result = enumerate_stack_effects_budgeted(t, predecessors, state, terminal, *row_action(t.action_rows[state], terminal),
                                                cache, out.dependencies, budget);
  return out;
}

TEST(StackEffectEnumerationTest, ShiftsAndKnownStates) {
  // 0 shifts a replacing target; 1 has it forwarded; 2 reduces A (length 1)
  // under a pushed state: the known state 3 below takes the goto.
  GLRTable t = table_of(1, {sparse_row({{0, shift_to(4, true)}}), sparse_row({{0, shift_to(4, true)}}),
                            sparse_row({{0, reduce_by(0, 1)}}), sparse_row({}), sparse_row({{0, shift_to(4)}})},
                        {GotoRow{}, GotoRow{}, GotoRow{}, goto_row({{0, {4, false}}})});
  t.forwarded_shifts.emplace(1, 0);
  InliningBudget budget;
  const std::vector<StateList> predecessors(5);
  EXPECT_EQ(budgeted(t, predecessors, 0, 0, budget).result->effects, (std::vector{gss({}, 1, {4})}));
  EXPECT_EQ(budgeted(t, predecessors, 1, 0, budget).result->effects, (std::vector{gss({}, 0, {4})}));

  std::vector<GuardedStackShift> out;
  std::uint64_t accepts = 0;
  EnumerationVisits plenty{0, 1000};
  EXPECT_FALSE(enumerate_stack_effects(t, 0, 2, reduce_by(0, 1), StackEffect{0, {3, 2}, {}}, out, accepts, plenty));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], gss({}, 0, {3, 4, 4}));
}

TEST(StackEffectEnumerationTest, ReductionsIntoThePriorStack) {
  // State 1 reduces A of length 0 then state 2 (goto of 1 on A) shifts; the
  // ancestors of 1 at depth 1 are 3 and 4 (both goto 5 on B) and 6 (none).
  GLRTable t = table_of(1,
                        {sparse_row({}), sparse_row({{0, reduce_by(0, 0)}}), sparse_row({{0, reduce_by(1, 2)}}),
                         sparse_row({}), sparse_row({}), sparse_row({{0, shift_to(7)}}), sparse_row({}),
                         sparse_row({})},
                        {GotoRow{}, goto_row({{0, {2, false}}}), GotoRow{}, goto_row({{1, {5, false}}}),
                         goto_row({{1, {5, false}}}), GotoRow{}, GotoRow{}, GotoRow{}});
  std::vector<StateList> predecessors(8);
  predecessors[1] = {3, 4};
  InliningBudget budget;
  Enumerated e = budgeted(t, predecessors, 1, 0, budget);
  ASSERT_TRUE(e.result);
  EXPECT_TRUE(e.result->reads_prior_stack);
  EXPECT_EQ(e.result->effects, (std::vector{gss({}, 1, {5, 7})}));
  EXPECT_EQ(e.dependencies, (std::vector<CellDependency>{{1, 0, 2, 0}, {1, 0, 5, 0}}));
  // One ancestor without the goto entry adds a guard listing the others.
  predecessors[1] = {3, 4, 6};
  e = budgeted(t, predecessors, 1, 0, budget);
  ASSERT_TRUE(e.result);
  EXPECT_EQ(e.result->effects, (std::vector{gss({{1, {3, 4}}}, 1, {5, 7})}));
  // No stack below 1 reaches depth 1: give up.
  predecessors[1] = {};
  EXPECT_FALSE(budgeted(t, predecessors, 1, 0, budget).result);
  // The recognizer variant guards every state with the goto entry alone.
  std::vector<GuardedStackShift> out;
  std::uint64_t accepts = 0;
  EnumerationVisits plenty{0, 1000};
  EXPECT_FALSE(enumerate_stack_effects(t, 0, 1, reduce_by(0, 0), StackEffect{}, out, accepts, plenty));
  EXPECT_EQ(out, (std::vector{gss({{0, {1}}, {1, {3}}}, 1, {5, 7}), gss({{0, {1}}, {1, {4}}}, 1, {5, 7})}));
}

TEST(StackEffectEnumerationTest, ComposingGuardedShifts) {
  const GuardedStackShift top_is_s = gss({{0, {9}}}, 1, {2});
  Composed c = compose_guarded_stack_shift(StackEffect{0, {9}, {}}, top_is_s);
  EXPECT_EQ(c.outcome, ComposeOutcome::Composed);
  EXPECT_EQ(c.effect.pop, 0u);
  EXPECT_EQ(c.effect.pushes, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(c.effect.guards.empty());
  c = compose_guarded_stack_shift(StackEffect{2, {}, {}}, top_is_s);
  EXPECT_EQ(c.outcome, ComposeOutcome::Composed);
  EXPECT_EQ(c.effect.pop, 3u);
  EXPECT_EQ(c.effect.guards, (std::vector<StackShiftGuard>{{2, {9}}}));
  EXPECT_EQ(compose_guarded_stack_shift(StackEffect{0, {8}, {}}, top_is_s).outcome, ComposeOutcome::GuardFails);
  EXPECT_EQ(compose_guarded_stack_shift(StackEffect{0, {}, {}}, gss({{2, {9}}}, 1, {2})).outcome,
            ComposeOutcome::GuardTooDeep);
  // Two guards at one depth intersect; an empty intersection fails.
  EXPECT_EQ(compose_guarded_stack_shift(StackEffect{0, {}, {{0, {1, 9}}}}, top_is_s).effect.guards,
            (std::vector<StackShiftGuard>{{0, {9}}}));
  EXPECT_EQ(compose_guarded_stack_shift(StackEffect{0, {}, {{0, {1}}}}, top_is_s).outcome, ComposeOutcome::GuardFails);
}

TEST(StackEffectEnumerationTest, RepeatedPathsAcceptsAndTheVisitLimit) {
  // Unit rules A -> B and B -> A on the same terminal come back to one key.
  GLRTable t = table_of(1, {sparse_row({}), sparse_row({{0, reduce_by(0, 1)}}), sparse_row({{0, reduce_by(1, 1)}}),
                            sparse_row({{0, accept()}})},
                        {goto_row({{0, {2, false}}, {1, {1, false}}}), GotoRow{}, GotoRow{}, GotoRow{}});
  const std::vector<StateList> predecessors{{}, {0}, {0}, {}};
  InliningBudget budget;
  EXPECT_FALSE(budgeted(t, predecessors, 1, 0, budget).result);
  std::vector<GuardedStackShift> out;
  std::uint64_t accepts = 0;
  EnumerationVisits plenty{0, 1000};
  EXPECT_TRUE(enumerate_stack_effects(t, 0, 1, reduce_by(0, 1), StackEffect{0, {0, 1}, {}}, out, accepts, plenty));
  // An Accept gives up the budgeted variant and counts in the recognizer one.
  EXPECT_FALSE(budgeted(t, predecessors, 3, 0, budget).result);
  EXPECT_FALSE(enumerate_stack_effects(t, 0, 3, accept(), StackEffect{}, out, accepts, plenty));
  EXPECT_EQ(accepts, 1u);
  // A visit limit of one: a plain shift needs no second visit, a reduction does.
  GLRTable u = table_of(1, {sparse_row({{0, shift_to(1)}}), sparse_row({{0, reduce_by(0, 1)}})},
                        {goto_row({{0, {1, false}}}), GotoRow{}});
  InliningBudget one;
  one.max_stack_effect_visits = 1;
  EXPECT_TRUE(budgeted(u, {{}, {0}}, 0, 0, one).result);
  InliningBudget other;
  other.max_stack_effect_visits = 1;
  EXPECT_FALSE(budgeted(u, {{}, {0}}, 1, 0, other).result);
  EXPECT_EQ(other.reason(), InliningAbortReason::StackEffectVisits);
  // The recognizer variant's visits are shared by its caller's run: a call
  // costs one and one per pushed state and guard of its effect, three for
  // the reduction and three for the shift it reaches; once they run out,
  // every later enumeration aborts at its first call.
  GLRTable w = table_of(1, {sparse_row({}), sparse_row({{0, reduce_by(0, 1)}}), sparse_row({{0, shift_to(3)}}), sparse_row({})},
                        {goto_row({{0, {2, false}}}), GotoRow{}, GotoRow{}, GotoRow{}});
  EnumerationVisits six{0, 6};
  out.clear();
  EXPECT_FALSE(enumerate_stack_effects(w, 0, 1, reduce_by(0, 1), StackEffect{0, {0, 1}, {}}, out, accepts, six));
  EXPECT_EQ(out, (std::vector{gss({}, 0, {0, 2, 3})}));
  EXPECT_EQ(six.used, 6u);
  EXPECT_TRUE(enumerate_stack_effects(w, 0, 2, shift_to(3), StackEffect{}, out, accepts, six));
  EXPECT_TRUE(enumerate_stack_effects(w, 0, 2, shift_to(3), StackEffect{}, out, accepts, six));
  EXPECT_EQ(six.used, 7u);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace quarvel::compiler::glr

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;

TEST(StackShiftCanonicalizationTest, PredecessorsByGotoContainment) {
  // Goto rows: 1 holds {0 -> 5}, 2 holds {0 -> 5, 1 -> 6}, 3 holds {0 -> 7}, 4 none.
  const std::vector<GotoRow> gotos{GotoRow{}, goto_row({{0, {5, false}}}), goto_row({{0, {5, false}}, {1, {6, false}}}),
                                   goto_row({{0, {7, false}}}), GotoRow{}};
  using List = std::vector<StackShift>;
  const std::pair<List, List> cases[] = {
      {{{0, {1, 9}}, {0, {2, 9}}}, {{0, {2, 9}}, {0, {2, 9}}}},
      {{{0, {2, 9}}, {0, {1, 9}}}, {{0, {2, 9}}, {0, {2, 9}}}},
      {{{0, {1, 9}}, {0, {3, 9}}}, {{0, {1, 9}}, {0, {3, 9}}}},
      {{{0, {9, 1}}, {0, {9, 2}}}, {{0, {9, 1}}, {0, {9, 2}}}},  // tops never merge
      {{{0, {1, 9}}, {1, {2, 9}}}, {{0, {1, 9}}, {1, {2, 9}}}},  // other pop
      {{{0, {2, 9}}, {0, {1, 9}}, {0, {4, 9}}}, {{0, {2, 9}}, {0, {2, 9}}, {0, {2, 9}}}},
  };
  for (const auto& [input, expected] : cases) {
    List shifts = input;
    canonicalize_predecessors(gotos, shifts);
    EXPECT_EQ(shifts, expected);
  }
  EXPECT_TRUE(goto_row_contained_in(gotos, 4, 3));
  EXPECT_FALSE(goto_row_contained_in(gotos, 3, 1));
}

TEST(StackShiftCanonicalizationTest, ThePassRewritesCells) {
  const auto ss = [](std::vector<StackShift> s) { return Action{Action::StackShifts{std::move(s)}}; };
  GLRTable t = table_of(2, {sparse_row({{0, ss({{0, {1, 3}}, {0, {2, 3}}})}, {1, ss({{1, {3}}})}}),
                            sparse_row({{END_OF_INPUT, ss({{2, {3}}})}}), sparse_row({}), sparse_row({})},
                        {GotoRow{}, goto_row({{0, {3, false}}}), goto_row({{0, {3, false}}, {1, {3, true}}}), GotoRow{}});
  const GLRTable input = t;
  {
    ScopedEnv off("QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", "yes");
    canonicalize_stack_shift_predecessors(t);
    EXPECT_TRUE(same_table(t, input));
  }
  canonicalize_stack_shift_predecessors(t);
  EXPECT_EQ(*row_action(t.action_rows[0], 0), ss({{0, {2, 3}}}));
  EXPECT_EQ(*row_action(t.action_rows[0], 1), shift_to(3, true));
  EXPECT_EQ(*row_action(t.action_rows[1], END_OF_INPUT), ss({{2, {3}}}));
}

}  // namespace
}  // namespace quarvel::compiler::glr
