#include "automata/unweighted_u32/minimize_cyclic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "automata/language_oracle.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

using testing::ALPHABET;
using testing::describe;
using testing::dfa_of;
using testing::Word;

TEST(MinimizeCyclicTest, MergesExactlyIndistinguishableStatesOnRandomDfas) {
  testing::RandomAutomata random(21);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + random.below(6);
    U32Dfa dfa = random.dfa(n, /*cyclic=*/true);
    // Two states of an n-state automaton plus sink that differ do so on a
    // word shorter than n + 1.
    const auto words = testing::words_up_to(ALPHABET, n + 1);
    SCOPED_TRACE(describe(dfa));
    U32Dfa min = minimize_cyclic(dfa);
    SCOPED_TRACE(describe(min));
    ASSERT_EQ(min.start, 0u);
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(min, w), testing::dfa_accepts(dfa, w));
    // States merge exactly when their outcomes agree on every word, a missing
    // move (-1) being told apart from a move into a dead state.
    std::set<std::vector<int>> classes;
    for (StateId s : testing::dfa_reachable(dfa)) classes.insert(testing::dfa_outcomes_from(dfa, s, words));
    EXPECT_EQ(min.states.size(), classes.size());
    EXPECT_EQ(testing::dfa_reachable(min).size(), min.states.size());
    EXPECT_EQ(minimize_cyclic(min), min);  // numbering is canonical for a minimal input
  }
}

TEST(MinimizeCyclicTest, FixedShapes) {
  const U32Dfa single_dead = testing::empty_language_dfa();
  testing::expect_cases({
      {"no states keeps its start", U32Dfa{{}, 5}, U32Dfa{{}, 5}},
      {"start out of range", dfa_of(2, 2, {{0, 1, 1}}, {1}), single_dead},
      {"final self-loop", dfa_of(1, 0, {{0, 3, 0}}, {0}), dfa_of(1, 0, {{0, 3, 0}}, {0})},
      {"two final states looping into each other", dfa_of(2, 0, {{0, 1, 1}, {1, 1, 0}}, {0, 1}),
       dfa_of(1, 0, {{0, 1, 0}}, {0})},
      // Two dead leaves merge into one kept state; the moves into it remain.
      {"dead leaves kept and merged", dfa_of(3, 0, {{0, 1, 1}, {0, 2, 2}}, {0}),
       dfa_of(2, 0, {{0, 1, 1}, {0, 2, 1}}, {0})},
      // 3 and 1 are equivalent; 1 (the lower id) lends its moves; 4 is unreachable.
      {"lowest id represents its class", dfa_of(5, 0, {{0, 1, 1}, {0, 2, 3}, {1, 7, 2}, {3, 7, 2}, {4, 1, 0}}, {2}),
       dfa_of(3, 0, {{0, 1, 1}, {0, 2, 1}, {1, 7, 2}}, {2})},
      // State 1 lacks label 9, state 2 has it into a dead state: they differ.
      {"missing move differs from a dead move", dfa_of(4, 0, {{0, 1, 1}, {0, 2, 2}, {2, 9, 3}}, {1, 2}),
       dfa_of(4, 0, {{0, 1, 1}, {0, 2, 2}, {2, 9, 3}}, {1, 2})},
      {"minimal DFA with start 2 renumbered to start 0", dfa_of(3, 2, {{2, 1, 0}, {0, 1, 1}}, {1}),
       dfa_of(3, 0, {{0, 1, 1}, {1, 1, 2}}, {2})},
      {"target out of range left out", dfa_of(1, 0, {{0, 1, 6}}, {0}), dfa_of(1, 0, {}, {0})},
                        },
                        minimize_cyclic);
}

}  // namespace
}  // namespace quarvel::automata::unweighted_u32
