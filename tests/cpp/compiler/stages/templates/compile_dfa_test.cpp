// Commit templates against the table: for every terminal and every stack in
// a bounded set, the stacks that the template's label sequences produce are
// exactly those the GLR advance over the terminal produces. Small
// hand-built tables take every stack up to depth 3; compiled grammars take
// the stacks the table reaches plus random stacks under each action state.
#include "compiler/stages/templates/compile_dfa.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "compiler/glr/table_test_support.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/templates/characterize.hpp"
#include "platform/errors.hpp"
#include "template_oracle.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::testing::ScopedEnv;
using glr::Action;
using glr::testing::goto_row;
using glr::testing::guarded;
using glr::testing::reduce_by;
using glr::testing::shift_to;
using glr::testing::sparse_row;
using glr::testing::table_of;
using testing::Stack;
using testing::StackSet;

constexpr std::uint32_t NT_N = 0, NT_M = 1;

Action stack_shifts(std::vector<glr::StackShift> shifts) { return {Action::StackShifts{std::move(shifts)}}; }
Action split(std::optional<glr::StateTarget> shift, std::vector<glr::ReducePair> reduces) {
  return {Action::Split{shift, std::move(reduces), false}};
}

// Runs both stages under test over all terminals: characterization first, then compilation of the
// characterizations into automata.
CommitTemplateDfas templates_of(const glr::GLRTable& table) {
  return compile_template_dfas(characterize_terminals(table, table.num_terminals).characterizations);
}

// Every (terminal, stack) pair: template effects equal table effects.
void expect_templates_match_table(const glr::GLRTable& table, const std::vector<Stack>& stacks, const char* name) {
  CommitTemplateDfas dfas = templates_of(table);
  ASSERT_EQ(dfas.template_dfas.size(), table.num_terminals) << name;
  // Counts the pairs with an effect; if every set were empty, the comparisons would hold without
  // testing anything.
  std::size_t nonempty = 0;
  for (std::uint32_t t = 0; t < table.num_terminals; ++t)
    for (const Stack& s : stacks) {
      StackSet want = testing::table_effects(table, s, t);
      nonempty += !want.empty();
      ASSERT_EQ(testing::template_effects(dfas.template_dfas.at(t), s), want)
          << name << ": terminal " << t << " on stack " << format_u32_list(s);
    }
  EXPECT_GT(nonempty, 0u) << name;
}

struct HandTable {
  const char* name;
  glr::GLRTable table;
};

std::vector<HandTable> hand_tables() {
  std::vector<HandTable> out;
  // On stack [0], terminal 0 gives [0, 1], while terminal 1 shifts with replace and gives [2].
  out.push_back({"shift with and without replace",
                 table_of(2, {sparse_row({{0, shift_to(1)}, {1, shift_to(2, true)}}), sparse_row({{0, shift_to(2)}}),
                              sparse_row({{1, shift_to(0, true)}})})});
  // On [0, 1] the reduction pops 1, the goto from 0 pushes 2, and the shift ends in [0, 2, 3]. On
  // [3, 1] the goto from 3 replaces the 3 it was taken from, so the result is [2, 3].
  out.push_back({"reduce of length 1, then a goto and a shift",
                 table_of(1, {sparse_row({}), sparse_row({{0, reduce_by(NT_N, 1)}}), sparse_row({{0, shift_to(3)}}),
                              sparse_row({})},
                          {goto_row({{NT_N, {2, false}}}), {}, {}, goto_row({{NT_N, {2, true}}})})});
  {
    glr::GLRTable forwarded = table_of(1, {sparse_row({}), sparse_row({{0, reduce_by(NT_N, 1)}}), sparse_row({{0, shift_to(3)}}),
                                          sparse_row({})},
                                       {goto_row({{NT_N, {2, false}}}), {}, {}, goto_row({{NT_N, {2, true}}})});
    forwarded.forwarded_shifts.insert({1, 0});
    // This row replaces the empty one for state 0. Its shift has the replace flag, but the pair
    // {0, 0} added next keeps the top, so [0] becomes [0, 2] instead of [2]. The pair {1, 0} above
    // sits on a plain reduction, which it leaves unchanged.
    forwarded.action_rows[0] = sparse_row({{0, split(glr::StateTarget{2, true}, {{NT_N, 1}})}});
    forwarded.forwarded_shifts.insert({0, 0});
    out.push_back({"reduce of length 1 with a forwarded shift", std::move(forwarded)});
  }
  // Nothing is popped: [0] becomes [0, 1] through the goto on the top itself, then [0, 1, 2] by
  // the shift.
  out.push_back({"reduce of length 0 through a goto",
                 table_of(1, {sparse_row({{0, reduce_by(NT_N, 0)}}), sparse_row({{0, shift_to(2)}}), sparse_row({})},
                          {goto_row({{NT_N, {1, false}}}), {}, goto_row({{NT_N, {1, true}}})})});
  // State 0's second guard asks for 1 at depth 0, where 0 itself stands, so it cannot apply. State
  // 1's guard also reads depth 2, the entry left on top once two are popped: [0, 2, 1] passes with
  // 2 at depth 1 and 0 at depth 2, and becomes [0, 4].
  out.push_back({"guard narrowing and rejection",
                 table_of(1, {sparse_row({{0, guarded({{{{1, {2, 3}}}, 2, {4}}, {{{0, {1}}}, 1, {3}}})}}),
                              sparse_row({{0, guarded({{{{1, {0, 2}}, {2, {0}}}, 2, {4}}})}}), sparse_row({}),
                              sparse_row({}), sparse_row({})})});
  // The guard reads the entry that becomes the top after the pop and does not remove it: [1, 0]
  // gives [1, 4], [3, 0] gives [3, 4], and [2, 0] gives nothing.
  out.push_back({"revealed guard fan-out",
                 table_of(1, {sparse_row({{0, guarded({{{{1, {1, 3}}}, 1, {4}}})}}), sparse_row({}), sparse_row({}),
                              sparse_row({}), sparse_row({})})});
  // One cell can give several stacks: [2, 2, 0] becomes [2, 3] by popping two, and [2, 2, 0, 1, 2]
  // by popping none. In state 1 the shift with replace turns [0, 1] into [3], while the reduction
  // to M leads through the goto of 0 to state 2, which has no action and ends that branch.
  out.push_back({"stack shifts and a split",
                 table_of(1, {sparse_row({{0, stack_shifts({{2, {3}}, {0, {1, 2}}})}}),
                              sparse_row({{0, split(glr::StateTarget{3, true}, {{NT_M, 1}, {NT_N, 2}})}}),
                              sparse_row({}), sparse_row({{0, reduce_by(NT_M, 0)}})},
                          {goto_row({{NT_N, {3, false}}, {NT_M, {2, true}}}), goto_row({{NT_M, {2, true}}}),
                           goto_row({{NT_N, {0, false}}}), {}})});
  // Shared push chains and DEFAULT_LABEL reduce chains: several states
  // push the same tail, several reductions pop past the known part.
  out.push_back({"shared chains",
                 table_of(1, {sparse_row({{0, stack_shifts({{1, {2, 4}}})}}), sparse_row({{0, stack_shifts({{1, {3, 4}}})}}),
                              sparse_row({{0, reduce_by(NT_N, 3)}}), sparse_row({{0, reduce_by(NT_N, 3)}}),
                              sparse_row({})},
                          {goto_row({{NT_N, {4, false}}}), goto_row({{NT_N, {4, true}}}), {}, {}, {}})});
  return out;
}

TEST(CommitTemplates, HandBuiltTablesAgreeWithTheAdvanceOnEveryShallowStack) {
  for (HandTable& h : hand_tables()) {
    // The rows were filled in by hand, so the guarded stack index is rebuilt before the table is
    // used.
    glr::rebuild_guarded_stack_index(h.table);
    expect_templates_match_table(h.table, testing::all_stacks(h.table.num_states, 3), h.name);
  }
}

std::vector<Stack> probe_stacks(const glr::GLRTable& table, unsigned seed) {
  std::vector<Stack> stacks = testing::reachable_stacks(table, 150, 8);
  std::mt19937 rng(seed);
  const TerminalActionIndex index = build_terminal_action_index(table, table.num_terminals);
  // Adds up to three stacks per terminal, each with zero to three arbitrary entries under a state
  // that acts on the terminal, including stacks the table may never reach. A terminal without
  // action states is skipped by the loop bound, which also keeps the modulo below from dividing by
  // zero.
  for (const auto& states : index.action_states)
    for (std::size_t k = 0; k < std::min<std::size_t>(states.size(), 3); ++k) {
      Stack s;
      std::size_t depth = rng() % 4;
      for (std::size_t d = 0; d < depth; ++d) s.push_back(rng() % table.num_states);
      s.push_back(states[rng() % states.size()]);
      stacks.push_back(std::move(s));
    }
  return stacks;
}

using testing::template_grammars;
using testing::TemplateGrammar;

TEST(CommitTemplates, CompiledTablesAgreeWithTheAdvance) {
  unsigned seed = 1;
  for (const TemplateGrammar& g : template_grammars()) {
    // Each table gets its own seed from a fixed start, so the random stacks differ between tables
    // but repeat from run to run.
    for (glr::TableConstruction construction : {glr::TableConstruction::LegacyRowBisim, glr::TableConstruction::Lalr}) {
      glr::GLRTable table = testing::compiled_table(g.text, g.format, construction);
      expect_templates_match_table(table, probe_stacks(table, seed++), g.name);
    }
  }
}

TEST(CommitTemplates, SwitchesAndThreadCountsGiveTheSameTemplates) {
  glr::GLRTable table = testing::compiled_table(template_grammars()[0].text, template_grammars()[0].format);
  const CommitTemplateDfas plain = templates_of(table);
  // Each variant sets exactly two variables; where one switch is enough, QUARVEL_UNUSED_X fills
  // the second slot.
  const std::pair<const char*, const char*> variants[][2] = {
      {{"QUARVEL_DISABLE_CHARACTERIZATION_QUOTIENT", "1"}, {"QUARVEL_UNUSED_X", ""}},
      {{"QUARVEL_VALIDATE_CHARACTERIZATION_QUOTIENT", "1"}, {"QUARVEL_VALIDATE_SPARSE_ACTION_SIGNATURES", "1"}},
      {{"QUARVEL_VALIDATE_TEMPLATE_QUOTIENT", "1"}, {"QUARVEL_UNUSED_X", ""}},
  };
  for (const auto& v : variants) {
    ScopedEnv a(v[0].first, v[0].second);
    ScopedEnv b(v[1].first, v[1].second);
    EXPECT_EQ(templates_of(table).template_dfas, plain.template_dfas) << v[0].first;
  }
  {
    // Without minimization the automata may have other states than the plain ones, so they are
    // compared by accepted language: no witness means no word tells them apart.
    ScopedEnv skip("QUARVEL_SKIP_TEMPLATE_MINIMIZE", "1");
    ScopedEnv validate("QUARVEL_VALIDATE_TEMPLATE_QUOTIENT", "1");
    CommitTemplateDfas unminimized = templates_of(table);
    EXPECT_TRUE(unminimized.template_minimize_skipped);
    EXPECT_EQ(unminimized.minimize_ms, 0.0);
    for (const auto& [t, dfa] : plain.template_dfas)
      EXPECT_FALSE(dfa_equivalence_witness(unminimized.template_dfas.at(t), dfa).has_value()) << t;
  }
  // The templates must be identical, state numbers included, whether one thread or eight build
  // them.
  for (unsigned threads : {1u, 8u}) {
    pipeline::WorkerPool pool("", threads);
    CommitTemplateDfas got = pool.run([&] { return templates_of(table); });
    EXPECT_EQ(got.template_dfas, plain.template_dfas) << threads;
    EXPECT_EQ(got.template_nwas.size(), plain.template_nwas.size());
  }
}

TEST(CommitTemplates, BuildSharesChainsAndQuotientsCharacterizations) {
  // Pushes [4, 2] and [5, 2] share the state that pushes 2; two reductions
  // popping three entries share both DEFAULT_LABEL states.
  TerminalCharacterization c;
  c.escapes = {{{state_matcher(0)}, {4, 2}}, {{state_matcher(1)}, {5, 2}}, {{state_matcher(3)}, {5, 2}}};
  c.reduces = {{{state_matcher(6), any_matcher(), any_matcher()}, NT_N},
               {{state_matcher(7), any_matcher(), any_matcher()}, NT_N}};
  c.all_nts = {NT_N};
  TemplateBuild b = build_commit_template_dfa(c, false);
  // start, N, end; push 2, push 4, push 5; two DEFAULT_LABEL states
  EXPECT_EQ(b.nfa_states, 8u);
  EXPECT_EQ(testing::template_effects(b.dfa, {9, 0}), (StackSet{{9, 4, 2}}));
  EXPECT_EQ(b.skeleton.states.size(), b.dfa.states.size());

  std::map<std::uint32_t, TerminalCharacterization> three{{0, c}, {1, c}, {2, c}, {5, {}}};
  // Four terminals have two distinct characterizations, so two are compiled and 4 - 2 = 2 are
  // quotient hits; c is used by three terminals, which gives the multiplicity.
  CommitTemplateDfas d = compile_template_dfas(three);
  EXPECT_EQ(d.unique_characterizations, 2u);
  EXPECT_EQ(d.compiled_characterizations, 2u);
  EXPECT_EQ(d.template_quotient_hits, 2u);
  EXPECT_EQ(d.max_characterization_multiplicity, 3u);
  EXPECT_EQ(d.terminal_count, 4u);
  // State totals count every terminal, not every compiled template: 3 * 8 for c plus 2 for the
  // empty characterization makes 26, and 26 / 4 is the average of 6.50 checked below.
  EXPECT_EQ(d.sum_nfa_states, 3 * b.nfa_states + 2);
  EXPECT_EQ(d.template_dfas.at(1), b.dfa);
  EXPECT_TRUE(testing::template_effects(d.template_dfas.at(5), {0}).empty());
  EXPECT_NE(template_statistics(d).find(" avg_nfa_states=6.50 "), std::string::npos) << template_statistics(d);

  // With no terminals the averages must print as 0.00 instead of dividing by a count of zero.
  CommitTemplateDfas empty = compile_template_dfas({});
  EXPECT_TRUE(empty.template_dfas.empty());
  EXPECT_EQ(empty.terminal_count, 0u);
  EXPECT_NE(template_statistics(empty).find(" avg_dfa_states=0.00 "), std::string::npos) << template_statistics(empty);
}

TEST(CommitTemplates, EquivalenceWitness) {
  automata::U32Dfa a, b;
  a.states.resize(2);
  b.states.resize(2);
  // The edits to a and b build on each other from here on, so the order of the checks matters.
  a.states[0].transitions[push_label(3)] = 1;
  b.states[0].transitions[push_label(3)] = 1;
  a.states[1].is_final = true;
  b.states[1].is_final = true;
  EXPECT_FALSE(dfa_equivalence_witness(a, b).has_value());
  b.states[0].is_final = true;
  // Only b accepts at its start state, so the empty word already tells the two apart.
  EXPECT_EQ(format_label_path(*dfa_equivalence_witness(a, b)), "[]");
  b.states[0].is_final = false;
  b.states[1].is_final = false;
  // Now a alone accepts the word push_label(3). The path prints labels as signed 32-bit numbers,
  // so 0x80000003 appears as -2147483645.
  EXPECT_EQ(format_label_path(*dfa_equivalence_witness(a, b)), "[-2147483645]");
  a.states[0].transitions[DEFAULT_LABEL] = 1;
  b.states[1].is_final = true;
  EXPECT_EQ(format_label_path(*dfa_equivalence_witness(a, b)), "[2147483646]");
}

}  // namespace
}  // namespace quarvel::compiler::stages
