#include "automata/unweighted_u32/determinize.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "automata/language_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

using testing::ALPHABET;
using testing::describe;
using testing::words_up_to;

constexpr Label PUSH = 0x80000001u;

// True when the ids of `dfa` are its breadth-first discovery order from 0,
// successors taken in signed label order.
bool numbered_breadth_first(const U32Dfa& dfa) {
  std::vector<StateId> number(dfa.states.size(), 0xFFFFFFFFu);
  std::deque<StateId> queue{0};
  number[0] = 0;
  StateId next = 1;
  while (!queue.empty()) {
    StateId s = queue.front();
    queue.pop_front();
    for (const auto& [label, t] : dfa.states[s].transitions) {
      if (number[t] == 0xFFFFFFFFu) {
        number[t] = next++;
        queue.push_back(t);
      }
    }
  }
  for (StateId s = 0; s < dfa.states.size(); ++s) {
    if (number[s] != s) return false;
  }
  return true;
}

TEST(DeterminizeTest, MatchesBruteForceLanguageOnRandomAcyclicNfas) {
  testing::RandomAutomata random(4);
  const auto words = words_up_to(ALPHABET, 5);
  for (int trial = 0; trial < 300; ++trial) {
    U32Nfa nfa = random.acyclic_nfa(1 + random.below(6));
    SCOPED_TRACE(describe(nfa));
    U32Dfa dfa = determinize(nfa);
    SCOPED_TRACE(describe(dfa));
    ASSERT_EQ(dfa.start, 0u);
    EXPECT_TRUE(numbered_breadth_first(dfa));
    EXPECT_EQ(determinize(nfa), dfa);
    for (const auto& word : words) {
      ASSERT_EQ(testing::dfa_accepts(dfa, word), testing::nfa_accepts(nfa, word));
    }
  }
}

TEST(DeterminizeTest, FixedShapes) {
  // No states / no starts: the one-state DFA, even with a final state around.
  const U32Dfa single = testing::empty_language_dfa();
  EXPECT_EQ(determinize(U32Nfa{}), single);
  U32Nfa no_starts = nfa_with_start_state();
  nfa_set_final(no_starts, 0);
  no_starts.starts.clear();
  EXPECT_EQ(determinize(no_starts), single);

  // An epsilon move to a final state makes the start final; a repeated start
  // changes nothing.
  U32Nfa eps = nfa_with_start_state();
  nfa_add_state(eps);
  nfa_add_epsilon(eps, 0, 1);
  nfa_set_final(eps, 1);
  U32Dfa eps_dfa = determinize(eps);
  EXPECT_TRUE(eps_dfa.states[0].is_final);
  eps.starts = {0, 0};
  EXPECT_EQ(determinize(eps), eps_dfa);

  // Two members moving on 7 merge into one transition; DEFAULT_LABEL stays a
  // label of its own; the push label's target is numbered before label 0's;
  // an empty target list gives no transition; a state without moves stays.
  U32Nfa nfa = nfa_with_start_state();
  for (int i = 0; i < 5; ++i) nfa_add_state(nfa);
  nfa.starts = {0, 1};
  nfa_add_transition(nfa, 0, 7, 2);
  nfa_add_transition(nfa, 1, 7, 3);
  nfa_add_transition(nfa, 0, 0, 4);
  nfa_add_transition(nfa, 1, PUSH, 5);
  nfa_add_transition(nfa, 0, DEFAULT_LABEL, 5);
  nfa.states[1].transitions[9];  // an empty list
  nfa_set_final(nfa, 3);
  U32Dfa dfa = determinize(nfa);
  SCOPED_TRACE(describe(dfa));
  ASSERT_EQ(dfa.states.size(), 4u);
  const auto& start = dfa.states[0].transitions;
  std::vector<std::pair<Label, StateId>> moves(start.begin(), start.end());
  // {5} first (push label), {4} on 0, {2,3} on 7, {5} again on DEFAULT_LABEL.
  EXPECT_EQ(moves, (std::vector<std::pair<Label, StateId>>{{PUSH, 1}, {0, 2}, {7, 3}, {DEFAULT_LABEL, 1}}));
  EXPECT_TRUE(dfa.states[3].is_final);
  EXPECT_FALSE(dfa.states[1].is_final);
  EXPECT_TRUE(dfa.states[1].transitions.empty());
}

TEST(DeterminizeTest, BrokenInputsStopWithoutCrashing) {
  struct Case {
    const char* name;
    U32Nfa nfa;
    const char* message;  // substring of the stop message
  };
  auto cyclic = [](std::vector<std::tuple<StateId, Label, StateId>> edges,
                   std::vector<std::pair<StateId, StateId>> eps) {
    U32Nfa nfa = nfa_with_start_state();
    for (int i = 0; i < 3; ++i) nfa_add_state(nfa);
    for (auto [f, l, t] : edges) nfa_add_transition(nfa, f, l, t);
    for (auto [f, t] : eps) nfa_add_epsilon(nfa, f, t);
    return nfa;
  };
  U32Nfa bad_start = nfa_with_start_state();
  bad_start.starts = {3};
  U32Nfa bad_target = nfa_with_start_state();
  nfa_add_transition(bad_target, 0, 1, 8);
  U32Nfa bad_epsilon = nfa_with_start_state();
  nfa_add_epsilon(bad_epsilon, 0, 8);
  const Case cases[] = {
      {"self-loop", cyclic({{1, 2, 1}}, {}), "determinize: input NFA is cyclic"},
      {"longer cycle", cyclic({{0, 1, 1}, {1, 1, 2}, {2, 1, 0}}, {}), "determinize: input NFA is cyclic"},
      {"epsilon cycle", cyclic({}, {{2, 3}, {3, 2}}), "determinize: input NFA is cyclic"},
      {"start out of range", bad_start, "index out of range"},
      {"target out of range", bad_target, "index out of range"},
      {"epsilon target out of range", bad_epsilon, "index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      determinize(c.nfa);
      ADD_FAILURE() << "no stop";
    } catch (const InternalStop& stop) {
      EXPECT_NE(stop.message().find(c.message), std::string::npos) << stop.message();
    }
  }
}

}  // namespace
}  // namespace quarvel::automata::unweighted_u32
