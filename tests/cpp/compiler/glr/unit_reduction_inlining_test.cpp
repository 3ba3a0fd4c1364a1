// Unit reduction inlining: the merges of pending actions and synthetic
// states (interned, memoised when they fail, undone whole), the resolution
// of unit-reduction cells, the reduce-holding row test, and the driver's
// all-or-nothing outcome with its profile lines.
#include <gtest/gtest.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/legacy_build.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"
#include "compiler/glr/table/optimize/row_merge.hpp"
#include "compiler/glr/table/optimize/synthetic_states.hpp"
#include "compiler/glr/table/optimize/unit_reduction_inlining.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "glr_test_support.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;

// A table with its own member sets and budget, as one run of the pass has.
struct PassRun {
  // Has to stay declared before `synthetic`, whose initializer reads `table.num_states` after the
  // table has been moved in.
  GLRTable table;
  SyntheticStates synthetic;
  InliningBudget budget;
  explicit PassRun(GLRTable t) : table(std::move(t)), synthetic(base_member_sets(table.num_states)) {}
  // The context works on this object's own table, sets and budget, so the run must outlive it.
  MergeContext context() { return {table, synthetic, budget}; }
};

// States without actions are enough where only the merging of their numbers is tested.
GLRTable empty_rows(std::uint32_t states) {
  std::vector<ActionRow> rows(states, sparse_row({}));
  return table_of(2, std::move(rows));
}

TEST(UnitInliningMergeTest, PendingActionsMergeShiftsAndFinish) {
  PassRun run(empty_rows(10));
  MergeContext context = run.context();
  {
    PendingAction p;
    // False reports success here, and true reports that the action could not be merged. Adding the
    // same shift again changes nothing.
    EXPECT_FALSE(pending_action_add_action(p, shift_to(7), context));
    EXPECT_FALSE(pending_action_add_action(p, shift_to(7), context));
    EXPECT_EQ(pending_action_into_action(std::move(p)), shift_to(7));
  }
  {
    PendingAction p;
    EXPECT_FALSE(pending_action_add_action(p, shift_to(7), context));
    // One cell cannot shift both with and without replacing, so differing flags fail even for the
    // same target.
    EXPECT_TRUE(pending_action_add_action(p, shift_to(7, true), context));
    PendingAction q;
    // Stack shifts have no place in a pending action, which holds reductions, one shift target and
    // an accept flag.
    EXPECT_TRUE(pending_action_add_action(q, Action{Action::StackShifts{{{1, {2}}}}}, context));
  }
  // Neither equal targets nor failed merges have added a state.
  EXPECT_EQ(run.table.num_states, 10u);
  for (int twice = 0; twice < 2; ++twice) {
    // Different targets, same flag: the synthetic state of {7, 9}, interned.
    PendingAction p;
    EXPECT_FALSE(pending_action_add_action(p, shift_to(7), context));
    // The shift of a split is merged like a plain one, and its reduction joins the list.
    EXPECT_FALSE(pending_action_add_action(p, split_of(StateTarget{9, false}, {{2, 1}}), context));
    EXPECT_EQ(pending_action_into_action(std::move(p)), split_of(StateTarget{10, false}, {{2, 1}}));
  }
  // The second round found the state made by the first, so both the table and the budget grew by
  // only one.
  EXPECT_EQ(run.table.num_states, 11u);
  EXPECT_EQ(run.budget.synthetic_states.load(), 1u);
  EXPECT_EQ(run.synthetic.member_sets.back(), (StateList{7, 9}));
  table_validate(run.table, "merged");

  struct Finish {
    PendingAction pending;
    std::optional<Action> expected;
  };
  // Reductions come out sorted and without repeats. A lone reduction or a lone accept becomes the
  // plain action, other mixtures become a split, and an empty pending action gives none.
  const Finish cases[] = {
      {{{{4, 2}, {3, 1}, {4, 2}}, std::nullopt, false}, split_of(std::nullopt, {{3, 1}, {4, 2}})},
      {{{{3, 1}}, std::nullopt, false}, reduce_by(3, 1)},
      {{{{3, 1}}, std::nullopt, true}, split_of(std::nullopt, {{3, 1}}, true)},
      {{{}, StateTarget{5, true}, true}, split_of(StateTarget{5, true}, {}, true)},
      {{{}, std::nullopt, true}, accept()},
      {{}, std::nullopt},
  };
  for (const Finish& c : cases) EXPECT_EQ(pending_action_into_action(c.pending), c.expected);
  // Only the table construction treats an empty cell as a broken invariant.
  try {
    std::move(PendingAction{}).finish();
    ADD_FAILURE() << "finish accepted an empty action";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "PendingAction::finish called on an empty action");
  }
  std::map<std::uint32_t, PendingAction> cells;
  cells[3] = PendingAction{{{1, 1}}, std::nullopt, false};
  // Left empty on purpose: the row built below must leave this terminal out instead of storing a
  // cell for it.
  cells[1] = PendingAction{};
  cells[END_OF_INPUT] = PendingAction{{}, std::nullopt, true};
  const ActionRow row = sparse_row_from_pending_actions(std::move(cells));
  EXPECT_TRUE(same_row(row, sparse_row({{3, reduce_by(1, 1)}, {END_OF_INPUT, accept()}})));
}

TEST(UnitInliningMergeTest, SyntheticStatesFailWholeAndAreNotRetried) {
  // 1 and 2 shift terminal 0 to 3 and 4 (a synthetic {3, 4} is needed) and
  // go on nonterminal 0 with different replace flags (so {1, 2} fails).
  GLRTable t = table_of(2,
                        {sparse_row({}), sparse_row({{0, shift_to(3)}}), sparse_row({{0, shift_to(4)}, {1, accept()}}),
                         sparse_row({{1, reduce_by(0, 1)}}), sparse_row({{END_OF_INPUT, accept()}})},
                        {GotoRow{}, goto_row({{0, {3, false}}}), goto_row({{0, {4, true}}}), GotoRow{}, GotoRow{}});
  // Synthetic states get advance rows of their own, so the table needs them from the start.
  rebuild_advance_rows(t);
  // The run gets a copy, so `t` can serve as the untouched table to compare with.
  PassRun run(t);
  MergeContext context = run.context();
  // A set of one member is that state itself and costs no budget.
  EXPECT_EQ(intern_synthetic_state(StateList{2}, context), 2u);
  EXPECT_EQ(run.budget.synthetic_states.load(), 0u);

  // The shifts on terminal 0 are merged first, which makes {3, 4}; then the gotos on nonterminal 0
  // clash, and the inner state has to go as well.
  EXPECT_EQ(intern_synthetic_state(StateList{1, 2}, context), std::nullopt);
  EXPECT_TRUE(same_table(run.table, t));
  EXPECT_EQ(run.synthetic.member_sets.size(), 5u);
  // An entry left in the index would point to a row that no longer exists.
  EXPECT_TRUE(run.synthetic.index.empty());
  EXPECT_TRUE(failed_member_set_contains(run.synthetic, StateList{1, 2}));
  // {3, 4} was only undone along with {1, 2}. It did not fail itself, so it may be tried again
  // later.
  EXPECT_FALSE(failed_member_set_contains(run.synthetic, StateList{3, 4}));
  EXPECT_EQ(run.budget.synthetic_states.load(), 2u);  // {1, 2} and {3, 4}, not returned
  // This time the answer comes from the remembered failure, as the unchanged count on the next
  // line shows.
  EXPECT_EQ(intern_synthetic_state(StateList{1, 2}, context), std::nullopt);
  EXPECT_EQ(run.budget.synthetic_states.load(), 2u);
  // A set that cannot be merged is an ordinary result and does not stop the pass, unlike a spent
  // budget.
  EXPECT_FALSE(run.budget.aborted());

  // {3, 4} on its own merges: the rows and advance row of both members.
  const std::optional<std::uint32_t> s = intern_synthetic_state(StateList{3, 4}, context);
  // The number 5 is free again after the rollback and is used for this state.
  ASSERT_EQ(s, 5u);
  EXPECT_TRUE(same_row(run.table.action_rows[5], sparse_row({{1, reduce_by(0, 1)}, {END_OF_INPUT, accept()}})));
  EXPECT_EQ(run.table.advance_rows[5], member_set_advance_row(run.table, StateList{3, 4}));
  // Bit 1 comes from terminal 1 of state 3. Bit 2 is the end of input, which follows the two
  // terminals, and comes from state 4.
  EXPECT_TRUE(run.table.advance_rows[5].contains(1));
  EXPECT_TRUE(run.table.advance_rows[5].contains(2));
  table_validate(run.table, "synthetic");

  // The cells budget already spent: the next merged terminal aborts the build.
  PassRun spent(t);
  spent.budget.max_cells = 3;
  spent.budget.cells = 3;
  MergeContext spent_context = spent.context();
  EXPECT_EQ(intern_synthetic_state(StateList{3, 4}, spent_context), std::nullopt);
  EXPECT_EQ(spent.budget.reason(), InliningAbortReason::Cells);
  // The state that was being built when the budget ran out has been taken back too.
  EXPECT_EQ(spent.table.num_states, 5u);
}

TEST(UnitInliningMergeTest, UnitReductionGotoTargets) {
  // State 1 reduces A (0); its predecessors 0 and 2 go to 3 on A.
  struct Case {
    const char* name;
    // The goto rows of states 0, 2 and 3; states 1 and 4 have none in any of the cases.
    GotoRow goto0, goto2, goto3;
    std::optional<std::uint32_t> expected;
  };
  // A predecessor without a goto on the nonterminal is passed over, but at least one must have it.
  // All gotos found must agree and must not replace. The target's own gotos must equal those of
  // the reducing state, which is why a goto in state 3 alone rules it out.
  const Case cases[] = {
      {"one common target", goto_row({{0, {3, false}}}), goto_row({{0, {3, false}}}), GotoRow{}, 3},
      {"a predecessor without the goto", goto_row({{0, {3, false}}}), GotoRow{}, GotoRow{}, 3},
      {"two targets", goto_row({{0, {3, false}}}), goto_row({{0, {4, false}}}), GotoRow{}, std::nullopt},
      {"replacing goto", goto_row({{0, {3, true}}}), GotoRow{}, GotoRow{}, std::nullopt},
      {"target's gotos differ", goto_row({{0, {3, false}}}), GotoRow{}, goto_row({{1, {4, false}}}), std::nullopt},
      {"no goto at all", GotoRow{}, goto_row({{1, {3, false}}}), GotoRow{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const GLRTable t = table_of(1, std::vector<ActionRow>(5, sparse_row({})), {c.goto0, GotoRow{}, c.goto2, c.goto3, GotoRow{}});
    // Indexed by state: only state 1 has predecessors, the states that lie directly below it on
    // the stack.
    const std::vector<StateList> predecessors{{}, {0, 2}, {}, {}, {}};
    EXPECT_EQ(unit_reduction_goto_target(t, predecessors, 1, 0), c.expected) << c.name;
  }
  // Without known predecessors there is no common target: the reduction stays.
  const GLRTable t = table_of(1, {sparse_row({})});
  EXPECT_EQ(unit_reduction_goto_target(t, {{}}, 0, 0), std::nullopt);
}

// The outcome for one cell, together with the links collected on the way: each cell that was read
// maps to the cells that depend on it.
struct Resolution {
  CellResolution result;
  CellDependencyMap dependencies;
};

// Starts a fresh resolution at one cell, which must hold an action because the lookup is
// dereferenced.
Resolution resolve(PassRun& run, const std::vector<StateList>& predecessors, Cell cell) {
  Resolution out;
  UnitResolutionContext context{run.context(), predecessors, {}, cell, out.dependencies};
  // Copied out of the row first: resolving may append synthetic rows to the same vector, and a
  // pointer into it might not survive that.
  const Action action = *row_action(run.table.action_rows[cell.first], cell.second);
  out.result = resolve_unit_reduction_cell(context, cell, action);
  return out;
}

TEST(UnitInliningResolutionTest, ChainsCyclesAndBudgets) {
  // Terminal 0 throughout; 0 lies below 1, 2 and 3, its gotos: A (0) -> 2,
  // B (1) -> 3, C (2) -> 1.
  const GotoRow below = goto_row({{0, {2, false}}, {1, {3, false}}, {2, {1, false}}});
  // Says which states lie directly below each state; a reduction of length 1 uncovers one of them.
  const std::vector<StateList> predecessors{{}, {0}, {0}, {0}, {3}, {1}};
  // Builds the same six states each time and varies only what states 1, 2 and 3 do on terminal 0.
  const auto table_with = [&](Action at1, Action at2, Action at3) {
    return table_of(1, {sparse_row({}), sparse_row({{0, std::move(at1)}}), sparse_row({{0, std::move(at2)}}),
                        sparse_row({{0, std::move(at3)}}), sparse_row({}), sparse_row({})},
                    {below, GotoRow{}, GotoRow{}, GotoRow{}, GotoRow{}, GotoRow{}});
  };
  using Kind = CellResolution::Kind;
  {  // A chain of two unit reductions ends in 3's shift; both links recorded.
    // Reducing A in 1 uncovers 0 and goes to 2, where reducing B uncovers 0 again and goes to 3.
    // The shift found there has the same target as the cell's own, so they merge without a new
    // state. The reduction of length 2 is no unit reduction and stays.
    PassRun run(table_with(split_of(StateTarget{4, false}, {{0, 1}, {2, 2}}), reduce_by(1, 1), shift_to(4)));
    const Resolution r = resolve(run, predecessors, {1, 0});
    ASSERT_EQ(r.result.kind, Kind::Resolved);
    EXPECT_EQ(*r.result.action, split_of(StateTarget{4, false}, {{2, 2}}));
    // The links run from the cell that was read to the cell that used it, and both links name the
    // starting cell, not the one in between.
    EXPECT_EQ(r.dependencies.at({2, 0}), (std::vector<Cell>{{1, 0}}));
    EXPECT_EQ(r.dependencies.at({3, 0}), (std::vector<Cell>{{1, 0}}));
    EXPECT_EQ(run.table.num_states, 6u);
  }
  {  // The shifts differ: the cell shifts to the synthetic state of {4, 5}.
    // Reducing A leads to state 2 and its shift to 4, while the cell itself shifts to 5.
    PassRun run(table_with(split_of(StateTarget{5, false}, {{0, 1}}), shift_to(4), shift_to(4)));
    const Resolution r = resolve(run, predecessors, {1, 0});
    ASSERT_EQ(r.result.kind, Kind::Resolved);
    EXPECT_EQ(*r.result.action, shift_to(6));
    // The members are kept sorted, although 5 was met first, so one set always has one spelling.
    EXPECT_EQ(run.synthetic.member_sets.at(6), (StateList{4, 5}));
  }
  {  // 1 reduces to 2, which reduces back to 1: the cycle ends, unchanged.
    // The kind is still Resolved although the action equals the old one, so Resolved alone does
    // not mean that the cell changed.
    PassRun run(table_with(reduce_by(0, 1), reduce_by(2, 1), shift_to(4)));
    const Resolution r = resolve(run, predecessors, {1, 0});
    ASSERT_EQ(r.result.kind, Kind::Resolved);
    EXPECT_EQ(*r.result.action, reduce_by(0, 1));
  }
  {  // The target has no action: the reduction stays, its dependency is kept.
    GLRTable t = table_with(reduce_by(0, 1), shift_to(4), shift_to(4));
    // State 2 remains the goto target but can do nothing on terminal 0.
    row_remove_action(t.action_rows[2], 0);
    PassRun run(t);
    const Resolution r = resolve(run, predecessors, {1, 0});
    EXPECT_EQ(r.result.kind, Kind::Unchanged);
    // The link is kept even though nothing was inlined, so the cell stays tied to what state 2
    // does on this terminal.
    EXPECT_EQ(r.dependencies.at({2, 0}), (std::vector<Cell>{{1, 0}}));
  }
  {  // Stack shifts are never resolved.
    PassRun run(table_with(Action{Action::StackShifts{{{1, {2, 4}}}}}, shift_to(4), shift_to(4)));
    EXPECT_EQ(resolve(run, predecessors, {1, 0}).result.kind, Kind::Unchanged);
  }
  {  // The visit budget spent: the visit fails and so does what encloses it.
    PassRun run(table_with(reduce_by(0, 1), shift_to(4), shift_to(4)));
    // The reduction leads on from state 1 to state 2, and one visit is not enough to see the chain
    // through.
    run.budget.max_stack_effect_visits = 1;
    // Failed is kept apart from Unchanged: here the budget stopped the search, so the cell was not
    // settled.
    EXPECT_EQ(resolve(run, predecessors, {1, 0}).result.kind, Kind::Failed);
    EXPECT_EQ(run.budget.reason(), InliningAbortReason::StackEffectVisits);
  }
}

TEST(UnitInliningRowTest, RowHoldsReduce) {
  const auto default_row = [](Action fallback, std::uint32_t terminals, std::vector<std::pair<std::uint32_t, std::optional<Action>>> exceptions) {
    // The row brings its own terminal count, which in some cases below differs from the table's
    // three.
    ActionRow::Default def{std::move(fallback), {}, terminals};
    for (auto& [t, a] : exceptions) exception_map_insert(def.exceptions, t, std::move(a));
    return ActionRow{std::move(def)};
  };
  struct Case {
    const char* name;
    ActionRow row;
    bool expected;
  };
  // The first case has two reductions and still answers false, while a pop of 0 counts as a
  // reduction. For a default row the fallback counts only if a terminal really reaches it: with
  // two terminals both are covered by exceptions, with three terminal 2 is left over.
  const Case cases[] = {
      {"accepting split", sparse_row({{0, split_of(std::nullopt, {{0, 1}, {1, 2}}, true)}}), false},
      {"shift and one reduction", sparse_row({{0, split_of(StateTarget{1, false}, {{0, 1}})}}), true},
      {"shift and accept only", sparse_row({{0, split_of(StateTarget{1, false}, {}, true)}}), false},
      {"empty", sparse_row({}), false},
      {"reduce of pop 0 among shifts", sparse_row({{0, shift_to(1)}, {END_OF_INPUT, reduce_by(0, 0)}}), true},
      {"default never visited", default_row(reduce_by(0, 1), 0, {}), false},
      {"default hidden or replaced", default_row(reduce_by(0, 1), 2, {{0, std::nullopt}, {1, shift_to(0)}}), false},
      {"default left on one terminal", default_row(reduce_by(0, 1), 3, {{0, std::nullopt}, {1, shift_to(0)}}), true},
  };
  for (const Case& c : cases) {
    const GLRTable t = table_of(3, {c.row});
    EXPECT_EQ(row_holds_reduce(t, 0), c.expected) << c.name;
  }
}

// Runs the pass on `table` in place and returns what it printed to stderr; the outcome goes
// through the parameter. GoogleTest allows one stderr capture at a time, so calls must not be
// nested.
std::string captured_run(GLRTable& table, UnitInliningOutcome& outcome) {
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  outcome = unit_reduction_inlining(table);
  return ::testing::internal::GetCapturedStderr();
}

// Many of the searched texts carry their surrounding blanks, so that " max_ms=7 " cannot match a
// longer number, nor " cells=0 " the end of another field's name.
bool has(const std::string& lines, const std::string& text) { return lines.find(text) != std::string::npos; }

TEST(UnitInliningDriverTest, NothingToInlineCommitsAtOnce) {
  GLRTable t = table_of(1, {sparse_row({{0, shift_to(1)}}), sparse_row({{END_OF_INPUT, accept()}})});
  rebuild_advance_rows(t);
  // The pass changes its argument, so the comparison needs a copy made beforehand.
  const GLRTable before = t;
  UnitInliningOutcome outcome;
  const std::string lines = captured_run(t, outcome);
  EXPECT_FALSE(outcome.aborted);
  EXPECT_EQ(outcome.abort_reason, std::nullopt);
  // The iteration that finds nothing to do is counted too.
  EXPECT_EQ(outcome.iterations, 1u);
  EXPECT_TRUE(outcome.changed_states.empty());
  EXPECT_TRUE(same_table(t, before));
  // The text stops before the measured time, which differs from run to run.
  EXPECT_TRUE(has(lines, "[quarvel/profile][unit_reduction_inlining_iteration] iteration=1 refresh_ms="));
  // This time can be checked exactly: with no candidates there is nothing to apply.
  EXPECT_TRUE(has(lines, " apply_ms=0.000 candidates=0 "));
  EXPECT_TRUE(has(lines, " kinds=[0, 0, 0, 0] resolved_kinds=[0, 0, 0, 0] "));
  EXPECT_TRUE(has(lines, " outcomes=[0, 0, 0, 0, 0, 0, 0] scanned_cells=0 stack_effect_visits=0 pending_updates=0 "
                         "terminal=stable\n"));
  EXPECT_TRUE(has(lines, "[quarvel/profile][unit_reduction_inlining] outcome=committed reason=none iterations=1 cells=0 "
                         "synthetic_states=0 stack_effect_visits=0 journal_ms="));
  // The limits in force when no variable overrides them.
  EXPECT_TRUE(has(lines, " max_ms=5000 max_iterations=64 max_cells=2000000 max_synthetic_states=4096 "
                         "max_stack_effect_visits=100000\n"));
}

// 1 holds a unit candidate whose reduction leads (through 2) to a shift to
// 3 while its own shift goes to 4: the first iteration makes the synthetic
// state {3, 4}; the second finds nothing more (the length-2 reduction
// exposes a depth no stack reaches).
GLRTable synthetic_fixture() {
  // State 1 reduces nonterminal 0 with length 1, uncovers state 0 and goes to state 2. There it
  // finds the shift to 3, which has to be merged with its own shift to 4.
  GLRTable t = table_of(2,
                        {sparse_row({{0, shift_to(1)}}), sparse_row({{0, split_of(StateTarget{4, false}, {{0, 1}})}}),
                         sparse_row({{0, split_of(StateTarget{3, false}, {{1, 2}})}}), sparse_row({{1, accept()}}),
                         sparse_row({{END_OF_INPUT, accept()}})},
                        {goto_row({{0, {2, false}}}), GotoRow{}, GotoRow{}, GotoRow{}, GotoRow{}});
  rebuild_advance_rows(t);
  return t;
}

TEST(UnitInliningDriverTest, CommitKeepsSyntheticStatesAndAnAbortUndoesThem) {
  {
    GLRTable t = synthetic_fixture();
    UnitInliningOutcome outcome;
    const std::string lines = captured_run(t, outcome);
    EXPECT_FALSE(outcome.aborted);
    // Only the rewritten state is listed; the synthetic state 5 is counted separately.
    EXPECT_EQ(outcome.changed_states, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(outcome.synthetic_states, 1u);
    // The first iteration applies the change, and a second is needed to see that the table is
    // stable.
    EXPECT_EQ(outcome.iterations, 2u);
    ASSERT_EQ(t.num_states, 6u);
    // The shift now goes to the state made of 3 and 4. The reduction of length 2 came over from
    // state 2 in place of the inlined one.
    EXPECT_EQ(*row_action(t.action_rows[1], 0), split_of(StateTarget{5, false}, {{1, 2}}));
    // Terminal 1 comes from state 3, and the end of input from state 4.
    EXPECT_TRUE(same_row(t.action_rows[5], sparse_row({{1, accept()}, {END_OF_INPUT, accept()}})));
    EXPECT_EQ(t.advance_rows.size(), 6u);
    table_validate(t, "committed");
    EXPECT_TRUE(has(lines, "iteration=1 ")) << lines;
    EXPECT_TRUE(has(lines, " unit_updates=1 ")) << lines;
    EXPECT_TRUE(has(lines, " pending_updates=1 terminal=continue\n")) << lines;
    EXPECT_TRUE(has(lines, " pending_updates=0 terminal=stable\n")) << lines;
    EXPECT_TRUE(has(lines, "outcome=committed reason=none iterations=2 ")) << lines;
  }
  // The fixture needs two iterations, so a limit of one stops it after the first has already
  // changed the table. The leading plus sign is accepted and read as 1.
  ScopedEnv limit("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "+1");
  GLRTable t = synthetic_fixture();
  const GLRTable before = t;
  UnitInliningOutcome outcome;
  const std::string lines = captured_run(t, outcome);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(outcome.abort_reason, "iterations");
  // The count includes the iteration that ran into the limit, although no profile line is printed
  // for it.
  EXPECT_EQ(outcome.iterations, 2u);
  EXPECT_TRUE(outcome.changed_states.empty());
  // State 5 and the new cell of state 1 already existed and had to be undone.
  EXPECT_TRUE(same_table(t, before));
  EXPECT_EQ(t.action_rows.size(), 5u);
  EXPECT_EQ(t.goto_rows.size(), 5u);
  EXPECT_EQ(t.advance_rows.size(), 5u);
  EXPECT_TRUE(has(lines, "outcome=aborted reason=iterations iterations=2 ")) << lines;
  EXPECT_TRUE(has(lines, " max_iterations=1 ")) << lines;
  // "iterations=2 " in the summary line does not match this text, because of the letter before the
  // equals sign.
  EXPECT_FALSE(has(lines, "iteration=2 ")) << lines;
}

// The table a legacy build hands to the pass: merged, with advance rows.
GLRTable pre_inlining_table(const grammar::GrammarDef& def) {
  // Advance rows are worked out from the action rows, so they are rebuilt last, once merging has
  // settled those rows.
  const AnalyzedGrammar g = analyze_grammar(def);
  GLRTable t = glr_legacy_build(g, lr1_item_sets(g));
  row_merge(t);
  rebuild_advance_rows(t);
  return t;
}

TEST(UnitInliningDriverTest, UnitChainsInlineAndTheIterationLimitRollsBack) {
  // E, T, F and P form a chain of unit rules, so reading a P alone causes several reductions of
  // length 1 in a row.
  const grammar::GrammarDef def = make_grammar(
      4, {"E -> T", "T -> F", "F -> P", "P -> a", "P -> b E c", "E -> E d T", "T -> T d F"}, 'E');
  const GLRTable input = pre_inlining_table(def);
  GLRTable t = input;
  UnitInliningOutcome outcome;
  const std::string lines = captured_run(t, outcome);
  ASSERT_FALSE(outcome.aborted) << lines;
  EXPECT_FALSE(outcome.changed_states.empty());
  EXPECT_FALSE(same_table(t, input));
  table_validate(t, "inlined");
  std::size_t reduces_before = 0, reduces_after = 0;
  // Both counts cover the states of the input table only. Synthetic states appended by the pass
  // may hold reductions themselves and would blur the comparison.
  for (std::uint32_t s = 0; s < input.num_states; ++s) reduces_before += row_holds_reduce(input, s);
  for (std::uint32_t s = 0; s < input.num_states; ++s) reduces_after += row_holds_reduce(t, s);
  EXPECT_LT(reduces_after, reduces_before);
  // Inlining may change the path through the table but not the language, so an Earley recogniser
  // working from the grammar gives the expected answer.
  for (const auto& word : all_strings(4, 5)) {
    EXPECT_EQ(table_accepts(t, word), earley_accepts(def, word)) << describe(word);
  }
  // At least one iteration changed the table and a later one found it stable, so the limit of one
  // set below is certain to be too low.
  EXPECT_TRUE(has(lines, " terminal=continue\n")) << lines;
  EXPECT_TRUE(has(lines, " terminal=stable\n")) << lines;

  ScopedEnv limit("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1");
  GLRTable rolled = input;
  // The outcome of the first run is overwritten, so the checks below read the aborted run alone.
  const std::string aborted = captured_run(rolled, outcome);
  EXPECT_TRUE(outcome.aborted);
  EXPECT_EQ(outcome.abort_reason, "iterations");
  EXPECT_TRUE(same_table(rolled, input));
  EXPECT_TRUE(has(aborted, "[quarvel/profile][unit_reduction_inlining] outcome=aborted reason=iterations ")) << aborted;
}

TEST(UnitInliningDriverTest, TimeLimitValues) {
  // Zero, a sign alone, a negative number and plain text fall back to the default of 5000. The
  // 39-digit value is far past 64 bits and must come back digit for digit, neither clipped nor
  // refused.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"0", " max_ms=5000 "}, {"ms", " max_ms=5000 "}, {"+", " max_ms=5000 "}, {"-", " max_ms=5000 "},
      {"-3", " max_ms=5000 "}, {"", " max_ms=5000 "}, {"+7", " max_ms=7 "},
      {"340282366920938463463374607431768211455", " max_ms=340282366920938463463374607431768211455 "},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", value);
    // A single empty state leaves nothing to inline, so the limit only shows up in the printed
    // line.
    GLRTable t = table_of(1, {sparse_row({})});
    UnitInliningOutcome outcome;
    EXPECT_TRUE(has(captured_run(t, outcome), expected)) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
