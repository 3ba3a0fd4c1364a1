// Stack effects, the single-stack fast path, row presence and the messages
// of the advance cross-checks.
#include <gtest/gtest.h>

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/mask_seed.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "support/gss_values.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::compiler::glr {
namespace {

using Td = ds::gss::TerminalsDisallowed;
using Values = std::vector<std::uint32_t>;

using test_support::values_of;
// Values run from the bottom of the stack to its top, so in {0, 5, 7} the top state is 7.
LeveledGss one(Values v) { return ds::gss::gss_push_values<Td>(std::move(v), Td::empty()); }
LeveledGss many(std::vector<Values> stacks) {
  std::vector<ds::gss::ExplicitStack> in;
  for (auto& s : stacks) in.push_back({s, Td::empty()});
  return ds::gss::gss_from_stacks(in);
}

TEST(StackEffectsTest, ExplicitCases) {
  struct Case {
    std::vector<StackShift> shifts;
    std::set<Values> expected;
  };
  // Each case starts from [0 5 7]; a shift pops its count, then pushes its list. {1, {9}} gives [0
  // 5 9], {3, {9}} empties the stack first and leaves [9], and {4, {9}} asks for more than the
  // three values, so that stack disappears. Equal results collapse into one. An empty shift list
  // yields no stack at all, unlike {0, {}}, which keeps [0 5 7].
  const Case cases[] = {
      {{}, {}},
      {{{1, {9}}}, {{0, 5, 9}}},
      {{{3, {9}}}, {{9}}},
      {{{4, {9}}}, {}},
      {{{1, {4}}, {1, {4}}}, {{0, 5, 4}}},
      {{{1, {2, 8}}, {1, {3, 8}}}, {{0, 5, 2, 8}, {0, 5, 3, 8}}},
      {{{0, {}}, {2, {1}}}, {{0, 5, 7}, {0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(values_of(apply_stack_effects_to_gss(one({0, 5, 7}), c.shifts)), c.expected);
  // Several stacks, different pops: the graph form.
  LeveledGss fork = many({{0, 1, 7}, {0, 2, 3, 7}});
  // Each shift is applied to both stacks, so three shifts give six results. {2, {6}} turns [0 1 7]
  // into [0 6] and [0 2 3 7] into [0 2 6].
  std::vector<StackShift> mixed = {{1, {1, 2, 9}}, {1, {3, 9}}, {2, {6}}};
  EXPECT_EQ(values_of(apply_stack_effects_to_gss(fork, mixed)),
            (std::set<Values>{{0, 1, 1, 2, 9}, {0, 1, 3, 9}, {0, 2, 3, 1, 2, 9}, {0, 2, 3, 3, 9}, {0, 6}, {0, 2, 6}}));
}

TEST(StackEffectsTest, GuardedShifts) {
  // A guard is a depth counted from the top plus the states accepted there. Here depth 0 must hold
  // 7 before one value is popped and 9 is pushed.
  std::vector<GuardedStackShift> top_seven = {{{{0, {7}}}, 1, {9}}};
  EXPECT_EQ(values_of(guarded_shifts_with_fallback(one({0, 5, 7}), top_seven, nullptr)), (std::set<Values>{{0, 5, 9}}));
  EXPECT_TRUE(values_of(guarded_shifts_with_fallback(one({0, 5, 6}), top_seven, nullptr)).empty());
  // Popping three values would be possible, but the guard reads depth 3 and [0 5 7] has only
  // depths 0 to 2, so the shift yields nothing.
  std::vector<GuardedStackShift> too_deep = {{{{3, {0, 5, 7}}}, 3, {9}}};
  EXPECT_TRUE(values_of(guarded_shifts_with_fallback(one({0, 5, 7}), too_deep, nullptr)).empty());
  EXPECT_FALSE(stack_shifts_apply_linear(one({0, 5, 7}), too_deep));
  EXPECT_TRUE(stack_shifts_apply_linear(one({0, 5, 7}), top_seven));
  // An empty list also answers false, so false does not by itself mean that a guard failed.
  EXPECT_FALSE(stack_shifts_apply_linear(one({0, 5, 7}), {}));
  // Over a fork: depth 2 lies below the visible prefix.
  LeveledGss fork = many({{1, 4, 5, 7}, {2, 4, 5, 7}});
  // Both stacks agree on 4 5 7 at the top, so depths 0 to 2 read 7, 5 and 4 without choosing a
  // branch. Depth 3 is 1 in one stack and 2 in the other.
  ds::gss::VirtualStack vs = ds::gss::vstack_from_segment_root(fork);
  std::vector<GuardedStackShift> at_two = {{{{2, {4}}}, 2, {8}}};
  EXPECT_TRUE(guards_within_visible_prefix(vs, at_two));
  std::vector<GuardedStackShift> at_three = {{{{3, {1}}}, 3, {8}}};
  EXPECT_FALSE(guards_within_visible_prefix(vs, at_three));
  // The first guard wants 6 on top and sees 7, which settles the shift before depth 3 matters. The
  // answer is therefore true, although at_three gives false.
  std::vector<GuardedStackShift> first_fails = {{{{0, {6}}, {3, {1}}}, 3, {8}}};
  EXPECT_TRUE(guards_within_visible_prefix(vs, first_fails));
  // Only [1 4 5 7] has 1 at depth 3; it loses three values and gains 8, and the other stack drops
  // out.
  EXPECT_EQ(values_of(guarded_shifts_with_fallback(fork, at_three, nullptr)), (std::set<Values>{{1, 8}}));
}

GLRTable tiny_table() {
  GLRTable t;
  t.num_states = 3;
  t.num_terminals = 1;
  t.action_rows.resize(3);
  t.goto_rows.resize(3);
  ActionMap r0;
  // The flag of a Shift tells whether the target replaces the top (true) or is pushed above it
  // (false). State 0 pushes 1; after that, states 1 and 2 replace each other.
  action_map_insert(r0, 0, Action{Action::Shift{1, false}});
  t.action_rows[0] = ActionRow{ActionRow::Sparse{r0}};
  ActionMap r1;
  action_map_insert(r1, 0, Action{Action::Shift{2, true}});
  action_map_insert(r1, END_OF_INPUT, Action{Action::Accept{}});
  t.action_rows[1] = ActionRow{ActionRow::Sparse{r1}};
  ActionMap r2;
  action_map_insert(r2, 0, Action{Action::Shift{1, true}});
  t.action_rows[2] = ActionRow{ActionRow::Sparse{r2}};
  rebuild_guarded_stack_index(t);
  return t;
}

TEST(AdvanceTest, SingleStackShiftGrowsInPlace) {
  GLRTable t = tiny_table();
  LeveledGss g = ds::gss::initial_parser_gss();
  g = advance_gss(t, std::move(g), 0);  // [0 1]
  const void* root = g.get();
  // Ten replacing shifts swap 1 and 2 an even number of times, so the top ends as 1 again. Moving
  // g in matters for the address check below: root is a raw pointer and holds no reference, so no
  // second owner stands in the way of reusing the node.
  for (int k = 0; k < 10; ++k) g = advance_gss(t, std::move(g), 0);  // replaces the top
  EXPECT_EQ(g.get(), root);
  EXPECT_EQ(values_of(g), (std::set<Values>{{0, 1}}));
  // No move from here on, because the last check still needs g as [0 1].
  EXPECT_TRUE(ds::gss::gss_is_empty(advance_gss(t, g, END_OF_INPUT)));  // Accept adds no stack
  EXPECT_TRUE(ds::gss::gss_is_empty(advance_gss(t, ds::gss::empty_gss<Td>(), 0)));
  EXPECT_EQ(values_of(advance_gss_checked(t, g, 0)), (std::set<Values>{{0, 2}}));
}

TEST(AdvanceTest, RowPresence) {
  GLRTable t = tiny_table();
  BitSet eoi = bitset_new_zeroed(2);
  // Terminal 0 has bit 0; end of input takes bit 1, just past the table's single terminal.
  eoi.set_bit(1);
  EXPECT_TRUE(row_presence(t, 1, eoi));
  EXPECT_FALSE(row_presence(t, 0, eoi));
  // State 7 lies beyond the three rows and must answer false.
  EXPECT_FALSE(row_presence(t, 7, eoi));
  rebuild_advance_rows(t);
  EXPECT_TRUE(row_presence(t, 1, eoi));
  EXPECT_FALSE(row_presence(t, 2, eoi));
}

// State 0 reduces on terminal 0 by a rule that empties the stack: the row
// says yes, the advance says no.
TEST(AdvanceTest, PlainAndExactPresence) {
  GLRTable t = tiny_table();
  ActionMap r0;
  // The reduce pops one value from the initial stack [0], which leaves no state to take a goto
  // from.
  action_map_insert(r0, 0, Action{Action::Reduce{0, 1}});
  action_map_insert(r0, END_OF_INPUT, Action{Action::Split{std::nullopt, {{0, 1}}, true}});
  t.action_rows[0] = ActionRow{ActionRow::Sparse{r0}};
  LeveledGss g = ds::gss::initial_parser_gss();
  BitSet all = bitset_new_zeroed(2);
  all.set_bit(0);
  all.set_bit(1);
  EXPECT_TRUE(may_advance_on_terminal_plain(t, g, 0));
  EXPECT_FALSE(may_advance_on_terminal_exact(t, g, 0));
  EXPECT_TRUE(may_advance_on_terminal_exact(t, g, END_OF_INPUT));  // the Split accepts
  EXPECT_FALSE(may_advance_on_terminal_exact(t, g, 5));            // no such terminal
  BitSet found = glr_advance_terminal_set(t, g, all);
  // len is the size of the set, not its number of members, which is one here.
  EXPECT_EQ(found.len, 2u);
  EXPECT_FALSE(found.contains(0));
  EXPECT_TRUE(found.contains(1));
  EXPECT_FALSE(may_advance_on_terminal_set_exact(t, g, bitset_new_zeroed(2)));
  // The same question gets two answers: Inexact must fall back on the real advance and say no,
  // while Exact takes the row's word and says yes.
  t.row_presence = RowPresence::Inexact;
  EXPECT_FALSE(may_advance_on_terminal(t, g, 0));
  t.row_presence = RowPresence::Exact;
  if (!platform::parse_truthy_env_value("QUARVEL_ASSERT_ROW_PRESENCE_EXACT")) {
    EXPECT_TRUE(may_advance_on_terminal(t, g, 0));
    // The skip returns from the test, so the lines below run only with the variable set, when the
    // call that just answered true must stop instead.
    GTEST_SKIP() << "the self-check runs only under QUARVEL_ASSERT_ROW_PRESENCE_EXACT";
  }
  try {
    may_advance_on_terminal(t, g, 0);
    ADD_FAILURE() << "the self-check did not stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(),
              "RowPresenceExact mismatch for terminal 0: construction=LegacyRowBisim stacks=[([0], "
              "TerminalsDisallowed({}))]\n  left: true\n right: false");
  }
}

// tiny_table: states 0, 1 and 2 act on terminal 0; state 1 accepts.
TEST(AdvanceTest, MaskSeeds) {
  GLRTable t = tiny_table();
  Td listed = Td::from_pairs({{4, {0}}, {5, {3}}, {6, {END_OF_INPUT}}});
  // The tops are 1, 2 and 7; the empty stack adds none. State 7 has no row, yet it is still
  // reported among the top states.
  LeveledGss g = many({{0, 1}, {0, 2}, {1, 7}, {}});
  auto seed = collect_seed_paths(t, 4, g, listed);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->tokenizer_state, 4u);
  EXPECT_EQ(*seed->terminals, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(std::set<std::uint32_t>(seed->top_states->begin(), seed->top_states->end()),
            (std::set<std::uint32_t>{1, 2, 7}));
  EXPECT_FALSE(collect_seed_paths(t, 5, g, listed));  // no top acts on terminal 3
  EXPECT_FALSE(collect_seed_paths(t, 9, g, listed));  // nothing listed under 9
  EXPECT_TRUE(collect_seed_paths(t, 6, g, listed));   // state 1 accepts
  // State 2 alone has no action on end of input, so the seed that state 1 made possible is gone.
  EXPECT_FALSE(collect_seed_paths(t, 6, one({0, 2}), listed));
}

TEST(AdvanceChecksTest, MessagesAndLimits) {
  GLRTable t = tiny_table();
  LeveledGss g = one({0, 1});
  // State 1 replaces itself with 2, so the true result is [0 2]; [0 1 1] must be noticed.
  LeveledGss wrong = one({0, 1, 1});
  try {
    assert_advance_fast_path_equivalence(t, g, 0, wrong);
    FAIL();
  } catch (const InternalStop& stop) {
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(stop.message().rfind("parser fast-path advance mismatch for terminal 0: construction=LegacyRowBisim before=[(0 1 | {})]", 0), 0u)
        << stop.message();
  }
  LeveledGss two = many({{0, 1}, {0, 2}});
  try {
    assert_advance_distributivity(t, two, 0, wrong);
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message().rfind("parser advance is not distributive over GSS path union for terminal 0: ", 0), 0u);
  }
  // Advancing the two stacks together or one by one gives [0 2] and [0 1], so the correct result
  // passes silently.
  assert_advance_distributivity(t, two, 0, advance_gss(t, two, 0));
  std::vector<Values> lots;
  // The quotient and remainder by 64 make all 4097 stacks distinct, so merging equal stacks cannot
  // bring the count back under the limit.
  for (std::uint32_t k = 0; k < 4097; ++k) lots.push_back({0, k / 64, k % 64 + 100});
  try {
    canonical_stack_list(many(lots));
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "stack enumeration exceeded explicit limit");
  }
}

TEST(TruthySettingTest, ValueForms) {
  using Text = std::optional<std::string>;
  // Case and surrounding white space are ignored, but only listed words count: "2" and "enable"
  // are off. The lone 0xff byte is not valid UTF-8 and must simply read as off.
  for (const auto& [value, on] : std::vector<std::pair<Text, bool>>{
           {std::nullopt, false}, {"", false}, {" On ", true}, {"YES", true}, {"1", true}, {"true\n", true},
           {"2", false}, {"enable", false}, {std::string("\xff"), false}}) {
    EXPECT_EQ(platform::parse_truthy_value(value), on) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
