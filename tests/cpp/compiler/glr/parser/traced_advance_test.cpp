// The traced advance on a small hand table: per case the result stacks, the
// counters and flags, and the step entries of the deterministic run and of
// the waves. (That its stacks always equal the plain advance's is checked on
// the random and grammar tables of the differential test.)
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/traced_advance.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "support/gss_values.hpp"

namespace quarvel::compiler::glr {
namespace {

using Td = ds::gss::TerminalsDisallowed;
using Values = std::vector<std::uint32_t>;

// Index 1 is past the end of nonterminal_names, so its reduces are printed as "#1" instead of by
// name.
constexpr std::uint32_t NAMED_A = 0, UNNAMED_B = 1;  // only NAMED_A has a name

// One terminal (0). Each case below uses its own few states.
GLRTable trace_table() {
  GLRTable t;
  // States run from 0 to 24. Those given no action below keep an empty row; the "no action" case
  // relies on that for state 16.
  t.num_states = 25;
  t.num_terminals = 1;
  t.nonterminal_names = {"A"};
  t.action_rows.resize(t.num_states);
  t.goto_rows.resize(t.num_states);
  // Each call builds a fresh row and overwrites the state's old one, so a state can have only one
  // action here. A state that needs several at once uses a Split.
  auto action = [&](std::uint32_t state, Action a) {
    ActionMap row;
    action_map_insert(row, 0, std::move(a));
    t.action_rows[state] = ActionRow{ActionRow::Sparse{std::move(row)}};
  };
  // A goto is looked up in the state exposed after the pop, not in the state that reduces.
  auto go = [&](std::uint32_t state, std::uint32_t lhs, std::uint32_t target, bool replace = false) {
    goto_row_insert(t.goto_rows[state], lhs, target, replace);
  };
  action(12, Action{Action::Shift{13, true}});
  // Two reduces inside the run, then a shift.
  action(7, Action{Action::Reduce{NAMED_A, 1}});
  // From [0 5 7], state 7 pops itself and exposes 5, giving [0 5 8]. State 8 then pops two and
  // exposes 0, giving [0 9], and state 9 shifts to [0 9 11].
  go(5, NAMED_A, 8);
  action(8, Action{Action::Reduce{UNNAMED_B, 2}});
  go(0, UNNAMED_B, 9);
  action(9, Action{Action::Shift{11, false}});
  // Two tops: a shift and a unit reduce.
  action(1, Action{Action::Shift{3, false}});
  action(2, Action{Action::Reduce{NAMED_A, 1}});
  // Shared by states 2 and 14: [0 2] reduces to [0 4], and state 4 then shifts, which gives [0 4
  // 5].
  go(0, NAMED_A, 4);
  action(4, Action{Action::Shift{5, false}});
  // One action with all three parts: [0 14] shifts to [0 14 3], reduces to [0 4] and accepts. The
  // accept adds no stack to the result.
  action(14, Action{Action::Split{StateTarget{3, false}, {{NAMED_A, 1}}, true}});
  action(15, Action{Action::Accept{}});
  // Floor crossings: the same goto from both exposed states, then two.
  action(17, Action{Action::Reduce{NAMED_A, 1}});
  // The stacks [0 1 17] and [0 2 17] share only their top, so popping it reaches below the common
  // run and exposes 1 and 2. Both go to 18, which leaves a single top again and lets the
  // deterministic run carry on to the shift.
  go(1, NAMED_A, 18);
  go(2, NAMED_A, 18);
  action(18, Action{Action::Shift{19, false}});
  action(20, Action{Action::Reduce{UNNAMED_B, 1}});
  // Here the exposed states part: 1 goes to 21 and 2 goes to 22. With two tops the deterministic
  // run cannot continue, but both tops only shift, so no wave is needed: the results are [0 1 21
  // 23] and [0 2 22 24].
  go(1, UNNAMED_B, 21);
  go(2, UNNAMED_B, 22);
  action(21, Action{Action::Shift{23, false}});
  action(22, Action{Action::Shift{24, false}});
  rebuild_guarded_stack_index(t);
  return t;
}

LeveledGss stacks_of(const std::vector<Values>& stacks) {
  std::vector<ds::gss::ExplicitStack> in;
  for (const auto& s : stacks) in.push_back({s, Td::empty()});
  return ds::gss::gss_from_stacks(in);
}

using test_support::values_of;

// "7 reduce | A/1 from 5 to 5>8": state, kind, shift (">target", "r" for
// replace), then per reduce its lhs (name, or #id), pop, exposed states and
// gotos.
std::string entry_text(const AdvanceTraceEntry& e) {
  std::string out = std::to_string(e.source_state) + " " + std::string(e.action_kind);
  // value() throws if a target comes without its replace flag, so an entry must set both or
  // neither.
  if (e.shift_target) out += " >" + std::to_string(*e.shift_target) + (e.shift_replace.value() ? "r" : "");
  for (const ReduceTrace& r : e.reduces) {
    out += " | " + r.lhs_name.value_or("#" + std::to_string(r.lhs_nt)) + "/" + std::to_string(r.pop_len) + " from";
    // Sources are listed even when they have no goto, so a line such as "from 5 to" shows a reduce
    // that exposed a state and then died there.
    for (std::uint32_t s : r.goto_sources) out += " " + std::to_string(s);
    out += " to";
    for (const GotoTargetTrace& g : r.goto_targets)
      out += " " + std::to_string(g.source_state) + ">" + std::to_string(g.target_state) + (g.replace ? "r" : "");
  }
  return out;
}

// The counters and flags that are not zero or false, as "name=value" and
// "name", in field order.
std::string counters_text(const AdvanceTrace& t) {
  std::string out;
  // Zero values are left out, so a counter missing from an expected string is a claim that it is
  // zero. A field that is not added below is not compared at all.
  auto add = [&](const char* name, std::uint32_t v) {
    if (v) out += std::string(out.empty() ? "" : " ") + name + "=" + std::to_string(v);
  };
  auto flag = [&](const char* name, bool v) {
    if (v) out += std::string(out.empty() ? "" : " ") + name;
  };
  add("vstack_len", t.vstack_len);
  add("n_reduces_above_floor", t.n_reduces_above_floor);
  add("n_floor_crossings", t.n_floor_crossings);
  add("n_nondet_waves", t.n_nondet_waves);
  add("n_nondet_branches", t.n_nondet_branches);
  add("top_states", t.top_states);
  add("gss_depth", t.gss_depth);
  add("det_exit_reason", t.det_exit_reason);
  add("det_exit_state", t.det_exit_state);
  add("n_det_action_lookups", t.n_det_action_lookups);
  add("n_det_goto_lookups", t.n_det_goto_lookups);
  add("n_det_popn_ops", t.n_det_popn_ops);
  add("n_nondet_reduce_ops", t.n_nondet_reduce_ops);
  add("n_nondet_merges", t.n_nondet_merges);
  add("n_nondet_isolates", t.n_nondet_isolates);
  flag("pure_shift", t.pure_shift);
  flag("deterministic_entered", t.deterministic_entered);
  flag("deterministic_finished", t.deterministic_finished);
  flag("nondeterministic_entered", t.nondeterministic_entered);
  return out;
}

// Order and repeats are kept, since the cases compare the steps as a sequence.
std::vector<std::string> det_step_texts(const AdvanceTraceSteps& steps) {
  std::vector<std::string> out;
  for (const auto& e : steps.det_steps) out.push_back(entry_text(e));
  return out;
}

// "wave 1 [1 2]: 1 shift >3; 2 reduce | ...".
std::vector<std::string> wave_texts(const AdvanceTraceSteps& steps) {
  std::vector<std::string> out;
  for (const WaveTrace& w : steps.nondet_waves) {
    std::string text = "wave " + std::to_string(w.wave_index) + " [";
    for (std::size_t k = 0; k < w.frontier_states.size(); ++k)
      text += (k ? " " : "") + std::to_string(w.frontier_states[k]);
    text += "]:";
    // The first branch follows the colon after a blank, later ones after a semicolon. A wave
    // without branches would end at the colon.
    for (std::size_t k = 0; k < w.branches.size(); ++k) text += (k ? "; " : " ") + entry_text(w.branches[k]);
    out.push_back(text);
  }
  return out;
}

// One row of the table test. The result is a set, so the order of stacks does not matter, while
// det_steps and waves must match entry by entry.
struct TraceCase {
  const char* name;
  std::vector<Values> start;
  // Passed to AdvanceStrategySwitch; 0 gives the plain waves, kAllMultiTopStrategies the
  // specialised ones.
  std::uint32_t strategies;
  std::set<Values> result;
  std::string counters;
  std::vector<std::string> det_steps;
  std::vector<std::string> waves;
};

TEST(TracedAdvanceTest, HandTableTraces) {
  const GLRTable table = trace_table();
  // A reduce that opens the deterministic run is listed twice but looked up once: [0 5 7] has four
  // steps and n_det_action_lookups=3. A split, an accept or a missing action ends that run
  // unfinished, and the same top state shows up again in wave 1. The two "shift and reduce tops"
  // cases differ only in their strategies: stacks and waves agree, but the plain one counts two
  // isolates and the other none.
  const TraceCase cases[] = {
      {"single-top replacing shift", {{0, 12}}, kAllMultiTopStrategies, {{0, 13}},
       "vstack_len=2 top_states=1 gss_depth=2 pure_shift", {"12 shift >13r"}, {}},
      {"two reduces inside the run, then a shift", {{0, 5, 7}}, kAllMultiTopStrategies, {{0, 9, 11}},
       "vstack_len=3 n_reduces_above_floor=2 top_states=1 gss_depth=3 det_exit_reason=1 n_det_action_lookups=3 "
       "n_det_goto_lookups=2 deterministic_entered deterministic_finished",
       {"7 reduce | A/1 from 5 to 5>8", "7 reduce | A/1 from 5 to 5>8", "8 reduce | #1/2 from 0 to 0>9",
        "9 shift >11"},
       {}},
      {"shift and reduce tops, plain waves", {{0, 1}, {0, 2}}, 0, {{0, 1, 3}, {0, 4, 5}},
       "n_nondet_waves=1 n_nondet_branches=2 top_states=2 gss_depth=2 det_exit_reason=6 n_nondet_reduce_ops=1 "
       "n_nondet_merges=2 n_nondet_isolates=2 nondeterministic_entered",
       {},
       {"wave 1 [1 2]: 1 shift >3; 2 reduce | A/1 from 0 to 0>4"}},
      {"shift and reduce tops, unit-reduce waves", {{0, 1}, {0, 2}}, kAllMultiTopStrategies, {{0, 1, 3}, {0, 4, 5}},
       "n_nondet_waves=1 n_nondet_branches=2 top_states=2 gss_depth=2 det_exit_reason=6 n_nondet_reduce_ops=1 "
       "n_nondet_merges=2 nondeterministic_entered",
       {},
       {"wave 1 [1 2]: 1 shift >3; 2 reduce | A/1 from 0 to 0>4"}},
      {"split with accept and a shift", {{0, 14}}, kAllMultiTopStrategies, {{0, 14, 3}, {0, 4, 5}},
       "vstack_len=2 n_nondet_waves=1 n_nondet_branches=1 top_states=1 gss_depth=2 det_exit_reason=2 "
       "det_exit_state=14 n_det_action_lookups=1 n_nondet_reduce_ops=1 n_nondet_merges=2 n_nondet_isolates=1 "
       "deterministic_entered nondeterministic_entered",
       {"14 split-accept >3 | A/1 from 0 to 0>4"},
       {"wave 1 [14]: 14 split-accept >3 | A/1 from 0 to 0>4"}},
      {"accept", {{0, 15}}, kAllMultiTopStrategies, {},
       "vstack_len=2 n_nondet_waves=1 n_nondet_branches=1 top_states=1 gss_depth=2 det_exit_reason=3 "
       "det_exit_state=15 n_det_action_lookups=1 n_nondet_isolates=1 deterministic_entered nondeterministic_entered",
       {"15 accept"},
       {"wave 1 [15]: 15 accept"}},
      {"no action", {{0, 16}}, kAllMultiTopStrategies, {},
       "vstack_len=2 n_nondet_waves=1 n_nondet_branches=1 top_states=1 gss_depth=2 det_exit_reason=4 "
       "det_exit_state=16 n_det_action_lookups=1 deterministic_entered nondeterministic_entered",
       {"16 none"},
       {"wave 1 [16]: 16 none"}},
      {"floor crossing back onto one run", {{0, 1, 17}, {0, 2, 17}}, kAllMultiTopStrategies,
       {{0, 1, 18, 19}, {0, 2, 18, 19}},
       "vstack_len=1 n_floor_crossings=1 top_states=1 gss_depth=3 det_exit_reason=1 n_det_action_lookups=2 "
       "n_det_goto_lookups=2 n_det_popn_ops=1 deterministic_entered deterministic_finished",
       {"17 reduce | A/1 from 1 2 to 1>18 2>18", "17 reduce | A/1 from 1 2 to 1>18 2>18", "18 shift >19"},
       {}},
      {"floor crossing onto two tops, then the shift fast path", {{0, 1, 20}, {0, 2, 20}}, kAllMultiTopStrategies,
       {{0, 1, 21, 23}, {0, 2, 22, 24}},
       "vstack_len=1 n_floor_crossings=1 top_states=1 gss_depth=3 det_exit_reason=7 n_det_action_lookups=1 "
       "n_det_goto_lookups=2 n_det_popn_ops=1 pure_shift deterministic_entered",
       {"20 reduce | #1/1 from 1 2 to 1>21 2>22", "20 reduce | #1/1 from 1 2 to 1>21 2>22"},
       {}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A named local, so it lives to the end of the iteration and covers the traced advances as
    // well as the plain one.
    AdvanceStrategySwitch strategies(c.strategies);
    LeveledGss start = stacks_of(c.start);
    // start is not moved, because two more advances below begin from the same stacks.
    TracedAdvance traced = advance_gss_traced(table, start, 0, true);
    EXPECT_EQ(values_of(traced.stacks), c.result);
    // The plain advance must reach the same stacks under the same strategies, so tracing cannot
    // change the parse.
    EXPECT_EQ(values_of(advance_gss(table, start, 0)), c.result);
    EXPECT_EQ(counters_text(traced.trace), c.counters);
    // Fatal on purpose: the next lines dereference this optional.
    ASSERT_TRUE(traced.trace.trace.has_value());
    EXPECT_EQ(det_step_texts(*traced.trace.trace), c.det_steps);
    EXPECT_EQ(wave_texts(*traced.trace.trace), c.waves);
    // Holds for all cases, including the two that cross the floor within the deterministic run.
    EXPECT_EQ(traced.trace.nondet_det_floor_cross_ns, 0u);

    // Without detail: no step entries, every other field as with them.
    TracedAdvance plain = advance_gss_traced(table, start, 0, false);
    EXPECT_FALSE(plain.trace.trace.has_value());
    EXPECT_EQ(counters_text(plain.trace), c.counters);
    EXPECT_EQ(values_of(plain.stacks), c.result);
  }
}

TEST(TracedAdvanceTest, EntriesOfEveryActionKind) {
  const GLRTable table = trace_table();
  const LeveledGss stack = stacks_of({{0, 5, 7}});
  // The actions are handed in directly instead of being read from row 7, so one stack serves them
  // all. Only the gotos come from the table: 5 has one for A and none for #1, while 0 has one for
  // #1. In the split, both reduces start from [0 5 7]: A/1 exposes 5 and #1/2 exposes 0.
  const std::pair<std::optional<Action>, const char*> cases[] = {
      {std::nullopt, "7 none"},
      {Action{Action::Shift{3, false}}, "7 shift >3"},
      {Action{Action::StackShifts{{{1, {3}}}}}, "7 stack-shifts"},
      {Action{Action::GuardedStackShifts{{{{{0, {7}}}, 1, {3}}}}}, "7 guarded-stack-shifts"},
      {Action{Action::Reduce{NAMED_A, 1}}, "7 reduce | A/1 from 5 to 5>8"},
      {Action{Action::Reduce{UNNAMED_B, 1}}, "7 reduce | #1/1 from 5 to"},  // no goto
      {Action{Action::Reduce{NAMED_A, 3}}, "7 reduce | A/3 from to"},      // exposes only the empty stack
      {Action{Action::Split{std::nullopt, {{NAMED_A, 1}, {UNNAMED_B, 2}}, false}}, "7 split | A/1 from 5 to 5>8 | #1/2 from 0 to 0>9"},
      {Action{Action::Split{StateTarget{3, true}, {}, true}}, "7 split-accept >3r"},
      {Action{Action::Accept{}}, "7 accept"},
  };
  // A case without an action passes a null pointer, which is how a missing table entry reaches the
  // tracer.
  for (const auto& [action, expected] : cases)
    EXPECT_EQ(entry_text(trace_action_entry(table, 7, stack, action ? &*action : nullptr)), expected);
  // Exposed states come out ascending and once, their gotos sorted.
  ReduceTrace fan = trace_reduce_detail(table, stacks_of({{0, 2, 9, 17}, {0, 1, 17}, {0, 2, 17}}), NAMED_A, 1);
  // Popping 17 exposes 9, 1 and 2, given here out of order. State 9 has no goto on A, so it counts
  // as a source but adds no target, hence three sources and two targets.
  EXPECT_EQ(fan.goto_sources, (Values{1, 2, 9}));
  // Must be fatal, as the two elements are indexed right after.
  ASSERT_EQ(fan.goto_targets.size(), 2u);
  EXPECT_EQ(fan.goto_targets[0].source_state, 1u);
  EXPECT_EQ(fan.goto_targets[1].source_state, 2u);
}

TEST(TracedAdvanceTest, BorrowsItsInputAndRunsTheChecks) {
  const GLRTable table = trace_table();
  LeveledGss start = stacks_of({{0, 5, 7}});
  // Taken before the call, so that a change made to shared nodes in place would show up in the
  // comparison.
  const std::set<Values> before = values_of(start);
  TracedAdvance traced = advance_gss_checked_traced(table, start, 0);
  EXPECT_EQ(values_of(start), before);  // the caller's stacks are untouched
  EXPECT_EQ(values_of(traced.stacks), (std::set<Values>{{0, 9, 11}}));
  // This entry point has no detail argument; the global setting decides, and the test holds
  // whichever way it is set.
  EXPECT_EQ(traced.trace.trace.has_value(), advance_trace_enabled());
  // Times vary from run to run, so only their relation is checked: the whole cannot be shorter
  // than its deterministic part.
  EXPECT_GE(traced.trace.total_ns, traced.trace.det_ns);
  // The dead parse: nothing to trace but the cascade's way through it.
  TracedAdvance dead = advance_gss_traced(table, ds::gss::empty_gss<Td>(), 0, true);
  EXPECT_TRUE(ds::gss::gss_is_empty(dead.stacks));
  EXPECT_EQ(dead.trace.top_states, 0u);
  // Detail was requested, so the optional is filled even with no stacks to advance; only the list
  // of steps is empty.
  EXPECT_TRUE(dead.trace.trace->det_steps.empty());
}

}  // namespace
}  // namespace quarvel::compiler::glr
