/*
 * Checks the acyclic DFA minimizer, the renumbering that keeps all reachable states, and the state
 * classes behind them. Random DFAs are judged by brute force: acceptance is compared word by word,
 * and the expected size comes from counting distinct residual languages of the input, so no second
 * minimizer is needed. Fixed shapes then pin the exact numbering, in which targets have lower ids
 * than their sources and the start comes last. Empty, out-of-range and cyclic inputs close the
 * set.
 */
#include "automata/unweighted_u32/minimize_acyclic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "automata/language_oracle.hpp"
#include "automata/unweighted_u32/determinize.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

using testing::ALPHABET;
using testing::describe;
using testing::dfa_of;
using testing::Word;

// The finite language accepted from `state`, as one flag per listed word.
std::vector<bool> residual(const U32Dfa& dfa, StateId state, const std::vector<Word>& words) {
  std::vector<bool> accepted;
  // Any outcome other than 1 becomes false, so a missing move and a move into a dead state look
  // alike here; the trimmed minimizer does not tell them apart either.
  for (int outcome : testing::dfa_outcomes_from(dfa, state, words)) accepted.push_back(outcome == 1);
  return accepted;
}

bool accepts_nothing(const std::vector<bool>& residual) {
  return std::none_of(residual.begin(), residual.end(), [](bool b) { return b; });
}

// Number of states of the minimal trimmed DFA: distinct non-empty residuals
// of reachable states, or 1 for the empty language.
std::size_t minimal_state_count(const U32Dfa& dfa, const std::vector<Word>& words) {
  // The set collapses states with equal residuals, which are exactly the states that a minimal DFA
  // merges.
  std::set<std::vector<bool>> residuals;
  for (StateId s : testing::dfa_reachable(dfa)) {
    auto r = residual(dfa, s, words);
    if (!accepts_nothing(r)) residuals.insert(std::move(r));
  }
  // With no accepting residual the set is empty, yet the empty language still needs one state, so
  // the count never drops below 1.
  return std::max<std::size_t>(residuals.size(), 1);
}

bool transitions_go_to_lower_ids(const U32Dfa& dfa) {
  for (StateId s = 0; s < dfa.states.size(); ++s) {
    for (const auto& [label, t] : dfa.states[s].transitions) {
      // Equality fails too, which rules out self-loops. Passing therefore proves the result
      // acyclic and lets ascending ids serve as a bottom-up order.
      if (t >= s) return false;
    }
  }
  return true;
}

TEST(MinimizeAcyclicTest, MinimalTrimmedAndSameLanguageOnRandomDfas) {
  testing::RandomAutomata random(11);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + random.below(7);
    U32Dfa dfa = random.dfa(n, /*cyclic=*/false);
    // A path through an acyclic DFA of n states has at most n - 1 labels, so these words cover its
    // whole language and residuals can be compared as flags.
    const auto words = testing::words_up_to(ALPHABET, n);
    SCOPED_TRACE(describe(dfa));
    U32Dfa min = minimize_acyclic(dfa);
    SCOPED_TRACE(describe(min));
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(min, w), testing::dfa_accepts(dfa, w));
    EXPECT_EQ(min.states.size(), minimal_state_count(dfa, words));
    EXPECT_EQ(min.start, min.states.size() - 1);
    EXPECT_TRUE(transitions_go_to_lower_ids(min));
    // A one-state result may stand for the empty language, whose state accepts nothing, so the
    // check that each state is useful applies only to larger results.
    if (min.states.size() > 1) {
      EXPECT_EQ(testing::dfa_reachable(min).size(), min.states.size());
      for (StateId s = 0; s < min.states.size(); ++s) EXPECT_FALSE(accepts_nothing(residual(min, s, words)));
    }

    // This variant neither merges equivalent states nor drops dead ones, so its size is the
    // reachable count of the input rather than the minimal count.
    U32Dfa renumbered = minimize_acyclic_from_classes(dfa);
    EXPECT_EQ(renumbered.states.size(), testing::dfa_reachable(dfa).size());
    EXPECT_EQ(renumbered.start, renumbered.states.size() - 1);
    EXPECT_TRUE(transitions_go_to_lower_ids(renumbered));
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(renumbered, w), testing::dfa_accepts(dfa, w));
  }
}

TEST(MinimizeAcyclicTest, AfterDeterminizeOnRandomNfas) {
  testing::RandomAutomata random(12);
  const auto words = testing::words_up_to(ALPHABET, 5);
  for (int trial = 0; trial < 200; ++trial) {
    U32Nfa nfa = random.acyclic_nfa(1 + random.below(6));
    SCOPED_TRACE(describe(nfa));
    U32Dfa min = minimize_acyclic(determinize(nfa));
    // Comparing with the NFA itself, not with the determinized DFA, makes an error in either step
    // show up.
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(min, w), testing::nfa_accepts(nfa, w));
  }
}

TEST(MinimizeAcyclicTest, FixedShapes) {
  const U32Dfa single_dead = testing::empty_language_dfa();
  testing::expect_cases({
      {"no states keeps its start", U32Dfa{{}, 7}, U32Dfa{{}, 7}},
      {"no final state reachable", dfa_of(3, 0, {{0, 1, 1}}, {2}), single_dead},
      {"final start without moves", dfa_of(1, 0, {}, {0}), dfa_of(1, 0, {}, {0})},
      // Two final leaves merge: state 0 is the merged leaf, the start is 1.
      {"equivalent leaves merge", dfa_of(3, 0, {{0, 1, 1}, {0, 2, 2}}, {1, 2}),
       dfa_of(2, 1, {{1, 1, 0}, {1, 2, 0}}, {0})},
      // The move into the dead state 2 disappears with it; state 3 is unreachable.
      {"dead target and unreachable state dropped", dfa_of(4, 0, {{0, 1, 1}, {0, 2, 2}, {3, 1, 1}}, {1}),
       dfa_of(2, 1, {{1, 1, 0}}, {0})},
      {"target out of range left out", dfa_of(2, 1, {{1, 4, 0}, {1, 5, 9}}, {0}),
       dfa_of(2, 1, {{1, 4, 0}}, {0})},
                        },
                        minimize_acyclic);
}

TEST(MinimizeAcyclicTest, StateClassesAndRenumbering) {
  // An empty DFA comes back unchanged, even with start 3 naming no state; the bad-start check
  // below concerns automata that do have states.
  EXPECT_EQ(minimize_acyclic_from_classes(U32Dfa{{}, 3}), (U32Dfa{{}, 3}));
  AcyclicStateClasses none = acyclic_dfa_state_classes(U32Dfa{});
  EXPECT_TRUE(none.post_order.empty());
  EXPECT_TRUE(none.position.empty());
  EXPECT_EQ(none.start_position, 0u);

  // Start 3 reaches 1 (via the push label first) and 0; state 2 is unreachable;
  // 0 and 1 are equivalent but stay apart.
  U32Dfa dfa = dfa_of(4, 3, {{3, 0x80000001u, 1}, {3, 5, 0}, {2, 1, 0}, {3, 6, 8}}, {0, 1});
  AcyclicStateClasses classes = acyclic_dfa_state_classes(dfa);
  // Start 3 finishes after its targets: 1 at position 0, 0 at position 1, 3 at position 2. The
  // move on label 6 to missing state 8 is skipped, and `position` inverts this list.
  EXPECT_EQ(classes.post_order, (std::vector<StateId>{1, 0, 3}));
  EXPECT_EQ(classes.position, (std::vector<std::uint32_t>{1, 0, NO_POSITION, 2}));
  EXPECT_EQ(classes.start_position, 2u);
  // The new ids are the positions above, so old state 1 becomes 0, old state 0 becomes 1 and the
  // start becomes 2.
  EXPECT_EQ(minimize_acyclic_from_classes(dfa), dfa_of(3, 2, {{2, 0x80000001u, 0}, {2, 5, 1}}, {0, 1}));

  // Ids run from 0 to 1, so start 2 is the first value out of range.
  U32Dfa bad_start = dfa_of(2, 2, {}, {});
  EXPECT_THROW(minimize_acyclic(bad_start), InternalStop);
  EXPECT_THROW(acyclic_dfa_state_classes(bad_start), InternalStop);
  EXPECT_THROW(minimize_acyclic_from_classes(bad_start), InternalStop);
}

TEST(MinimizeAcyclicTest, CyclicInputDoesNotCrash) {
  // The moves form a ring 0, 1, 2 with a self-loop on 2. Only returning without an exception is
  // required; nothing is asserted about the resulting automaton.
  U32Dfa dfa = dfa_of(3, 0, {{0, 1, 1}, {1, 1, 2}, {2, 1, 0}, {2, 2, 2}}, {1});
  EXPECT_NO_THROW(minimize_acyclic(dfa));
  EXPECT_NO_THROW(minimize_acyclic_from_classes(dfa));
}

}  // namespace
}  // namespace quarvel::automata::unweighted_u32
