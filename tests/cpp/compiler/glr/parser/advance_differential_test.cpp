// The GLR advance against the reference advance over explicit stacks, on
// random tables holding every action kind and on tables built from
// (ambiguous) grammars, under every stack-vector storage choice; the traced
// advance against the plain one on the same steps.
#include <gtest/gtest.h>

#include <random>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "compiler/glr/parser/traced_advance.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/stack_vecs/dispatch.hpp"
#include "compiler/glr/glr_test_support.hpp"
#include "support/fewer_cases.hpp"

namespace quarvel::compiler::glr {
namespace {

using ds::gss::ExplicitStack;
using ds::gss::gss_from_stacks;
using Td = ds::gss::TerminalsDisallowed;

// Random tables in which every reduction's goto targets lie above the
// reducing state, so chains of reductions under one terminal end.
GLRTable random_table(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals, std::uint32_t nonterminals) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  GLRTable t;
  // Random rows prove nothing: the presence tests must answer exactly.
  t.row_presence = RowPresence::Inexact;
  t.num_states = states;
  t.num_terminals = terminals;
  std::vector<std::uint32_t> lowest_goto(nonterminals);
  for (auto& lo : lowest_goto) lo = states / 3 + pick(states - states / 3);
  t.goto_rows.resize(states);
  for (std::uint32_t x = 0; x < states; ++x)
    for (std::uint32_t a = 0; a < nonterminals; ++a)
      if (pick(10) < 7) goto_row_insert(t.goto_rows[x], a, lowest_goto[a] + pick(states - lowest_goto[a]), pick(5) == 0);
  auto states_list = [&](std::uint32_t max) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = pick(max + 1); k > 0; --k) v.push_back(pick(states));
    return v;
  };
  auto reduce_pair = [&](std::uint32_t s) -> std::optional<ReducePair> {
    std::vector<std::uint32_t> ok;
    for (std::uint32_t a = 0; a < nonterminals; ++a)
      if (lowest_goto[a] > s) ok.push_back(a);
    if (ok.empty()) return std::nullopt;
    return ReducePair{ok[pick(ok.size())], pick(4)};
  };
  t.action_rows.resize(states);
  for (std::uint32_t s = 0; s < states; ++s) {
    ActionMap row;
    for (std::uint32_t term = 0; term <= terminals; ++term) {
      std::uint32_t key = term == terminals ? END_OF_INPUT : term;
      std::uint32_t kind = pick(100);
      std::optional<Action> action;
      if (kind < 20) {
      } else if (kind < 48) {
        action = Action{Action::Shift{pick(states), pick(6) == 0}};
      } else if (kind < 56) {
        Action::StackShifts e;
        for (std::uint32_t k = 1 + pick(3); k > 0; --k) e.shifts.push_back({pick(4), states_list(3)});
        action = Action{e};
      } else if (kind < 64) {
        Action::GuardedStackShifts e;
        for (std::uint32_t k = 1 + pick(3); k > 0; --k) {
          GuardedStackShift g;
          g.pop = pick(4);
          std::uint32_t depth = 0;
          for (std::uint32_t n = pick(3); n > 0 && depth <= g.pop; --n) {
            std::vector<std::uint32_t> st = states_list(4);
            std::sort(st.begin(), st.end());
            st.erase(std::unique(st.begin(), st.end()), st.end());
            if (!st.empty()) g.guards.push_back({depth, st});
            depth += pick(2);
          }
          g.pushes = states_list(3);
          e.shifts.push_back(std::move(g));
        }
        action = Action{e};
      } else if (kind < 84) {
        if (auto r = reduce_pair(s)) action = Action{Action::Reduce{r->nonterminal, r->pop}};
      } else if (kind < 96) {
        Action::Split split;
        if (pick(3)) split.shift = StateTarget{pick(states), pick(4) == 0};
        for (std::uint32_t k = 1 + pick(2); k > 0; --k)
          if (auto r = reduce_pair(s)) split.reduces.push_back(*r);
        std::sort(split.reduces.begin(), split.reduces.end());
        split.reduces.erase(std::unique(split.reduces.begin(), split.reduces.end()), split.reduces.end());
        split.accept = pick(4) == 0;
        if (split.shift && pick(3) == 0) t.forwarded_shifts.insert({s, key});
        action = Action{split};
      } else {
        action = Action{Action::Accept{}};
      }
      if (action) action_map_insert(row, key, std::move(*action));
    }
    t.action_rows[s] = ActionRow{ActionRow::Sparse{std::move(row)}};
  }
  rebuild_guarded_stack_index(t);
  return t;
}

LeveledGss random_start(std::mt19937& rng, std::uint32_t states) {
  std::vector<Td> maps = {Td::empty(), Td::from_pairs({{1, {2}}}), Td::from_pairs({{1, {2, 3}}, {4, {0}}})};
  std::vector<ExplicitStack> stacks;
  // A third of the starts are tops fanned out over one shared rest, the
  // shape the multi-top strategies look for.
  std::vector<std::uint32_t> shared_rest;
  if (rng() % 3 == 0)
    for (int n = 1 + rng() % 4; n > 0; --n) shared_rest.push_back(rng() % states);
  for (int k = 1 + rng() % 5; k > 0; --k) {
    ExplicitStack s;
    if (!shared_rest.empty()) {
      s.values = shared_rest;
      s.values.push_back(rng() % states);
      stacks.push_back(std::move(s));
      continue;
    }
    for (int n = 1 + rng() % 5; n > 0; --n) s.values.push_back(rng() % states);
    s.side_map = maps[rng() % (rng() % 2 ? 1 : maps.size())];
    stacks.push_back(std::move(s));
  }
  return gss_from_stacks(stacks);
}

std::uint64_t stack_count(const LeveledGss& g) {
  ds::gss::CountMemo roots, nodes;
  return ds::gss::count_node_paths<Td>(g, 1000, roots, nodes);
}

using Strategy = std::optional<LeveledGss> (*)(const GLRTable&, const LeveledGss&, std::uint32_t);
const std::pair<MultiTopStrategy, Strategy> kStrategies[] = {
    {MultiTopStrategy::LoneUnitReduce, advance_lone_unit_reduce},
    {MultiTopStrategy::UnitReduceFanIn, advance_unit_reduce_fan_in},
    {MultiTopStrategy::UnitReduceWaves, advance_unit_reduce_waves},
    {MultiTopStrategy::CommonRestShifts, advance_common_rest_shifts},
    {MultiTopStrategy::CommonRestUnitReduce, advance_common_rest_unit_reduce},
    {MultiTopStrategy::ShiftGroups, advance_shift_groups},
};

// How often each strategy answered when offered a step's whole input.
struct StrategyAnswers {
  int count[kMultiTopStrategyCount] = {};
};

// Every strategy that answers for the whole input must give the stacks of
// the plain wave loop (all strategies off).
void check_strategies_on(const GLRTable& table, const LeveledGss& g, std::uint32_t t, StrategyAnswers& answers) {
  std::optional<LeveledGss> plain;
  for (const auto& [which, strategy] : kStrategies) {
    auto r = strategy(table, g, t);
    if (!r) continue;
    ++answers.count[static_cast<std::uint32_t>(which)];
    if (!plain) {
      AdvanceStrategySwitch off(0);
      plain = advance_gss(table, g, t);
    }
    CanonicalStackList got = canonical_stack_list(*r), want = canonical_stack_list(*plain);
    EXPECT_TRUE(canonical_lists_equal(got, want))
        << "strategy " << static_cast<std::uint32_t>(which) << " on terminal " << t << ": "
        << canonical_list_text(got) << " vs " << canonical_list_text(want);
  }
}

// The presence tests against the advance: the exact single-terminal answer
// is whether the advance keeps a stack (the end of input aside, where
// accepting counts); the set answers are the single answers gathered; on
// tables whose cells prove an advance the plain answer is the exact one.
// How many stacks the single-stack walks settled for every column, so that
// a test can show its stacks reached that answer.
int linear_sets_settled = 0;

void check_presence_on(const GLRTable& table, const LeveledGss& g, std::uint32_t t, const LeveledGss& advanced,
                       bool proven_rows) {
  bool exact = may_advance_on_terminal_exact(table, g, t);
  if (t != END_OF_INPUT) EXPECT_EQ(exact, !ds::gss::gss_is_empty(advanced)) << "terminal " << t;
  EXPECT_EQ(may_advance_on_terminal(table, g, t), advance_needs_exact_check(table) ? exact : may_advance_on_terminal_plain(table, g, t));
  if (exact) EXPECT_TRUE(may_advance_on_terminal_plain(table, g, t));
  BitSet all = bitset_new_zeroed(table.num_terminals + 1), expected = all, odd = all;
  for (std::uint32_t c = 0; c <= table.num_terminals; ++c) {
    all.insert(c);
    if (c % 2) odd.insert(c);
    if (may_advance_on_terminal_exact(table, g, c == table.num_terminals ? END_OF_INPUT : c)) expected.insert(c);
  }
  EXPECT_EQ(glr_advance_terminal_set(table, g, all).words, expected.words);
  // One set kept across questions, as a commit keeps it: each answer is its
  // own question's, whatever the set held before.
  BitSet kept;
  for (const BitSet* set : {&all, &odd, &all}) {
    glr_advance_terminal_set_into(table, g, *set, kept);
    EXPECT_EQ(kept.words, bitset_and(expected, *set).words);
    EXPECT_EQ(kept.len, set->len);
  }
  // A set that covers the top's row is read by the row's cells rather than
  // by its columns: columns past the table's terminals, where no cell is
  // read, stay out of the answer whichever way the set is read.
  BitSet wide = bitset_new_zeroed(table.num_terminals + 3), wide_expected = wide;
  for (std::uint32_t c = 0; c < wide.len; ++c) {
    wide.insert(c);
    if (c <= table.num_terminals && expected.contains(c)) wide_expected.insert(c);
  }
  glr_advance_terminal_set_into(table, g, wide, kept);
  EXPECT_EQ(kept.words, wide_expected.words);
  EXPECT_EQ(kept.len, wide.len);
  // Where the single-stack walks settle every column, their columns are the
  // exact ones, and each set's question is whether it meets them.
  BitSet linear;
  const bool settled = linear_advance_terminal_set_into(table, g, all, linear);
  if (settled) {
    EXPECT_EQ(linear.words, expected.words);
    ++linear_sets_settled;
  }
  for (const BitSet* set : {&all, &odd}) {
    bool exact_set = may_advance_on_terminal_set_exact(table, g, *set);
    EXPECT_EQ(exact_set, expected.intersects(*set));
    if (settled) EXPECT_EQ(linear.intersects(*set), exact_set);
    EXPECT_EQ(may_advance_on_terminal_set(table, g, *set),
              advance_needs_exact_check(table) ? exact_set : may_advance_on_terminal_set_plain(table, g, *set));
    if (proven_rows) EXPECT_EQ(may_advance_on_terminal_set_plain(table, g, *set), exact_set);
    // A terminal the answer names is one of the set that the stack advances on.
    std::optional<std::uint32_t> named;
    EXPECT_EQ(may_advance_on_terminal_set_naming(table, g, *set, named), may_advance_on_terminal_set(table, g, *set));
    if (named) {
      EXPECT_TRUE(set->contains(*named)) << "terminal " << *named;
      EXPECT_TRUE(expected.contains(*named)) << "terminal " << *named;
    }
  }
  if (proven_rows) EXPECT_EQ(may_advance_on_terminal_plain(table, g, t), exact);
}

// The counters and flags of a trace, timings left out.
std::vector<std::uint64_t> trace_counters(const AdvanceTrace& t) {
  return {t.vstack_len,         t.n_reduces_above_floor, t.n_floor_crossings,      t.n_nondet_waves,
          t.n_nondet_branches,  t.top_states,            t.gss_depth,              t.det_exit_reason,
          t.det_exit_state,     t.n_det_action_lookups,  t.n_det_goto_lookups,     t.n_det_popn_ops,
          t.n_nondet_reduce_ops, t.n_nondet_merges,      t.n_nondet_isolates,      t.pure_shift,
          t.deterministic_entered, t.deterministic_finished, t.nondeterministic_entered};
}

// The traced advance, with and without step entries, gives the plain
// advance's stacks; its counters agree with each other and with the entries.
void check_traced_on(const GLRTable& table, const LeveledGss& g, std::uint32_t t, const LeveledGss& plain) {
  TracedAdvance detailed = advance_gss_traced(table, g, t, true);
  TracedAdvance bare = advance_gss_traced(table, g, t, false);
  CanonicalStackList want = canonical_stack_list(plain);
  for (const TracedAdvance* traced : {&detailed, &bare}) {
    CanonicalStackList got = canonical_stack_list(traced->stacks);
    EXPECT_TRUE(canonical_lists_equal(got, want))
        << "traced advance on terminal " << t << ": " << canonical_list_text(got) << " vs " << canonical_list_text(want);
  }
  const AdvanceTrace& trace = detailed.trace;
  EXPECT_FALSE(bare.trace.trace.has_value());
  EXPECT_EQ(trace_counters(bare.trace), trace_counters(trace));
  EXPECT_EQ(trace.top_states, ds::gss::gss_top_values<Td>(g).size());
  auto exit = static_cast<DetExitReason>(trace.det_exit_reason);
  EXPECT_EQ(trace.deterministic_finished, exit == DetExitReason::Finished);
  EXPECT_EQ(trace.deterministic_entered, exit != DetExitReason::NotRun && exit != DetExitReason::NoVirtualStack);
  if (trace.nondeterministic_entered) EXPECT_NE(exit, DetExitReason::NotRun);
  EXPECT_FALSE(trace.nondeterministic_entered && (trace.deterministic_finished || trace.pure_shift));
  const AdvanceTraceSteps& steps = *trace.trace;
  EXPECT_EQ(steps.nondet_waves.size(), trace.n_nondet_waves);
  std::uint32_t branches = 0;
  for (std::size_t k = 0; k < steps.nondet_waves.size(); ++k) {
    EXPECT_EQ(steps.nondet_waves[k].wave_index, k + 1);
    EXPECT_EQ(steps.nondet_waves[k].branches.size(), steps.nondet_waves[k].frontier_states.size());
    branches += steps.nondet_waves[k].branches.size();
  }
  EXPECT_EQ(branches, trace.n_nondet_branches);
  // The single-top dispatch adds at most one entry before the run's own.
  EXPECT_LE(trace.n_det_action_lookups, steps.det_steps.size());
  EXPECT_LE(steps.det_steps.size(), trace.n_det_action_lookups + 1u);
}

// Advances over the sequence and checks every step against both oracles;
// gives the number of steps that kept some stack.
// What a sequence checks besides the two advance oracles.
struct SequenceChecks {
  StrategyAnswers& answers;
  bool presence = false;     // the presence tests, too
  bool proven_rows = false;  // cells prove an advance: plain presence is exact
};

int check_sequence(const GLRTable& table, LeveledGss g, const std::vector<std::uint32_t>& terminals,
                   const SequenceChecks& checks) {
  int live = 0;
  for (std::uint32_t t : terminals) {
    if (ds::gss::gss_is_empty(g) || stack_count(g) > 300) break;
    check_strategies_on(table, g, t, checks.answers);
    LeveledGss result = advance_gss(table, g, t);
    run_advance_checks(3, table, g, t, result);
    check_traced_on(table, g, t, result);
    if (checks.presence) check_presence_on(table, g, t, result, checks.proven_rows);
    g = std::move(result);
    live += ds::gss::gss_is_empty(g) ? 0 : 1;
  }
  return live;
}

// A storage choice of the stack-value vectors and the set of multi-top
// strategies the driver may use.
struct AdvanceChoice {
  bool shared;
  bool eager;
  std::uint32_t strategies;
  const char* name;
};

class AdvanceDifferentialTest : public ::testing::TestWithParam<AdvanceChoice> {
 protected:
  ds::stack_vecs::StackVecSettingsOverride settings_{GetParam().shared, GetParam().eager};
  AdvanceStrategySwitch strategies_{GetParam().strategies};
  StrategyAnswers answers_;
  // The presence tests do not depend on the strategies: checked once per
  // storage choice.
  bool presence_ = GetParam().strategies == kAllMultiTopStrategies;

  // With every strategy enabled, each one must have answered somewhere, or
  // the comparison says nothing about it.
  void expect_strategies_exercised() {
    for (const auto& [which, strategy] : kStrategies)
      EXPECT_GT(answers_.count[static_cast<std::uint32_t>(which)], 0) << "strategy " << static_cast<std::uint32_t>(which);
  }
};

TEST_P(AdvanceDifferentialTest, RandomTablesAgreeWithTheReference) {
  std::mt19937 rng(1234);
  int live = 0;
  for (int round = 0; round < 1500; ++round) {
    std::uint32_t states = 6 + rng() % 10, terminals = 1 + rng() % 3;
    GLRTable table = random_table(rng, states, terminals, 1 + rng() % 3);
    std::vector<std::uint32_t> seq;
    for (int k = 0; k < 6; ++k) seq.push_back(rng() % 5 == 0 ? END_OF_INPUT : rng() % terminals);
    SCOPED_TRACE(round);
    live += check_sequence(table, random_start(rng, states), seq, {answers_, presence_});
  }
  EXPECT_GT(live, 3000);
  expect_strategies_exercised();  // the sequences exercise more than their first step
}

TEST_P(AdvanceDifferentialTest, GrammarTablesAgreeWithTheReference) {
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> grammars = {
      {1, {"S -> S S", "S -> a"}},
      {2, {"S -> E", "E -> E a E", "E -> b"}},
      {2, {"S -> A b", "S -> B b", "A -> a", "B -> a"}},
      {3, {"S -> a S b", "S -> a S", "S -> c"}},
      {2, {"S -> A S", "S ->", "A -> a", "A -> a b", "A -> b"}},
      {3, {"S -> L a R", "S -> R", "L -> b R", "L -> c", "R -> L"}},
      // After "a", the lookahead picks one of several reduction chains (or
      // the shift of e): the set questions must follow each chain apart.
      {6, {"S -> A b", "S -> B c", "S -> C d", "S -> a e", "S -> D f", "S -> S a", "A -> a", "B -> a", "C -> A",
           "D -> C"}},
      // Unit chains: legacy tables replace their reductions by stack shifts.
      {4, {"S -> E", "E -> T", "T -> F", "F -> P", "P -> a", "P -> b E c", "E -> E d T", "T -> T d F"}},
  };
  std::mt19937 rng(99);
  const int rounds = test_support::case_count(60, 15);
  int live = 0;
  const int settled_before = linear_sets_settled;
  for (const auto& [num_terminals, rules] : grammars) {
    auto analyzed = analyze_grammar(testing::make_grammar(num_terminals, rules));
    for (std::uint8_t mode : {0, 1, 2}) {
      GLRTable table = glr_table(analyzed, mode);
      for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint32_t> seq;
        for (int k = 0; k < 10; ++k) seq.push_back(rng() % num_terminals);
        seq.push_back(END_OF_INPUT);
        SCOPED_TRACE(testing::describe(seq));
        live += check_sequence(table, ds::gss::initial_parser_gss(), seq,
                               {answers_, presence_, !advance_needs_exact_check(table)});
      }
    }
  }
  EXPECT_GT(live, 3500 * rounds / 60);
  if (presence_) EXPECT_GT(linear_sets_settled, settled_before);
}

constexpr std::uint32_t only(MultiTopStrategy s) { return 1u << static_cast<std::uint32_t>(s); }

INSTANTIATE_TEST_SUITE_P(
    Choices, AdvanceDifferentialTest,
    ::testing::Values(AdvanceChoice{false, false, kAllMultiTopStrategies, "Owned"},
                      AdvanceChoice{true, false, kAllMultiTopStrategies, "Shared"},
                      AdvanceChoice{true, true, kAllMultiTopStrategies, "SharedEager"},
                      AdvanceChoice{false, false, 0, "OwnedPlainWaves"},
                      AdvanceChoice{true, false, 0, "SharedPlainWaves"},
                      AdvanceChoice{false, false, only(MultiTopStrategy::LoneUnitReduce), "OnlyLoneUnitReduce"},
                      AdvanceChoice{true, false, only(MultiTopStrategy::UnitReduceFanIn), "OnlyUnitReduceFanIn"},
                      AdvanceChoice{true, true, only(MultiTopStrategy::UnitReduceWaves), "OnlyUnitReduceWaves"},
                      AdvanceChoice{false, false, only(MultiTopStrategy::CommonRestShifts), "OnlyCommonRestShifts"},
                      AdvanceChoice{true, false, only(MultiTopStrategy::CommonRestUnitReduce), "OnlyCommonRestUnitReduce"},
                      AdvanceChoice{false, false, only(MultiTopStrategy::ShiftGroups), "OnlyShiftGroups"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel::compiler::glr
