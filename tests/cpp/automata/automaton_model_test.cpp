/*
 * Checks the builders, cycle tests, orderings and append operation of the automaton types on small
 * hand-made graphs. One shared table runs the same graphs through the NFA, NWA, DFA and DWA forms,
 * so that their cycle tests must agree. Other tests pin down details that callers can depend on,
 * such as label order, the treatment of out-of-range states and how many references to a weight
 * are held.
 */
#include "automata/automaton_model.hpp"

#include <gtest/gtest.h>

#include "automata/weight_fixture.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata {
namespace {

using testing::test_weight;

constexpr Label PUSH = 0x80000005u;  // bit 31 set: a negative label

U32Nfa nfa_of(std::size_t states) {
  U32Nfa nfa = nfa_with_start_state();
  while (nfa.states.size() < states) nfa_add_state(nfa);
  return nfa;
}

// State 0 is made the start whatever the count, so callers here ask for at least one state.
Nwa nwa_of(std::size_t states) {
  Nwa nwa;
  nwa.states.resize(states);
  nwa.starts.push_back(0);
  return nwa;
}

TEST(AutomatonModelTest, NfaBuildersKeepInsertionOrderAndDuplicates) {
  U32Nfa nfa = nfa_with_start_state();
  ASSERT_EQ(nfa.states.size(), 1u);
  EXPECT_EQ(nfa.starts, std::vector<StateId>{0});
  EXPECT_FALSE(nfa.states[0].is_final);
  EXPECT_TRUE(nfa.states[0].epsilon.empty());
  EXPECT_TRUE(nfa.states[0].transitions.empty());

  EXPECT_EQ(nfa_add_state(nfa), 1u);
  nfa_add_transition(nfa, 0, 7, 1);
  nfa_add_transition(nfa, 0, 7, 1);
  nfa_add_transition(nfa, 0, 7, 99);  // targets are not tested
  nfa_add_epsilon(nfa, 0, 1);
  nfa_add_epsilon(nfa, 0, 1);
  nfa_set_final(nfa, 1);
  EXPECT_EQ(nfa.states[0].transitions.at(7), (std::vector<StateId>{1, 1, 99}));
  EXPECT_EQ(nfa.states[0].epsilon, (std::vector<StateId>{1, 1}));
  EXPECT_TRUE(nfa.states[1].is_final);

  // Unlike targets, source states are checked: with two states, index 2 is the first invalid one.
  EXPECT_THROW(nfa_add_transition(nfa, 2, 0, 0), InternalStop);
  EXPECT_THROW(nfa_add_epsilon(nfa, 2, 0), InternalStop);
  EXPECT_THROW(nfa_set_final(nfa, 2), InternalStop);
}

TEST(AutomatonModelTest, LabelMapsOrderLabelsAsSigned) {
  U32Nfa nfa = nfa_with_start_state();
  // Inserted out of order, so the expected sequence can only come from the map's own ordering.
  for (Label label : {DEFAULT_LABEL, Label{0x7FFFFFFF}, Label{5}, Label{0}, PUSH, Label{0xFFFFFFFF}}) {
    nfa_add_transition(nfa, 0, label, 0);
  }
  std::vector<Label> order;
  for (const auto& [label, targets] : nfa.states[0].transitions) order.push_back(label);
  // Read as signed, PUSH is -2147483643 and 0xFFFFFFFF is -1, so both come before 0; an unsigned
  // order would put them last.
  EXPECT_EQ(order, (std::vector<Label>{PUSH, 0xFFFFFFFF, 0, 5, DEFAULT_LABEL, 0x7FFFFFFF}));
}

// One table for the cycle tests of all four types: each row is a graph given
// as labelled edges and epsilon edges; Dfa/Dwa rows use labelled edges only.
struct CycleCase {
  const char* name;
  std::size_t states;
  std::vector<std::tuple<StateId, Label, StateId>> edges;
  std::vector<std::pair<StateId, StateId>> epsilons;
  bool acyclic;
};

// The rows fix two rules beside the plain cases: a cycle counts even if state 0 cannot reach it,
// and an edge to a state that does not exist is no cycle.
std::vector<CycleCase> cycle_cases() {
  return {
      {"empty automaton", 0, {}, {}, true},
      {"single state", 1, {}, {}, true},
      {"labelled self-loop", 2, {{0, 1, 1}, {1, 3, 1}}, {}, false},
      {"self-loop on a push label", 1, {{0, PUSH, 0}}, {}, false},
      {"diamond", 4, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 3}}, {}, true},
      {"two-state cycle", 2, {{0, 1, 1}, {1, 2, 0}}, {}, false},
      {"unreachable cycle", 4, {{0, 1, 1}, {2, 1, 3}, {3, DEFAULT_LABEL, 2}}, {}, false},
      {"target beyond the last state", 2, {{0, 1, 1}, {1, 1, 9}}, {}, true},
      {"epsilon self-loop", 2, {{0, 1, 1}}, {{1, 1}}, false},
      {"cycle only through epsilon", 3, {{0, 1, 1}}, {{1, 2}, {2, 1}}, false},
      {"cycle through epsilon and label", 2, {{0, 1, 1}}, {{1, 0}}, false},
      {"epsilon beyond the last state", 2, {{0, 1, 1}}, {{1, 7}}, true},
  };
}

TEST(AutomatonModelTest, CycleTestsAgreeOnOneTable) {
  for (const CycleCase& c : cycle_cases()) {
    SCOPED_TRACE(c.name);
    U32Nfa nfa;
    // No start state is set, so the cycle tests have to look at all states and not just at those
    // reachable from a start.
    nfa.states.resize(c.states);
    Nwa nwa;
    nwa.states.resize(c.states);
    for (auto [from, label, to] : c.edges) {
      nfa_add_transition(nfa, from, label, to);
      nwa_add_transition(nwa, from, label, to, test_weight(0));
    }
    for (auto [from, to] : c.epsilons) {
      nfa_add_epsilon(nfa, from, to);
      nwa.states[from].epsilon.push_back(WeightedTarget{to, test_weight(0)});
    }
    EXPECT_EQ(nfa_is_acyclic(nfa), c.acyclic);
    EXPECT_EQ(nwa_is_acyclic(nwa), c.acyclic);
    if (!c.epsilons.empty()) continue;
    U32Dfa dfa;
    dfa.states.resize(c.states);
    Dwa dwa;
    dwa.states.resize(c.states);
    for (auto [from, label, to] : c.edges) {
      // Assignment keeps one target per state and label, so a row without epsilon edges must not
      // repeat such a pair or this graph would lose an edge.
      dfa.states[from].transitions[label] = to;
      dwa.states[from].transitions.insert_or_assign(label, WeightedTarget{to, test_weight(0)});
    }
    EXPECT_EQ(dfa_is_acyclic(dfa), c.acyclic);
    EXPECT_EQ(dwa_is_acyclic(dwa), c.acyclic);
    // An order must exist exactly when the graph has no cycle. It then holds every state,
    // including those of the row whose edge leads past the last state.
    EXPECT_EQ(topological_state_order(dwa.states).has_value(), c.acyclic);
    if (c.acyclic) EXPECT_EQ(topological_state_order(dwa.states)->size(), c.states);
  }
}

TEST(AutomatonModelTest, DfaSearchLeavesFinishedStatesBlack) {
  U32Dfa dfa;
  dfa.states.resize(4);
  dfa.states[0].transitions[1] = 1;
  dfa.states[1].transitions[1] = 2;
  std::vector<std::uint8_t> colours(4, 0);
  EXPECT_TRUE(dfa_acyclic_dfs(0, dfa.states, colours));
  // The search from 0 finishes states 0, 1 and 2, which get colour 2; state 3 is not reached and
  // keeps 0.
  EXPECT_EQ(colours, (std::vector<std::uint8_t>{2, 2, 2, 0}));
  EXPECT_THROW(dfa_acyclic_dfs(4, dfa.states, colours), InternalStop);
}

TEST(AutomatonModelTest, DeepChainDoesNotExhaustTheStack) {
  // A search that recursed once per state would need 200000 nested calls on this chain.
  constexpr std::size_t n = 200000;
  U32Nfa nfa;
  nfa.states.resize(n);
  for (StateId s = 0; s + 1 < n; ++s) nfa_add_transition(nfa, s, 1, s + 1);
  EXPECT_TRUE(nfa_is_acyclic(nfa));
  // Closes the chain into a single cycle through all states, mixing an epsilon edge with the
  // labelled ones.
  nfa_add_epsilon(nfa, n - 1, 0);
  EXPECT_FALSE(nfa_is_acyclic(nfa));
}

TEST(AutomatonModelTest, NwaTopologicalOrderAndReachability) {
  Nwa nwa = nwa_of(4);
  nwa_add_transition(nwa, 2, 1, 0, test_weight(1));
  nwa_add_transition(nwa, 2, 1, 0, test_weight(2));  // parallel pair
  nwa_add_transition(nwa, 0, 3, 1, test_weight(3));
  auto order = nwa_topological_order(nwa.states);
  ASSERT_TRUE(order.has_value());
  // States 2 and 3 have no incoming edge and lead. Both parallel edges from 2 must be counted off
  // before 0 is ready, and 1 follows 0.
  EXPECT_EQ(*order, (std::vector<StateId>{2, 3, 0, 1}));

  Nwa with_epsilon = nwa;
  with_epsilon.states[3].epsilon.push_back(WeightedTarget{3, test_weight(0)});
  // Epsilon edges count for the order, so a self-loop on state 3 is enough to leave none.
  EXPECT_FALSE(nwa_topological_order(with_epsilon.states).has_value());
  Nwa out_of_range = nwa;
  nwa_add_transition(out_of_range, 1, 1, 4, test_weight(0));
  EXPECT_FALSE(nwa_topological_order(out_of_range.states).has_value());
  // The same target does not make topological_state_order fail.
  Dwa dwa;
  dwa.states.resize(2);
  dwa.states[0].transitions.insert_or_assign(1, WeightedTarget{5, test_weight(0)});
  EXPECT_EQ(topological_state_order(dwa.states), (std::vector<StateId>{0, 1}));
  EXPECT_EQ(topological_state_order({}), std::vector<StateId>{});

  nwa.states[0].epsilon.push_back(WeightedTarget{3, test_weight(0)});
  // Only the labelled edge from 0 to 1 is followed: state 3, the target of an epsilon edge from 0,
  // stays unreached.
  EXPECT_EQ(nwa_reachable_states(nwa), (std::vector<bool>{true, true, false, false}));
  // With four states, 4 is out of range; such a start is passed over without an error.
  nwa.starts = {4};
  EXPECT_EQ(nwa_reachable_states(nwa), (std::vector<bool>{false, false, false, false}));
}

TEST(AutomatonModelTest, NwaAddTransitionOutOfRangeOnlyDropsTheWeight) {
  Nwa nwa = nwa_of(1);
  Weight weight = test_weight(1);
  // Counting references shows whether a refused transition still holds on to the weight it was
  // given.
  const auto held = weight.strong_count();
  // State 1 does not exist. Where nfa_add_transition throws, this call leaves the automaton as it
  // was.
  nwa_add_transition(nwa, 1, 0, 0, weight);
  EXPECT_TRUE(nwa.states[0].transitions.empty());
  EXPECT_EQ(weight.strong_count(), held);
  nwa_add_transition(nwa, 0, 0, 0, weight);
  nwa_add_transition(nwa, 0, 0, 0, weight);
  EXPECT_EQ(nwa.states[0].transitions.at(0).size(), 2u);
  EXPECT_EQ(nwa_transition_count(nwa), 2u);
}

TEST(AutomatonModelTest, NwaAppendShiftsTargetsAndSharesWeights) {
  Weight w = test_weight(7);
  Nwa src = nwa_of(2);
  src.starts = {1, 0, 1};
  nwa_add_transition(src, 0, 4, 1, w);
  src.states[1].epsilon.push_back(WeightedTarget{0, w});
  src.states[1].final_weight = w;

  Nwa empty;
  // Appending to an empty automaton shifts by 0, so the returned starts equal those of the source,
  // order and repeats included.
  EXPECT_EQ(nwa_append(empty, src), src.starts);
  EXPECT_EQ(empty.states[0].transitions.at(4)[0].target, 1u);

  Nwa dst = nwa_of(3);
  // The given list {2} comes first, then the source starts 1, 0, 1 shifted by the three states
  // already there: 4, 3, 4. They are only returned; the starts of dst do not change.
  EXPECT_EQ(nwa_append(dst, src, {2}), (std::vector<StateId>{2, 4, 3, 4}));
  EXPECT_EQ(dst.starts, std::vector<StateId>{0});
  ASSERT_EQ(dst.states.size(), 5u);
  EXPECT_EQ(dst.states[3].transitions.at(4)[0].target, 4u);
  EXPECT_EQ(dst.states[4].epsilon[0].target, 3u);
  EXPECT_EQ(dst.states[4].final_weight->identity(), w.identity());
  // One labelled and one epsilon edge were appended, so the count covers both kinds.
  EXPECT_EQ(nwa_transition_count(dst), 2u);
}

TEST(AutomatonModelTest, NwaStateHeights) {
  // 0 -> 1 (height 0 leaf); 2 -> 3 -> 4 -> 5 -> 6 (heights 4..0); 7 -> {1, 2}.
  Nwa nwa = nwa_of(8);
  nwa_add_transition(nwa, 0, 1, 1, test_weight(0));
  for (StateId s = 2; s < 6; ++s) nwa_add_transition(nwa, s, 1, s + 1, test_weight(0));
  nwa_add_transition(nwa, 7, 1, 1, test_weight(0));
  nwa_add_transition(nwa, 7, 2, 2, test_weight(0));
  auto order = nwa_topological_order(nwa.states);
  ASSERT_TRUE(order.has_value());
  // The height is the longest path to a leaf: state 7 reaches state 1 at height 0 and state 2 at
  // height 4, which makes 5.
  EXPECT_EQ(nwa_state_heights(nwa.states, *order), (std::vector<std::uint64_t>{1, 0, 4, 3, 2, 1, 0, 5}));
}

TEST(AutomatonModelTest, DwaHelpers) {
  Dwa dwa = empty_dwa();
  ASSERT_EQ(dwa.states.size(), 1u);
  EXPECT_EQ(dwa.start_state, 0u);
  EXPECT_FALSE(dwa.states[0].final_weight.has_value());
  EXPECT_TRUE(dwa_new().states[0].transitions.empty());

  Weight first = test_weight(1);
  Weight second = test_weight(2);
  const auto held = first.strong_count();
  dwa_set_final_weight(dwa, 0, first);
  EXPECT_EQ(first.strong_count(), held + 1);
  // Replacing must drop the old weight's reference and not just add the new one.
  dwa_set_final_weight(dwa, 0, second);
  EXPECT_EQ(first.strong_count(), held);  // the first weight was released
  EXPECT_EQ(dwa.states[0].final_weight->identity(), second.identity());
  // State 1 does not exist: the call neither grows the automaton nor keeps a reference to the
  // weight.
  dwa_set_final_weight(dwa, 1, first);
  EXPECT_EQ(dwa.states.size(), 1u);
  EXPECT_EQ(first.strong_count(), held);
}

}  // namespace
}  // namespace quarvel::automata
