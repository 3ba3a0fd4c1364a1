// The split templates run through the run-time template-DFA advance: on
// every shallow stack of the hand-built tables, and along random commit
// sequences over the compiled tables with the advance validated against the
// table at every step.
#include "compiler/stages/templates/split_commit_template.hpp"

#include <gtest/gtest.h>

#include "automata/unweighted_u32/nfa_building.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "compiler/glr/table_test_support.hpp"
#include "compiler/stages/templates/compile_dfa.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "platform/errors.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "runtime/commit/template_advance/template_advance.hpp"
#include "runtime/constraint.hpp"
#include "template_oracle.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::U32Dfa;
using testing::Stack;
using testing::StackSet;

// Builds a straight-line template: state i moves to state i + 1 on labels[i], and the last state
// is final, as is state 0 when start_final is set. {5, push_label(5), push_label(9)} gives four
// states that match 5 on top of the stack, put 5 back and push 9.
U32Dfa chain_dfa(std::vector<automata::Label> labels, bool start_final = false) {
  U32Dfa d;
  d.states.resize(labels.size() + 1);
  for (std::size_t i = 0; i < labels.size(); ++i) d.states[i].transitions[labels[i]] = static_cast<std::uint32_t>(i + 1);
  d.states.back().is_final = true;
  // The or keeps state 0 final for an empty label list, where it is also the last state.
  d.states[0].is_final = d.states[0].is_final || start_final;
  return d;
}

TEST(SplitCommitTemplate, ShiftReadsInPlace) {
  // Popping 5 and pushing 5 straight back leaves the stack as it was, so the split keeps one read
  // of 5 in place of both steps, and only the push of 9 remains.
  SplitCommitTemplate s = split_commit_template(chain_dfa({5, push_label(5), push_label(9)}));
  ASSERT_EQ(s.pop_dfa.states.size(), 1u);
  EXPECT_FALSE(s.pop_dfa.states[0].is_final);
  EXPECT_TRUE(s.pop_dfa.states[0].transitions.empty());
  // Optional links indexed by state join the automata: pop_to_read leads from a pop state to a
  // read state, and read_to_push from a read target to a push state. The assertion must hold
  // before the link is dereferenced.
  ASSERT_TRUE(s.pop_to_read[0].has_value());
  const auto& source = s.read_dfa.states[*s.pop_to_read[0]];
  ASSERT_EQ(source.transitions.size(), 1u);
  EXPECT_EQ(source.transitions.begin()->first, 5u);
  std::uint32_t target = source.transitions.begin()->second;
  ASSERT_TRUE(s.read_to_push[target].has_value());
  const auto& push = s.push_dfa.states[*s.read_to_push[target]];
  ASSERT_EQ(push.transitions.size(), 1u);
  EXPECT_EQ(push.transitions.begin()->first, push_label(9));
  EXPECT_TRUE(s.push_dfa.states[push.transitions.begin()->second].is_final);
}

TEST(SplitCommitTemplate, PopsDefaultsAndFinalStarts) {
  // Pops 4, then whatever lies below it, then pushes 1. The final start also accepts the untouched
  // stack, which has to survive as a final pop state 0.
  SplitCommitTemplate s = split_commit_template(chain_dfa({4, DEFAULT_LABEL, push_label(1)}, true));
  EXPECT_TRUE(s.pop_dfa.states[0].is_final);
  std::uint32_t after_pop = s.pop_dfa.states[0].transitions.at(4);
  std::uint32_t after_default = s.pop_dfa.states[after_pop].transitions.at(DEFAULT_LABEL);
  ASSERT_TRUE(s.pop_to_push[after_default].has_value());
  EXPECT_TRUE(s.read_dfa.states.empty());

  // A pop whose next state is final, or pushes another state, stays a pop.
  U32Dfa final_between = chain_dfa({4, push_label(4)});
  // A final state here makes the stack without 4 a result as well; a read leaves 4 in place and
  // would lose that result.
  final_between.states[1].is_final = true;
  // In the second chain 4 does come back, but above 6, so the old entry cannot simply stay where
  // it was.
  for (const U32Dfa& d : {final_between, chain_dfa({4, push_label(6), push_label(4)})}) {
    SplitCommitTemplate p = split_commit_template(d);
    EXPECT_TRUE(p.pop_dfa.states[0].transitions.contains(4));
    EXPECT_FALSE(p.pop_to_read[0].has_value());
  }

  // Two reads into one template state share the read target and its push state.
  U32Dfa two;
  // Label 2 is popped and restored through state 1, label 3 through state 2, and both paths meet
  // in state 3. The read automaton therefore has two states: the source and one target standing
  // for old state 3.
  two.states.resize(4);
  two.states[0].transitions[2] = 1;
  two.states[0].transitions[3] = 2;
  two.states[1].transitions[push_label(2)] = 3;
  two.states[2].transitions[push_label(3)] = 3;
  two.states[3].is_final = true;
  SplitCommitTemplate shared = split_commit_template(two);
  const auto& reads = shared.read_dfa.states[*shared.pop_to_read[0]].transitions;
  EXPECT_EQ(reads.at(2), reads.at(3));
  EXPECT_EQ(shared.read_dfa.states.size(), 2u);
}

TEST(SplitCommitTemplate, PopAfterPushStops) {
  // The split runs pops and reads before pushes, so a chain that pushes 1 and then wants to match
  // 7 at state 1 has no place in it.
  U32Dfa bad = chain_dfa({push_label(1), 7});
  try {
    split_commit_template(bad);
    FAIL() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "commit template split saw pop/read label 7 after push at old state 1");
  }
}

// Commit templates are built only with this switch on, so it is set around the one call that needs
// them.
SplitCommitTemplateTable split_table(const glr::GLRTable& table) {
  automata::testing::ScopedEnv on("QUARVEL_ENABLE_COMMIT_TEMPLATE_DFAS", "1");
  return templates_task(table, table.num_terminals).commit_templates;
}

TEST(TemplatesTask, SwitchAndProfileLine) {
  // Terminal 0 has a shift, while terminals 1 and 2 have no action at all and so share one
  // signature class. That gives two classes for three terminals, yet still one template per
  // terminal.
  glr::GLRTable table = glr::testing::table_of(3, {glr::testing::sparse_row({{0, glr::testing::shift_to(1)}}),
                                                   glr::testing::sparse_row({})});
  automata::testing::ScopedEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  TemplatesTaskResult off = templates_task(table, 3);
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(off.commit_templates.empty());
  EXPECT_EQ(off.dfas.template_dfas.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the last check
  // includes the newline and so pins the end of the line.
  EXPECT_EQ(line.rfind("[quarvel/profile][templates] terminals=3 action_signature_classes=2 ", 0), 0u) << line;
  EXPECT_NE(line.find(" unique_characterizations=2 "), std::string::npos) << line;
  EXPECT_NE(line.find(" commit_template_dfas_enabled=false commit_template_dfas_built=0\n"), std::string::npos) << line;
  SplitCommitTemplateTable on = split_table(table);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_TRUE(on[0] && on[1] && on[2]);
}

TEST(SplitCommitTemplate, AdvanceOverSplitTemplatesEqualsTheTableOnShallowStacks) {
  using glr::testing::goto_row;
  using glr::testing::reduce_by;
  using glr::testing::shift_to;
  using glr::testing::sparse_row;
  glr::GLRTable table = glr::testing::table_of(
      2,
      {sparse_row({{0, shift_to(1)}, {1, reduce_by(0, 0)}}), sparse_row({{0, shift_to(2, true)}, {1, reduce_by(1, 2)}}),
       sparse_row({{0, {glr::Action::GuardedStackShifts{{{{{1, {0, 1}}}, 1, {3}}}}}}, {1, shift_to(3)}}),
       sparse_row({{0, reduce_by(1, 1)}})},
      {goto_row({{0, {3, false}}, {1, {2, false}}}), goto_row({{1, {2, true}}}), {}, goto_row({{0, {1, true}}})});
  // Has to follow the hand-written rows, which include guarded shifts, and precede the template
  // build and the oracle, which both read the table.
  glr::rebuild_guarded_stack_index(table);
  SplitCommitTemplateTable templates = split_table(table);
  std::size_t nonempty = 0;
  // Four states and depth 3 give 4 + 16 + 64 = 84 stacks per terminal, whether or not a parse
  // could reach them.
  for (std::uint32_t t = 0; t < 2; ++t)
    for (const Stack& s : testing::all_stacks(4, 3)) {
      StackSet want = testing::table_effects(table, s, t);
      // Two empty results also compare equal, so the count proves that enough cases really change
      // a stack.
      nonempty += !want.empty();
      EXPECT_EQ(testing::stacks_in(runtime::commit::template_dfa_advance(*templates[t], testing::gss_of({s}))), want)
          << "terminal " << t << " stack " << format_u32_list(s);
    }
  EXPECT_GT(nonempty, 20u);
}

TEST(SplitCommitTemplate, ValidatedCommitSequencesOverCompiledTables) {
  const std::vector<testing::TemplateGrammar> grammars = testing::template_grammars();
  const runtime::commit::AdvanceRoute validated{true, true};
  // The fixed seed, with a plain modulo below instead of a library distribution, makes the walks
  // repeat from run to run.
  std::mt19937 rng(5);
  for (const testing::TemplateGrammar& g : grammars) {
    runtime::Constraint record;
    record.table = testing::compiled_table(g.text, g.format);
    SplitCommitTemplateTable templates = split_table(record.table);
    record.commit_templates.assign(templates.begin(), templates.end());
    std::size_t steps = 0;
    for (int walk = 0; walk < 12; ++walk) {
      ds::gss::LeveledGss gss = ds::gss::initial_parser_gss();
      for (int step = 0; step < 24; ++step) {
        std::vector<std::pair<std::uint32_t, ds::gss::LeveledGss>> next;
        for (std::uint32_t t = 0; t < record.table.num_terminals; ++t) {
          // The comparison with the table happens inside this call through the validated route;
          // the loop itself only gathers the terminals that can advance.
          ds::gss::LeveledGss r = runtime::commit::advance_on_terminal(record, gss, t, validated);
          if (!ds::gss::gss_is_empty(r)) next.emplace_back(t, std::move(r));
        }
        // Counts the successful advances over the terminals tried, not just the one the walk then
        // follows.
        steps += next.size();
        if (next.empty()) break;
        gss = next[rng() % next.size()].second;
      }
    }
    EXPECT_GT(steps, 100u) << g.name;
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages
