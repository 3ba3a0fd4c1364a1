/*
 * Covers two ways of building automata: adding a path of label steps between two NFA states, and
 * determinizing a DFA again so that its default moves take effect beside explicit ones. Paths are
 * compared with NFAs built edge by edge, which fixes the ids of the states added in between. The
 * second part checks the numbering of one small automaton, then compares its language with a
 * direct set simulation of the default rule. Missing source states and cyclic input must stop with
 * an internal error.
 */
#include "automata/unweighted_u32/nfa_building.hpp"

#include <gtest/gtest.h>

#include "automata/language_oracle.hpp"
#include "automata/unweighted_u32/determinize.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

using testing::describe;

// The high bit is set, and the default rule simulated below leaves such labels out.
constexpr Label PUSH_LABEL = 0x80000001u;

// The start is 0 and the added state is 1, so states appended by a path begin at id 2.
U32Nfa two_states() {
  U32Nfa nfa = nfa_with_start_state();
  nfa_add_state(nfa);
  return nfa;
}

TEST(NfaBuildingTest, LabelPaths) {
  U32Nfa none = two_states();
  // With no steps there is no label to carry the link, so the path becomes an epsilon move from 0
  // to 1.
  nfa_add_label_path(none, 0, {}, 1);
  EXPECT_EQ(none.states.size(), 2u);
  EXPECT_EQ(none.states[0].epsilon, std::vector<StateId>{1});
  EXPECT_TRUE(none.states[0].transitions.empty());

  U32Nfa one = two_states();
  nfa_add_label_path(one, 0, {ExactLabelStep{3}}, 1);
  EXPECT_EQ(one.states.size(), 2u);
  EXPECT_EQ(one.states[0].transitions.at(3), std::vector<StateId>{1});

  U32Nfa chain = two_states();
  // Three steps need two states in between: the default step leads 0 to 2, the set leads 2 to 3 on
  // both 4 and 9, and the exact step leads 3 to 1.
  nfa_add_label_path(chain, 0, {DefaultLabelStep{}, LabelSetStep{{4, 9}}, ExactLabelStep{2}}, 1);
  U32Nfa expected = two_states();
  nfa_add_state(expected);
  nfa_add_state(expected);
  nfa_add_transition(expected, 0, DEFAULT_LABEL, 2);
  nfa_add_transition(expected, 2, 4, 3);
  nfa_add_transition(expected, 2, 9, 3);
  nfa_add_transition(expected, 3, 2, 1);
  EXPECT_EQ(chain, expected) << describe(chain);

  // An empty set still appends its state but breaks the chain; a label named
  // twice in a set is added twice.
  U32Nfa broken = two_states();
  nfa_add_label_path(broken, 0, {LabelSetStep{{7, 7}}, LabelSetStep{}, ExactLabelStep{1}}, 1);
  ASSERT_EQ(broken.states.size(), 4u);
  EXPECT_EQ(broken.states[0].transitions.at(7), (std::vector<StateId>{2, 2}));
  EXPECT_TRUE(broken.states[2].transitions.empty());
  EXPECT_EQ(broken.states[3].transitions.at(1), std::vector<StateId>{1});

  U32Nfa missing = two_states();
  // Neither an empty set nor an empty path has a label to add, yet the missing source 2 is still
  // refused. The comparison below shows that the NFA is left unchanged by both failures.
  EXPECT_THROW(nfa_add_label_path(missing, 2, {LabelSetStep{}}, 1), InternalStop);
  EXPECT_THROW(nfa_add_label_path(missing, 2, {}, 1), InternalStop);
  EXPECT_EQ(missing, two_states());
}

TEST(NfaBuildingTest, RedeterminizeGivesDefaultItsMeaning) {
  // Start: 5 -> A(1), DEFAULT -> B(2), push -> C(3); A, B, C final with
  // distinct continuations so that the subsets stay apart.
  U32Dfa dfa;
  dfa.states.resize(4);
  dfa.states[0].transitions = {{5, 1}, {DEFAULT_LABEL, 2}, {PUSH_LABEL, 3}};
  dfa.states[1].is_final = true;
  dfa.states[2].transitions[6] = 3;
  dfa.states[3].is_final = true;
  U32Dfa re = redeterminize_dfa(dfa);
  SCOPED_TRACE(describe(re));
  // BFS from {0}: push -> {3} = 1, 5 -> {1,2} = 2, DEFAULT -> {2} = 3.
  const auto& start = re.states[0].transitions;
  std::vector<std::pair<Label, StateId>> moves(start.begin(), start.end());
  // The push label comes before 5 although its unsigned value is larger, so the map's order, and
  // with it the discovery order, is not plain unsigned order.
  EXPECT_EQ(moves, (std::vector<std::pair<Label, StateId>>{{PUSH_LABEL, 1}, {5, 2}, {DEFAULT_LABEL, 3}}));
  // The subset {1,2} is final through state 1 alone. Its move on 6 comes from state 2 and leads to
  // {3}, which already has id 1.
  EXPECT_TRUE(re.states[2].is_final);
  EXPECT_EQ(re.states[2].transitions.at(6), 1u);
  EXPECT_FALSE(re.states[3].is_final);

  // Language check: for every word, the redeterminized DFA accepts exactly
  // what the explicit-plus-default NFA of the same DFA accepts.
  const auto words = testing::words_up_to({PUSH_LABEL, 5, 6, DEFAULT_LABEL}, 3);
  for (const auto& w : words) {
    bool expected = false;
    std::vector<StateId> current{0};
    for (Label l : w) {
      std::vector<StateId> next;
      for (StateId q : current) {
        const auto& t = dfa.states[q].transitions;
        if (auto it = t.find(l); it != t.end()) next.push_back(it->second);
        // The default target joins only where the state also has an explicit move on the same
        // label and the high bit is clear. From state 0, label 5 reaches 1 and 2, while 6 reaches
        // nothing; DEFAULT itself was already followed by the lookup above.
        if (l != DEFAULT_LABEL && (l & 0x80000000u) == 0 && t.contains(l)) {
          if (auto d = t.find(DEFAULT_LABEL); d != t.end()) next.push_back(d->second);
        }
      }
      current = next;
    }
    // An emptied set leaves `expected` false, so words that run out of moves count as rejected.
    for (StateId q : current) expected = expected || dfa.states[q].is_final;
    EXPECT_EQ(testing::dfa_accepts(re, w), expected);
  }
}

TEST(NfaBuildingTest, RedeterminizeSmallShapes) {
  EXPECT_EQ(redeterminize_dfa(U32Dfa{{}, 4}), testing::empty_language_dfa());

  U32Dfa one;
  one.states.resize(1);
  one.states[0].is_final = true;
  EXPECT_EQ(redeterminize_dfa(one), one);

  // Only what the start reaches survives, renumbered from 0.
  U32Dfa from_two;
  from_two.states.resize(3);
  from_two.start = 2;
  from_two.states[2].transitions[1] = 1;
  from_two.states[1].is_final = true;
  from_two.states[0].transitions[1] = 2;
  U32Dfa expected;
  expected.states.resize(2);
  expected.states[0].transitions[1] = 1;
  expected.states[1].is_final = true;
  EXPECT_EQ(redeterminize_dfa(from_two), expected);

  U32Dfa cyclic;
  cyclic.states.resize(1);
  cyclic.states[0].transitions[1] = 0;
  try {
    redeterminize_dfa(cyclic);
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& stop) {
    // The message names determinize, so the self-loop is caught by the subset construction that
    // the DFA is passed through.
    EXPECT_EQ(stop.message(), "determinize: input NFA is cyclic");
  }
}

}  // namespace
}  // namespace quarvel::automata::unweighted_u32
