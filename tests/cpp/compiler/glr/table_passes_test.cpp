/*
 * Checks the passes that rewrite a whole parse table: validation, pruning of unreachable states,
 * renumbering and merging of states with equal cores, along with the index for guarded stack
 * shifts. Each test builds a small table by hand, runs one pass and reads the rows back. A pass
 * that changes state numbers must carry the change through shifts, pushes, guard states, gotos and
 * forwarded shifts alike. That is why the pruning and renumbering tests finish with
 * `table_validate`, whose own messages are tested first.
 */
#include <gtest/gtest.h>

#include "compiler/glr/table/optimize/prune_unreachable.hpp"
#include "compiler/glr/table/optimize/same_core_refine.hpp"
#include "compiler/glr/table/optimize/table_renumber.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/errors.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;

// Gives the text of the `InternalStop`, or an empty string for a table that passes. Another kind
// of exception is not caught and fails the test.
std::string validate_message(const GLRTable& t) {
  try {
    table_validate(t, "ctx");
  } catch (const InternalStop& stop) {
    return stop.message();
  }
  return "";
}

TEST(TableValidateTest, MessagesNameTheFirstViolation) {
  // With two states, the third push of the second entry is the first bad target, so the message
  // has to carry both indexes.
  const Action stack_shifts{Action::StackShifts{{{0, {0}}, {1, {0, 1, 2}}}}};
  const Action guarded{Action::GuardedStackShifts{{{{{0, {0}}, {1, {5}}}, 1, {0}}}}};
  struct Case {
    GLRTable table;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({table_of(1, {sparse_row({{0, shift_to(0)}})}), ""});
  cases.push_back({table_of(1, {sparse_row({{0, shift_to(2)}}), sparse_row({})}),
                   "ctx: state 0 terminal 0 has invalid Action::Shift target 2 >= num_states 2"});
  // Terminal 3 is outside a table of one terminal, yet the message is about the shift target.
  cases.push_back({table_of(1, {sparse_row({{3, Action{Action::Split{StateTarget{1, false}, {}, true}}}})}),
                   "ctx: state 0 terminal 3 has invalid Action::Split.shift target 1 >= num_states 1"});
  // The reduction pair {9, 9} passes: the state checks do not apply to its numbers.
  cases.push_back({table_of(1, {sparse_row({{0, Action{Action::Split{std::nullopt, {{9, 9}}, false}}}})}), ""});
  cases.push_back({table_of(1, {sparse_row({{4, stack_shifts}}), sparse_row({})}),
                   "ctx: state 0 terminal 4 has invalid Action::StackShifts[1].pushes[2] target 2 >= num_states 2"});
  cases.push_back({table_of(1, {sparse_row({}), sparse_row({{0, guarded}})}),
                   "ctx: state 1 terminal 0 has invalid Action::GuardedStackShifts[0].guards[1].states[0] target 5 "
                   ">= num_states 2"});
  cases.push_back({table_of(1, {sparse_row({})}, {goto_row({{7, {1, true}}})}),
                   "ctx: state 0 nonterminal 7 has invalid goto target 1 >= num_states 1"});
  // The tables above have no advance rows at all and are accepted, so the count matters only once
  // there is at least one.
  GLRTable short_advance = table_of(1, {sparse_row({}), sparse_row({})});
  short_advance.advance_rows.resize(1);
  cases.push_back({short_advance, "ctx: advance row count 1 does not match num_states 2"});
  // The goto rows are one short as well, but the action rows are reported first.
  GLRTable extra_row = table_of(1, {sparse_row({})});
  extra_row.num_states = 2;
  cases.push_back({extra_row, "ctx: action row count 1 does not match num_states 2"});
  // A forwarded shift is a pair of state and terminal; with no states, even state 0 is out of
  // range.
  GLRTable forwarded = table_of(1, {});
  forwarded.forwarded_shifts.emplace(0, 3);
  cases.push_back({forwarded, "ctx: forwarded_shifts has invalid state 0 for terminal 3 >= num_states 0"});
  for (const Case& c : cases) EXPECT_EQ(validate_message(c.table), c.message);
}

TEST(GuardedShiftIndexTest, EntriesAndCandidates) {
  // Shift 0: guards at depth 0 {2} and depth 2 {3}; shift 1: two guards at
  // depth 0, {2} and {2, 4}; shift 2: no guards; shift 3: depth 0 {4} and {2}.
  const Action guarded{Action::GuardedStackShifts{{
      {{{0, {2}}, {2, {3}}}, 2, {1}},
      {{{0, {2}}, {0, {2, 4}}}, 1, {1}},
      {{}, 0, {1}},
      {{{0, {4}}, {0, {2}}}, 1, {1}},
  }}};
  // The guarded action is the fallback, so the index has to look at each terminal the row shows
  // and not just at stored cells.
  ActionRow::Default def{guarded, {}, 3};
  exception_map_insert(def.exceptions, 1, std::nullopt);
  GLRTable t = table_of(3, {sparse_row({{0, shift_to(1)}}), ActionRow{def}, sparse_row({}), sparse_row({}), sparse_row({})});
  rebuild_guarded_stack_index(t);
  ASSERT_EQ(t.guarded_shift_index.size(), 5u);
  EXPECT_TRUE(t.guarded_shift_index[0].empty());
  ASSERT_EQ(t.guarded_shift_index[1].size(), 2u);  // terminals 0 and 2; 1 is hidden
  const GuardedShiftEntry& entry = t.guarded_shift_index[1].at(0);
  // Each depth is listed once, in rising order, however many guards look at it.
  EXPECT_EQ(entry.guard_depths, (std::vector<std::uint32_t>{0, 2}));
  // One count for each shift, in shift order; shift 2 has no guards and is listed as unguarded
  // below.
  EXPECT_EQ(entry.guard_counts, (std::vector<std::uint16_t>{2, 2, 0, 2}));
  EXPECT_EQ(entry.unguarded_shifts, (std::vector<std::uint32_t>{2}));
  // Shift 1 appears twice because both of its guards accept state 2 at depth 0. Each mention is
  // one satisfied guard, so dropping the repeat would leave shift 1 short of its count of 2.
  EXPECT_EQ(entry.shifts_by_guard.at({0, 2}), (std::vector<std::uint32_t>{0, 1, 1, 3}));

  // Makes a reader that gives the state at a depth, counted from the top, and nothing below the
  // bottom of the stack. It captures the vector by value, so it can outlive this call.
  const auto stack = [](std::vector<std::uint32_t> top_first) {
    return [top_first](std::uint32_t depth) -> std::optional<std::uint32_t> {
      if (depth >= top_first.size()) return std::nullopt;
      return top_first[depth];
    };
  };
  // Height 2: depth 2 contributes nothing, so shift 0 is out.
  EXPECT_EQ(guarded_shift_candidates(entry, stack({2, 9})), (std::vector<std::uint32_t>{1, 2}));
  // State 3 at depth 2 gives shift 0 its second satisfied guard. Shift 3 stays out, since its two
  // guards ask for different states at the same depth.
  EXPECT_EQ(guarded_shift_candidates(entry, stack({2, 9, 3})), (std::vector<std::uint32_t>{0, 1, 2}));
  // State 4 satisfies one guard of shift 1 and one of shift 3, and both need two.
  EXPECT_EQ(guarded_shift_candidates(entry, stack({4})), (std::vector<std::uint32_t>{2}));
}

TEST(PruneUnreachableTest, KeepsWhatActionsAndGotosReach) {
  // A table without states has no state 0 to start from and must come through unharmed.
  GLRTable empty;
  prune_unreachable_states(empty);
  EXPECT_EQ(empty.num_states, 0u);

  // 0 -> 2 by shift; 2 reaches 4 only through a guard state and 5 through a
  // stack-shift push; 1 and 3 are unreachable (3 is named only by 1).
  const Action guarded{Action::GuardedStackShifts{{{{{0, {4}}}, 1, {2}}}}};
  const Action shifts{Action::StackShifts{{{0, {5}}}}};
  GLRTable t = table_of(2,
                        {sparse_row({{0, shift_to(2)}}), sparse_row({{0, shift_to(3)}}),
                         sparse_row({{0, guarded}, {1, shifts}}), sparse_row({}), sparse_row({{END_OF_INPUT, accept()}}),
                         sparse_row({})},
                        {goto_row({}), goto_row({{0, {3, false}}})});
  // The first pair belongs to a state that is dropped and must go with it; the second must follow
  // its state to the new number.
  t.forwarded_shifts = {{1, 0}, {4, 1}};
  rebuild_advance_rows(t);
  prune_unreachable_states(t);
  // States 0, 2, 4 and 5 remain and close up to 0, 1, 2 and 3, which gives the targets below: the
  // guard on 4 becomes 2, and the push of 5 becomes 3.
  ASSERT_EQ(t.num_states, 4u);
  EXPECT_EQ(*row_action(t.action_rows[0], 0), shift_to(1));
  EXPECT_EQ(*row_action(t.action_rows[1], 0), (Action{Action::GuardedStackShifts{{{{{0, {2}}}, 1, {1}}}}}));
  EXPECT_EQ(*row_action(t.action_rows[1], 1), (Action{Action::StackShifts{{{0, {3}}}}}));
  EXPECT_EQ(*row_action(t.action_rows[2], END_OF_INPUT), accept());
  EXPECT_EQ(t.advance_rows.size(), 4u);
  EXPECT_EQ(t.forwarded_shifts, (absl::btree_set<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
  table_validate(t, "after prune");

  // All reachable: unchanged, Default rows stay Default.
  GLRTable all = table_of(1, {ActionRow{ActionRow::Default{shift_to(0), {}, 1}}});
  prune_unreachable_states(all);
  EXPECT_FALSE(all.action_rows[0].is_sparse());
}

// Renumbering moves the actions of sparse rows instead of copying them; the
// rows must still come out as a copy of each cell through the renumbering
// would build them, in the same iteration order (saved tables follow it),
// for list-form and hash-form rows alike.
TEST(RenumberTableTest, MovedRowsMatchCopiedRowsInOrder) {
  const auto mixed_row = [](std::uint32_t cells, std::uint32_t stride) {
    ActionRow row{ActionRow::Sparse{}};
    auto& map = std::get<ActionRow::Sparse>(row.kind).map;
    for (std::uint32_t i = 0; i < cells; ++i) {
      // 97 is a prime and `cells` stays below it, so the terminals are distinct but scattered, and
      // the insertion order differs from the numeric order.
      const std::uint32_t t = (i * stride) % 97;
      switch (i % 5) {
        case 0: action_map_insert(map, t, shift_to(i % 6, i % 2 == 0)); break;
        case 1: action_map_insert(map, t, reduce_by(i, 2)); break;
        // Renumbered, these entries are out of order, as are the guard states in the last case, so
        // a moved action has to be sorted just like a copied one.
        case 2: action_map_insert(map, t, stack_shifts({{1, {5, 3}}, {0, {4}}, {1, {2, 3}}})); break;
        case 3: action_map_insert(map, t, split_of(StateTarget{i % 6, true}, {{1, 1}, {2, 0}})); break;
        default: action_map_insert(map, t, guarded({{{{0, {5, 1, 4}}}, 1, {3}}})); break;
      }
    }
    return row;
  };
  // The rows cover list and hash forms, a default row and an empty row. The row of nine cells is
  // state 3, which is dropped.
  std::vector<ActionRow> rows{mixed_row(5, 7), mixed_row(40, 13), ActionRow{ActionRow::Default{shift_to(3), {}, 4}},
                              mixed_row(9, 31), mixed_row(70, 89), mixed_row(0, 1)};
  GLRTable t = table_of(97, rows, std::vector<GotoRow>(rows.size(), goto_row({{2, {5, true}}, {0, {1, false}}})));
  const std::vector<std::uint32_t> kept{0, 1, 2, 4, 5};
  // State 3 is folded into state 0, and 4 and 5 move down to 3 and 4, so each reference to 3 must
  // come out as 0.
  const std::vector<std::uint32_t> new_numbers{0, 1, 2, 0, 3, 4};
  renumber_table(t, kept, new_numbers, std::vector<bool>(rows.size(), false));
  ASSERT_EQ(t.num_states, kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // `rows` still holds the old actions because the table was given a copy; this map is the plain
    // copying way to build the row.
    const ActionMap expected = collect_row_actions(rows[kept[k]], [&](const Action& a) { return action_to_classes(a, new_numbers); });
    // The default row comes out sparse too, spelled out cell by cell.
    ASSERT_TRUE(t.action_rows[k].is_sparse()) << k;
    const ActionMap& got = std::get<ActionRow::Sparse>(t.action_rows[k].kind).map;
    std::vector<std::pair<std::uint32_t, Action>> want_cells, got_cells;
    expected.for_each([&](std::uint32_t key, const Action& a) { want_cells.emplace_back(key, a); });
    got.for_each([&](std::uint32_t key, const Action& a) { got_cells.emplace_back(key, a); });
    EXPECT_EQ(got_cells, want_cells) << "row " << k;
    EXPECT_EQ(got.is_hash_form(), expected.is_hash_form()) << "row " << k;
    // The goto to 5 follows its target to 4 and keeps its replace flag.
    EXPECT_EQ(*goto_lookup(t, static_cast<std::uint32_t>(k), 2), (StateTarget{4, true}));
  }
  table_validate(t, "after renumber");
}

TEST(SameCoreRefineTest, MergesEqualCoresWhoseRowsAgreeUnderClasses) {
  // States 1 and 2 share a core; 3 and 4 share another. 3 and 4 agree; 1 and
  // 2 then agree too (they shift into 3 and 4). State 5 shares 1's core but
  // reduces differently, so it stays apart.
  const std::vector<LR1ItemCore> core_x{{1, 1, 2}};
  const std::vector<LR1ItemCore> core_y{{1, 2, 1}};
  GLRTable t = table_of(2, {sparse_row({{0, shift_to(1)}, {1, shift_to(2)}}), sparse_row({{0, shift_to(3)}}),
                            sparse_row({{0, shift_to(4)}}), sparse_row({{END_OF_INPUT, reduce_by(0, 2)}}),
                            sparse_row({{END_OF_INPUT, reduce_by(0, 2)}}), sparse_row({{0, reduce_by(0, 1)}})});
  // Adds a way into state 5, so that its new number can be seen in a cell of state 0.
  t.action_rows[0] = sparse_row({{0, shift_to(1)}, {1, shift_to(2)}, {END_OF_INPUT, shift_to(5)}});
  // One core list for each state, in state order. State 5 has the core of 1 and 2, but at terminal
  // 0 it reduces where they shift.
  const std::vector<std::vector<LR1ItemCore>> cores{{{0, 0, 1}}, core_x, core_x, core_y, core_y, core_x};
  GLRTable merged = same_core_refine(t, cores);
  // The groups {0}, {1, 2}, {3, 4} and {5} become states 0 to 3. States 1 and 2 can only share a
  // row once 3 and 4 count as one target.
  ASSERT_EQ(merged.num_states, 4u);
  EXPECT_EQ(*row_action(merged.action_rows[0], 1), shift_to(1));
  EXPECT_EQ(*row_action(merged.action_rows[0], END_OF_INPUT), shift_to(3));
  EXPECT_EQ(*row_action(merged.action_rows[1], 0), shift_to(2));

  // No two equal cores: the very same table back.
  const std::vector<std::vector<LR1ItemCore>> distinct{{{0, 0, 1}}, {{1, 0, 1}}, {{2, 0, 1}}, {{3, 0, 1}}, {{4, 0, 1}}, {{5, 0, 1}}};
  EXPECT_TRUE(same_table(same_core_refine(t, distinct), t));
}

}  // namespace
}  // namespace quarvel::compiler::glr
