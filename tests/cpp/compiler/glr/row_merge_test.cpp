// Row services and the row merges: cell reads and writes on both row forms,
// the class-mapped comparison, and the three merges (partition refinement,
// iterative identical rows, incremental) agreeing on one unique quotient.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include <tbb/task_arena.h>

#include "compiler/glr/table/optimize/row_merge.hpp"
#include "compiler/glr/table/optimize/row_merge_incremental.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;


// An exception without an action marks a cell that the default does not fill. The default covers
// the terminals below num_terminals and leaves out END_OF_INPUT, so a row that needs an end cell
// has to be sparse.
ActionRow default_row(Action def, std::uint32_t num_terminals,
                      std::initializer_list<std::pair<std::uint32_t, std::optional<Action>>> exceptions = {}) {
  ActionRow::Default row{std::move(def), {}, num_terminals};
  for (const auto& [t, a] : exceptions) exception_map_insert(row.exceptions, t, a);
  return ActionRow{std::move(row)};
}

// Sorting by terminal keeps comparisons free of the order in which a row form visits its cells.
// Cells excepted to no action are not visited, so a Default row and its expansion yield the same
// list.
std::vector<std::pair<std::uint32_t, Action>> cells_of(const ActionRow& row) {
  std::vector<std::pair<std::uint32_t, Action>> cells;
  for_each_row_action(row, [&](std::uint32_t t, const Action& a) { cells.emplace_back(t, a); });
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return cells;
}

// Writes and removals return the action the cell held before, or nullopt if it was empty, so the
// blocks check that answer as well as the row left behind.
TEST(RowServicesTest, CellWritesOnBothForms) {
  const Action d = reduce_by(1, 2);
  const Action other = shift_to(3);
  {  // Writing the default drops the exception; anything else becomes one.
    ActionRow row = default_row(d, 3, {{1, other}});
    EXPECT_EQ(row_set_action(row, 1, d), std::optional<Action>(other));
    EXPECT_EQ(std::get<ActionRow::Default>(row.kind).exceptions.size(), 0u);
    EXPECT_EQ(*row_action(row, 1), d);
    // With num_terminals 3, terminal 2 is the last one the default covers, so this write can stay
    // an exception and the row keeps its Default form.
    EXPECT_EQ(row_set_action(row, 2, other), std::optional<Action>(d));
    EXPECT_FALSE(row.is_sparse());
    EXPECT_EQ(*row_action(row, 2), other);
  }
  {  // The end terminal expands the row first.
    ActionRow row = default_row(d, 2, {{0, std::nullopt}});
    // Expanding the default over terminals 0 and 1 skips the excepted 0 and leaves {1, d}; the end
    // cell is added after that. It was empty before, hence the nullopt.
    EXPECT_EQ(row_set_action(row, END_OF_INPUT, accept()), std::nullopt);
    ASSERT_TRUE(row.is_sparse());
    EXPECT_EQ(cells_of(row), (std::vector<std::pair<std::uint32_t, Action>>{{1, d}, {END_OF_INPUT, accept()}}));
  }
  {  // Removing a default cell leaves an empty exception; the default restores it.
    ActionRow row = default_row(d, 2);
    EXPECT_EQ(row_remove_action(row, 0), std::optional<Action>(d));
    EXPECT_EQ(row_action(row, 0), nullptr);
    // The first removal left an exception without an action, so a second one finds an empty cell
    // and must not report the default again.
    EXPECT_EQ(row_remove_action(row, 0), std::nullopt);
    row_set_action(row, 0, d);
    EXPECT_EQ(*row_action(row, 0), d);
    EXPECT_EQ(row_remove_action(row, END_OF_INPUT), std::nullopt);
  }
  {  // Sparse rows: insert, replace and remove.
    ActionRow row = sparse_row({{0, d}, {END_OF_INPUT, accept()}});
    EXPECT_EQ(row_set_action(row, 0, other), std::optional<Action>(d));
    EXPECT_EQ(row_remove_action(row, END_OF_INPUT), std::optional<Action>(accept()));
    EXPECT_EQ(row_remove_action(row, 7), std::nullopt);
    EXPECT_EQ(cells_of(row), (std::vector<std::pair<std::uint32_t, Action>>{{0, other}}));
  }
  // Two ways for a Default row to hold no cells: every covered terminal is excepted, or it covers
  // no terminals at all. Both must expand to an empty sparse row and not to a stray default cell.
  for (ActionRow row : {default_row(d, 2, {{0, std::nullopt}, {1, std::nullopt}}), default_row(d, 0)}) {
    expand_default_row(row);
    ASSERT_TRUE(row.is_sparse());
    EXPECT_EQ(row_cell_count(row), 0u);
  }
}

TEST(RowServicesTest, RemovalKeepsEveryOtherKeyInBothMapForms) {
  std::mt19937 rng(57);
  for (std::uint32_t size : {5u, 40u, 300u}) {
    ActionMap map;
    std::vector<std::uint32_t> keys;
    // The keys are distinct, because 100003 is prime and i stays far below it, and they are not
    // inserted in ascending order: i = 12 gives 95028 and i = 13 gives 2944. A duplicate key would
    // break the size check below.
    for (std::uint32_t i = 0; i < size; ++i) keys.push_back(i * 7919u % 100003u);
    for (std::uint32_t k : keys) map.insert(k, shift_to(k));
    std::shuffle(keys.begin(), keys.end(), rng);
    std::set<std::uint32_t> removed;
    // Every second key of the shuffled list goes, so removals hit arbitrary positions: 3 of 5
    // keys, 20 of 40, 150 of 300. The survivors are looked up afterwards, since a removal that
    // disturbs its neighbours shows up as a lost key.
    for (std::size_t i = 0; i < keys.size(); i += 2) {
      EXPECT_EQ(map.remove(keys[i]), std::optional<Action>(shift_to(keys[i])));
      removed.insert(keys[i]);
    }
    EXPECT_EQ(map.size(), keys.size() - removed.size());
    for (std::uint32_t k : keys) {
      const Action* found = map.find(k);
      EXPECT_EQ(found == nullptr, removed.count(k) == 1) << size << " key " << k;
    }
    std::size_t visited = 0;
    map.for_each([&](std::uint32_t, const Action&) { ++visited; });
    EXPECT_EQ(visited, map.size());
  }
}

TEST(RowServicesTest, RenumberingAndCanonicalStackShifts) {
  // States 2 and 3 both become 5, so the first and third shifts turn into the same {1, {5, 0}}.
  // Renumbering must therefore drop repeats and sort again, leaving {0, {1}} and {1, {5, 0}}.
  Action a = stack_shifts({{1, {2, 0}}, {0, {1}}, {1, {3, 0}}});
  remap_action_states(a, {0, 1, 5, 5});
  EXPECT_EQ(a, stack_shifts({{0, {1}}, {1, {5, 0}}}));
  // The action now names state 5, which a map of two entries does not cover; that has to stop and
  // not read past the map.
  EXPECT_THROW(remap_action_states(a, {0, 1}), InternalStop);

  ActionRow row = default_row(shift_to(1), 2, {{0, std::nullopt}});
  remap_row_states(row, {0, 0});
  ASSERT_TRUE(row.is_sparse());
  EXPECT_EQ(cells_of(row), (std::vector<std::pair<std::uint32_t, Action>>{{1, shift_to(0)}}));

  // Under the classes the entries read {1,{4}}, {0,{4,0}}, {1,{4}} and {0,{4}}. Ordered by pop and
  // then by pushes, that puts list[3] first and list[1] second. The refs point into the list, so
  // the list must outlive them.
  const std::vector<StackShift> list{{1, {3}}, {0, {2, 1}}, {1, {2}}, {0, {2}}};
  const StackShiftRefs refs = canonical_stack_shift_refs(list, {0, 0, 4, 4});
  ASSERT_EQ(refs.size(), 3u);  // {1,{3}} and {1,{2}} are one under the classes
  EXPECT_EQ(refs[0], &list[3]);
  EXPECT_EQ(refs[1], &list[1]);
  // Either list[0] or list[2] may stand for the merged pair, so just the pop they share is
  // checked.
  EXPECT_EQ(refs[2]->pop, 1u);
  EXPECT_TRUE(stack_shifts_eq({{1, {2}}}, {{1, {2}}}));
  EXPECT_FALSE(stack_shifts_eq({{1, {2}}}, {{1, {2, 2}}}));

  // A single pushed state becomes a plain Shift at pop 0 and a replacing Shift at pop 1. Pop 2 or
  // two pushes cannot be expressed as a Shift and stay stack shifts, and an empty list yields no
  // action.
  const std::pair<std::vector<StackShift>, std::optional<Action>> canonical[] = {
      {{}, std::nullopt},
      {{{0, {4}}, {0, {4}}}, shift_to(4)},
      {{{1, {4}}}, shift_to(4, true)},
      {{{2, {4}}}, stack_shifts({{2, {4}}})},
      {{{0, {4, 5}}}, stack_shifts({{0, {4, 5}}})},
      {{{1, {4}}, {0, {6}}}, stack_shifts({{0, {6}}, {1, {4}}})},
  };
  for (const auto& [shifts, expected] : canonical) EXPECT_EQ(stack_shifts_to_action(shifts), expected);
}

// The class-mapped hash maps shift and split states while hashing; it must
// give what hashing the class-mapped copy gives, for every kind of cell.
TEST(RowServicesTest, ActionHashUnderClassesIsTheHashOfTheMappedAction) {
  // Classes that join states test more than renaming: 1 and 2 fall together, as do 0 and 4. The
  // stack shifts {1, {2, 0}} and {1, {1, 4}} below both map to {1, {2, 0}}, so the hash has to
  // treat them as one entry, just as the mapped copy does.
  const std::vector<std::uint32_t> classes{0, 2, 2, 1, 0};
  const Action cells[] = {
      shift_to(1),
      shift_to(3, true),
      reduce_by(2, 3),
      accept(),
      split_of(StateTarget{4, true}, {{0, 1}, {2, 2}}, true),
      split_of(std::nullopt, {{1, 1}}),
      stack_shifts({{1, {2, 0}}, {0, {1}}, {1, {1, 4}}}),
      guarded({{{{0, {3, 1}}}, 1, {2}}, {{}, 0, {4}}}),
  };
  for (const Action& cell : cells) {
    EXPECT_EQ(action_hash_under_classes(cell, classes), action_hash(action_to_classes(cell, classes)));
  }
  // Class 2 replaces state 1 here, so equal hashes would mean that the mapping was not applied.
  EXPECT_NE(action_hash_under_classes(shift_to(1), classes), action_hash(shift_to(1)));
  // Five classes cover states 0 to 4; a target beyond them must stop, both in a plain shift and
  // inside a split.
  EXPECT_THROW(action_hash_under_classes(shift_to(5), classes), InternalStop);
  EXPECT_THROW(action_hash_under_classes(split_of(StateTarget{7, false}, {}), classes), InternalStop);
}

TEST(RowServicesTest, RowsEquivalentUnderClasses) {
  const std::vector<std::uint32_t> identity{0, 1, 2, 3};
  const std::vector<std::uint32_t> one_and_two{0, 1, 1, 3};
  const Action guarded_ab{Action::GuardedStackShifts{{{{{0, {1}}}, 1, {2}}, {{}, 0, {3}}}}};
  const Action guarded_ba{Action::GuardedStackShifts{{{{}, 0, {3}}, {{{0, {1}}}, 1, {2}}}}};
  struct Case {
    const char* name;
    ActionRow a, b;
    GotoRow ga, gb;
    std::vector<std::uint32_t> classes;
    bool equivalent;
  };
  const Case cases[] = {
      {"default against sparse", default_row(reduce_by(0, 1), 3, {{1, std::nullopt}}),
       sparse_row({{2, reduce_by(0, 1)}, {0, reduce_by(0, 1)}}), {}, {}, identity, true},
      {"default against sparse with the end cell", default_row(reduce_by(0, 1), 1),
       sparse_row({{0, reduce_by(0, 1)}, {END_OF_INPUT, reduce_by(0, 1)}}), {}, {}, identity, false},
      {"stack shifts as sets", sparse_row({{0, stack_shifts({{0, {1}}, {1, {2}}, {0, {1}}})}}),
       sparse_row({{0, stack_shifts({{1, {2}}, {0, {1}}})}}), {}, {}, identity, true},
      {"stack shifts modulo classes", sparse_row({{0, stack_shifts({{0, {1}}, {0, {2}}})}}),
       sparse_row({{0, stack_shifts({{0, {2}}})}}), {}, {}, one_and_two, true},
      {"guarded shifts only in order", sparse_row({{0, guarded_ab}}), sparse_row({{0, guarded_ba}}), {}, {},
       identity, false},
      {"guarded shifts equal", sparse_row({{0, guarded_ab}}), sparse_row({{0, guarded_ab}}), {}, {}, identity, true},
      {"shift targets in one class", sparse_row({{0, shift_to(1)}}), sparse_row({{0, shift_to(2)}}), {}, {},
       one_and_two, true},
      {"shift replace flags", sparse_row({{0, shift_to(1)}}), sparse_row({{0, shift_to(1, true)}}), {}, {},
       identity, false},
      {"split under classes", sparse_row({{0, Action{Action::Split{StateTarget{1, false}, {{0, 1}}, false}}}}),
       sparse_row({{0, Action{Action::Split{StateTarget{2, false}, {{0, 1}}, false}}}}), {}, {}, one_and_two, true},
      {"goto targets in one class", sparse_row({}), sparse_row({}), goto_row({{0, {1, false}}}),
       goto_row({{0, {2, false}}}), one_and_two, true},
      {"goto replace flags", sparse_row({}), sparse_row({}), goto_row({{0, {1, false}}}),
       goto_row({{0, {2, true}}}), one_and_two, false},
      {"goto on another nonterminal", sparse_row({}), sparse_row({}), goto_row({{0, {1, false}}}),
       goto_row({{1, {1, false}}}), identity, false},
  };
  for (const Case& c : cases) {
    // Both argument orders are checked because the two sides may have different row forms, and the
    // answer must not depend on which one is Default.
    EXPECT_EQ(rows_equivalent_under_classes({c.a, c.ga}, {c.b, c.gb}, c.classes), c.equivalent) << c.name;
    EXPECT_EQ(rows_equivalent_under_classes({c.b, c.gb}, {c.a, c.ga}, c.classes), c.equivalent) << c.name;
    // Equivalent rows must share a fingerprint, or a search by fingerprint would miss them. The
    // reverse is not asserted: different rows may collide, which is why an equality check still
    // follows a fingerprint match.
    if (c.equivalent) {
      EXPECT_EQ(state_row_fingerprint({c.a, c.ga}, c.classes), state_row_fingerprint({c.b, c.gb}, c.classes)) << c.name;
    }
  }
  // Default and sparse forms of one row are identical rows with one fingerprint.
  const ActionRow d = default_row(reduce_by(0, 1), 3, {{1, shift_to(2)}});
  const ActionRow s = sparse_row({{2, reduce_by(0, 1)}, {1, shift_to(2)}, {0, reduce_by(0, 1)}});
  const GotoRow none;
  EXPECT_TRUE(rows_identical({d, none}, {s, none}));
  EXPECT_EQ(row_fingerprint({d, none}), row_fingerprint({s, none}));
  // Advance rows count only when both sides give them.
  const BitSet bits = advance_row_of(d, 3);
  BitSet other = bits;
  other.set_bit(3);
  EXPECT_TRUE(rows_equivalent_under_classes({d, none, &bits}, {s, none, &bits}, identity));
  EXPECT_FALSE(rows_equivalent_under_classes({d, none, &bits}, {s, none, &other}, identity));
  // An advance row on one side alone makes the rows differ. It drops out of the comparison when
  // neither side has one, as in the cases above.
  EXPECT_FALSE(rows_equivalent_under_classes({d, none, &bits}, {s, none}, identity));
  // The two sides are identical, yet state 9 has no entry in the four classes. Being equal is no
  // shortcut past the range check.
  EXPECT_THROW(rows_equivalent_under_classes({sparse_row({{0, shift_to(9)}}), none},
                                             {sparse_row({{0, shift_to(9)}}), none}, identity),
               InternalStop);
}

// A random table over few terminals, actions and targets, so that many
// states are bisimilar. Sparse and Default rows, stack shifts, gotos.
GLRTable random_merge_table(std::mt19937& rng, std::uint32_t n) {
  // Targets are drawn below n before they are cut by % 3 or % 4, so they stay valid even when n is
  // 1. How the distributions turn the engine's output into numbers is up to the standard library,
  // so one seed may give other tables elsewhere; the caller compares merges with each other and
  // not with fixed results.
  std::uniform_int_distribution<std::uint32_t> state(0, n - 1);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<ActionRow> rows;
  std::vector<GotoRow> gotos;
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto action = [&]() -> Action {
      switch (pick(rng) % 5) {
        case 0: return shift_to(state(rng) % 3);
        case 1: return reduce_by(pick(rng) % 2, 1);
        case 2: return stack_shifts({{0, {state(rng)}}, {1, {state(rng) % 4, state(rng)}}});
        case 3: return shift_to(state(rng), pick(rng) < 2);
        default: return accept();
      }
    };
    if (pick(rng) < 2) {
      ActionRow row = default_row(reduce_by(0, 1), 2);
      if (pick(rng) < 5) row_set_action(row, pick(rng) % 2, action());
      rows.push_back(std::move(row));
    } else {
      ActionRow row = sparse_row({});
      for (std::uint32_t t = 0; t < 2; ++t)
        if (pick(rng) < 6) row_set_action(row, t, action());
      if (pick(rng) < 2) row_set_action(row, END_OF_INPUT, accept());
      rows.push_back(std::move(row));
    }
    GotoRow g;
    if (pick(rng) < 4) goto_row_insert(g, 0, state(rng) % 4, false);
    gotos.push_back(std::move(g));
  }
  GLRTable t = table_of(2, std::move(rows), std::move(gotos));
  // The entries are placed without regard to the cell on terminal 1, so the merges also have
  // forwarded pairs to rename and to unite.
  for (std::uint32_t s = 0; s < n; s += 3) t.forwarded_shifts.emplace(s, 1);
  return t;
}

// The table is taken by value, so callers can run several merges from the same input. Without a
// pool the merge gets a null arena.
GLRTable merged(GLRTable t, tbb::task_arena* pool = nullptr) {
  row_merge(t, pool);
  return t;
}

TEST(RowMergeTest, TheThreeMergesReachOneQuotient) {
  std::mt19937 rng(5757);
  tbb::task_arena eight(8);
  std::size_t shrunk = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 1 + round % 40;
    GLRTable input = random_merge_table(rng, n);
    // Since n is 1 + round % 40, even rounds have an odd number of states. Tables of odd size are
    // thus merged with advance rows and those of even size without them.
    if (round % 2 == 0) rebuild_advance_rows(input);
    const GLRTable partition = merged(input);
    table_validate(partition, "row merge");
    EXPECT_TRUE(same_table(partition, merged(input, &eight))) << round;
    {
      ScopedEnv iterative("QUARVEL_FORCE_ITERATIVE_ROW_MERGE", "1");
      EXPECT_TRUE(same_table(partition, merged(input))) << round;
    }
    // The incremental merge looks at its seeds and at what their merges reach. Nothing in a random
    // table has been merged yet, so every state must be a seed for it to arrive at the full
    // quotient.
    std::vector<std::uint32_t> every_state(n);
    for (std::uint32_t s = 0; s < n; ++s) every_state[s] = s;
    GLRTable incremental = input;
    // The return value says whether states were merged, which must agree with the partition result
    // having fewer states.
    EXPECT_EQ(row_merge_incremental(incremental, every_state, &eight), partition.num_states != n) << round;
    EXPECT_TRUE(same_table(partition, incremental)) << round;
    // The quotient is stable, and unchanged tables stay exactly as they were.
    EXPECT_TRUE(same_table(partition, merged(partition))) << round;
    if (partition.num_states == n) EXPECT_TRUE(same_table(partition, input)) << round;
    shrunk += partition.num_states < n;
  }
  // Guards against a vacuous run: more than a third of the 300 tables must really lose states.
  EXPECT_GT(shrunk, 100u);
}

// Two interleaved chains (odd and even states) with equal rows merge from
// their ends, one link per iteration, so every iteration after the first
// signs only the rows naming the link merged just before. Long enough for
// the signing to go to the pool; plain shifts and stack shifts (whose lists
// take their canonical form under the classes).
TEST(RowMergeTest, MergesThatCascadeLinkByLink) {
  constexpr std::uint32_t LINKS = 300;
  tbb::task_arena eight(8);
  for (const bool with_stack_shifts : {false, true}) {
    // State 0 heads both chains and names 1 and 2 on different terminals. It matches no other row,
    // so it stays apart after the chains have become one.
    std::vector<ActionRow> rows{sparse_row({{0, shift_to(1)}, {1, shift_to(2)}})};
    std::vector<GotoRow> gotos{GotoRow{}};
    for (std::uint32_t s = 1; s <= 2 * LINKS; ++s) {
      const std::uint32_t next = s + 2;
      // Each state links to s + 2, so 599 and 600 are the two ends. They hold the same reduce and
      // are the first pair to merge; then 597 and 598 agree, and so on down to 1 and 2.
      if (next > 2 * LINKS) {
        rows.push_back(sparse_row({{0, reduce_by(0, 1)}}));
        gotos.emplace_back();
        continue;
      }
      rows.push_back(with_stack_shifts ? sparse_row({{0, stack_shifts({{0, {next}}, {1, {next, next}}})}})
                                       : sparse_row({{0, shift_to(next)}}));
      gotos.push_back(goto_row({{0, {next, false}}}));
    }
    const GLRTable input = table_of(2, std::move(rows), std::move(gotos));
    const GLRTable partition = merged(input, &eight);
    table_validate(partition, "row merge");
    // The 300 pairs leave 300 states, and state 0 is added to them.
    EXPECT_EQ(partition.num_states, LINKS + 1) << with_stack_shifts;
    EXPECT_TRUE(same_table(partition, merged(input))) << with_stack_shifts;
    // Declared after the partition merges on purpose: the switch holds from here to the end of the
    // loop body and would otherwise turn them into iterative ones too.
    ScopedEnv iterative("QUARVEL_FORCE_ITERATIVE_ROW_MERGE", "1");
    EXPECT_TRUE(same_table(partition, merged(input))) << with_stack_shifts;
  }
}

TEST(RowMergeTest, MergesKeepTheSmallestStateAndRenameReferences) {
  // 1 and 3 shift to 2 and 4, whose rows are identical: 2 and 4 merge, then 1
  // and 3. Default and sparse forms of one row merge.
  GLRTable t = table_of(2, {sparse_row({{0, shift_to(1)}, {1, shift_to(3)}}), sparse_row({{0, shift_to(2)}}),
                            default_row(reduce_by(0, 1), 2), sparse_row({{0, shift_to(4)}}),
                            sparse_row({{1, reduce_by(0, 1)}, {0, reduce_by(0, 1)}})},
                     {goto_row({{0, {4, false}}})});
  // The final classes map 2 and 4 to state 2, and 1 and 3 to state 1. So {2, 1} and {4, 1}
  // collapse into one pair and {3, 0} becomes {1, 0}.
  t.forwarded_shifts = {{2, 1}, {4, 1}, {3, 0}};
  for (const char* iterative : {"0", "1"}) {
    ScopedEnv env("QUARVEL_FORCE_ITERATIVE_ROW_MERGE", iterative);
    const GLRTable m = merged(t);
    ASSERT_EQ(m.num_states, 3u) << iterative;
    EXPECT_EQ(cells_of(m.action_rows[0]),
              (std::vector<std::pair<std::uint32_t, Action>>{{0, shift_to(1)}, {1, shift_to(1)}}));
    EXPECT_EQ(cells_of(m.action_rows[1]), (std::vector<std::pair<std::uint32_t, Action>>{{0, shift_to(2)}}));
    // State 2 was a Default row. Renumbering a row's states expands it, so the merged table holds
    // the sparse form.
    EXPECT_TRUE(m.action_rows[2].is_sparse());
    EXPECT_EQ(*m.goto_rows[0].find(0), (StateTarget{2, false}));
    EXPECT_EQ(m.forwarded_shifts, (absl::btree_set<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {2, 1}}));
  }
  // Advance rows not one per state are neither compared nor carried.
  GLRTable partial = t;
  partial.advance_rows = {bitset_new_zeroed(3)};
  const GLRTable m = merged(partial);
  EXPECT_EQ(m.num_states, 3u);
  EXPECT_EQ(m.advance_rows, partial.advance_rows);
  // Full advance rows that differ keep two otherwise equal rows apart.
  GLRTable full = table_of(2, {sparse_row({}), sparse_row({})});
  rebuild_advance_rows(full);
  // Bit 0 matches no cell of this empty row. It is set by hand so that the advance rows are the
  // one difference between the two states.
  full.advance_rows[1].set_bit(0);
  EXPECT_EQ(merged(full).num_states, 2u);
}

// GoogleTest allows one stderr capture at a time, so calls must not be nested. Failed expectations
// inside run are printed to stdout and do not mix with the text returned.
std::string captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RowMergeTest, DetailLines) {
  const GLRTable t = table_of(1, {sparse_row({{0, shift_to(1)}}), sparse_row({{0, shift_to(2)}}),
                                  sparse_row({{0, shift_to(2)}})});
  // This switch wants exactly "1": words and padded digits leave it off, whereas the iterative
  // switch below also accepts "on".
  for (const char* off : {"true", "yes", " 1", "1 "}) {
    ScopedEnv env("QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL", off);
    EXPECT_EQ(captured([&] { merged(t); }), "") << off;
  }
  // States 1 and 2 both shift to 2 and merge first. State 0, which shifts to 1, then equals the
  // merged state, and a third iteration finds nothing more, so the counts run 3, 2, 1 and three
  // iteration lines appear.
  ScopedEnv on("QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  const std::string partition = captured([&] { merged(t); });
  EXPECT_EQ(count_of(partition, "[quarvel/profile][row_merge_partition] iteration="), 3u) << partition;
  EXPECT_NE(partition.find("[quarvel/profile][row_merge_partition] iteration=1 states_before=3 states_after=2 "
                           "fingerprint_collisions=1 equality_checks=1 refine_ms="),
            std::string::npos)
      << partition;
  EXPECT_NE(partition.find("[quarvel/profile][row_merge_partition_apply] states_before=3 states_after=1 apply_ms="),
            std::string::npos);
  // A table of one state still reports its iteration, but as no state goes away there is no apply
  // line.
  const std::string single = captured([&] { merged(table_of(1, {sparse_row({})})); });
  EXPECT_NE(single.find("iteration=1 states_before=1 states_after=1 "), std::string::npos) << single;
  EXPECT_EQ(count_of(single, "_apply]"), 0u);
  {
    ScopedEnv iterative("QUARVEL_FORCE_ITERATIVE_ROW_MERGE", "on");
    const std::string lines = captured([&] { merged(t); });
    EXPECT_EQ(count_of(lines, "[quarvel/profile][row_merge] iteration="), 3u) << lines;
    EXPECT_EQ(count_of(lines, " changed=true "), 2u);
    EXPECT_NE(lines.find("iteration=1 states_before=3 states_after=2 changed=true fingerprints=2 "
                         "fingerprint_collisions=1 equality_checks=1 matched_rows=1 scan_ms="),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("iteration=3 states_before=1 states_after=1 changed=false fingerprints=1 "
                         "fingerprint_collisions=0 equality_checks=0 matched_rows=0 scan_ms="),
              std::string::npos);
    // The last iteration changes nothing and so remaps nothing. Its time is exactly zero, so this
    // value can be compared where the other patterns stop before the measured figure. The tail is
    // 15 characters with the newline.
    EXPECT_EQ(lines.substr(lines.size() - 15), "remap_ms=0.000\n");
  }
  GLRTable inc = t;
  // The repeated seed is counted twice in dirty=2 but is examined once, as active=1 shows.
  const std::string incremental = captured([&] { EXPECT_TRUE(row_merge_incremental(inc, {2, 2})); });
  EXPECT_NE(incremental.find("[quarvel/profile][row_merge_incremental_setup] states=3 dirty=2 reverse_ms="),
            std::string::npos)
      << incremental;
  EXPECT_NE(incremental.find("[quarvel/profile][row_merge_incremental] iteration=1 representatives=3 active=1 "
                             "comparisons=1 merged_groups=1 elapsed_ms="),
            std::string::npos);
  EXPECT_NE(incremental.find("iteration=2 representatives=2 active=1 comparisons=1 merged_groups=1 "),
            std::string::npos);
  EXPECT_NE(incremental.find("[quarvel/profile][row_merge_incremental_apply] states_before=3 states_after=1 "),
            std::string::npos);
  EXPECT_EQ(inc.num_states, 1u);
}

TEST(RowMergeIncrementalTest, SeedsAndWhatTheyReach) {
  const GLRTable t = table_of(1, {sparse_row({{0, shift_to(1)}}), sparse_row({{0, shift_to(3)}}),
                                  sparse_row({{0, shift_to(4)}}), sparse_row({{0, reduce_by(0, 1)}}),
                                  default_row(reduce_by(0, 1), 1)});
  ScopedEnv on("QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  // The table has states 0 to 4. One seed out of range refuses the whole call, even next to the
  // valid 0, and the refusal comes before the setup line is printed.
  for (const std::vector<std::uint32_t>& seeds : std::vector<std::vector<std::uint32_t>>{{}, {5}, {0, 9}}) {
    GLRTable copy = t;
    EXPECT_EQ(captured([&] { EXPECT_FALSE(row_merge_incremental(copy, seeds)); }), "");
    EXPECT_TRUE(same_table(copy, t));
  }
  {
    GLRTable one = table_of(1, {sparse_row({})});
    EXPECT_FALSE(row_merge_incremental(one, {0}));
  }
  {  // A seed whose row equals nothing: one iteration, no merge, no apply line.
    GLRTable copy = t;
    const std::string lines = captured([&] { EXPECT_FALSE(row_merge_incremental(copy, {0})); });
    EXPECT_NE(lines.find("iteration=1 representatives=5 active=1 comparisons=0 merged_groups=0 "), std::string::npos)
        << lines;
    EXPECT_EQ(count_of(lines, "_apply]"), 0u);
    // States 3 and 4 have equal rows and still remain two, because no seed leads to them. Callers
    // must therefore seed every state whose row may have come to equal another.
    EXPECT_TRUE(same_table(copy, t));
  }
  // Seed 4 (a Default row) meets the non-seed 3; then 2 (a predecessor of 4)
  // meets 1, and 0 is looked at again and stays.
  GLRTable copy = t;
  EXPECT_TRUE(row_merge_incremental(copy, {4}));
  ASSERT_EQ(copy.num_states, 3u);
  // The kept states 0, 1 and 3 are renumbered without gaps to 0, 1 and 2, so the shift of old
  // state 1 to 3 now reads 2.
  EXPECT_EQ(cells_of(copy.action_rows[0]), (std::vector<std::pair<std::uint32_t, Action>>{{0, shift_to(1)}}));
  EXPECT_EQ(cells_of(copy.action_rows[1]), (std::vector<std::pair<std::uint32_t, Action>>{{0, shift_to(2)}}));
  EXPECT_EQ(cells_of(copy.action_rows[2]), (std::vector<std::pair<std::uint32_t, Action>>{{0, reduce_by(0, 1)}}));
  for (const ActionRow& row : copy.action_rows) EXPECT_TRUE(row.is_sparse());
}

}  // namespace
}  // namespace quarvel::compiler::glr
