/*
 * Checks the determinizer specialised for weighted automata whose accepted words have at most two
 * labels. Random three-rank automata are run through it and compared word by word with a mask
 * oracle, and as a whole with the general grouped determinizer. A hand-built automaton then fixes
 * state numbering and edge weights. Extending it by a third label shows where the depth limit
 * applies, and cyclic and empty inputs follow.
 */
#include "automata/weighted_u32/determinize_depth2.hpp"

#include <gtest/gtest.h>

#include <string>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// States in three ranks: labelled moves lead to a lower rank, epsilon moves
// to a later state of the same rank, so no word has more than two labels.
Nwa depth2_nwa(RandomWeighted& random, std::size_t per_rank) {
  Nwa nwa;
  nwa.states.resize(3 * per_rank);
  // Ranks occupy consecutive id blocks: with per_rank 4, rank 2 starts at id 8.
  auto id = [&](std::size_t rank, std::size_t i) { return static_cast<StateId>(rank * per_rank + i); };
  for (std::size_t rank = 0; rank < 3; ++rank) {
    for (std::size_t i = 0; i < per_rank; ++i) {
      NwaState& s = nwa.states[id(rank, i)];
      if (random.chance(0.5)) s.final_weight = random.weight();
      // Starting at i + 1 keeps epsilon moves pointing forward within the rank, so they can never
      // form a cycle.
      for (std::size_t j = i + 1; j < per_rank; ++j) {
        if (random.chance(0.15)) s.epsilon.push_back(WeightedTarget{id(rank, j), random.weight()});
      }
      for (std::size_t lower = 0; lower < rank; ++lower) {
        for (std::size_t j = 0; j < per_rank; ++j) {
          if (random.chance(0.3)) nwa_add_transition(nwa, id(rank, i), random.label(), id(lower, j), random.weight());
        }
      }
    }
  }
  // Mostly top-rank starts, now and then any state, repeated or none.
  std::size_t starts = random.below(4);
  for (std::size_t k = 0; k < starts; ++k) {
    nwa.starts.push_back(random.chance(0.7) ? id(2, random.below(per_rank))
                                            : static_cast<StateId>(random.below(nwa.states.size())));
  }
  return nwa;
}

TEST(DeterminizeDepth2, EveryWordKeepsItsWeight) {
  RandomWeighted random(41);
  std::vector<Word> words = words_up_to(ALPHABET, 3);
  std::size_t weighted = 0;
  for (int round = 0; round < 120; ++round) {
    // Block sizes cycle through 1 to 4, giving automata of 3 to 12 states.
    Nwa nwa = depth2_nwa(random, 1 + round % 4);
    Dwa dwa = determinize_depth2(nwa);
    for (const Word& w : words) {
      ASSERT_EQ(dwa_word_mask(dwa, w), nwa_word_mask(nwa, w)) << "round " << round << " length " << w.size();
      weighted += w.size() == 2 && dwa_word_mask(dwa, w) != 0;
    }
    EXPECT_FALSE(exact_dwa_equivalence(dwa, determinize_grouped_weight(nwa)).has_value()) << "round " << round;
  }
  // Guards against a vacuous pass, since the comparisons above would also succeed if hardly any
  // two-label word carried weight.
  EXPECT_GT(weighted, 25u);
}

TEST(DeterminizeDepth2, NumberingAndErrors) {
  Weight u = weight_of_mask(0x0003), x = weight_of_mask(0x0030), full = ds::full_weight();
  // Words 5 (weight u) and 5 9 (weight x), and 3 alone: state 1 is label 3,
  // state 2 label 5, state 3 the accepting state.
  Nwa nwa;
  nwa.states.resize(4);
  // The start is listed twice and must behave as one.
  nwa.starts = {0, 0};
  nwa_add_transition(nwa, 0, 5, 1, full);
  nwa_add_transition(nwa, 0, 3, 3, u);
  nwa.states[1].final_weight = u;
  nwa_add_transition(nwa, 1, 9, 2, x);
  nwa.states[2].final_weight = full;
  nwa.states[3].final_weight = full;
  Dwa dwa = determinize_depth2(nwa);
  ASSERT_EQ(dwa.states.size(), 4u);
  EXPECT_EQ(dwa.states[0].transitions.at(3).target, 1u);
  EXPECT_EQ(dwa.states[0].transitions.at(5).target, 2u);
  // The edge carries the union of what its target can still accept: u = 0x0003 by stopping there
  // and x = 0x0030 through label 9, together 0x0033. Only u remains as the target's final weight.
  EXPECT_EQ(mask_of_weight(dwa.states[0].transitions.at(5).weight), 0x0033);
  EXPECT_EQ(mask_or_zero(dwa.states[2].final_weight), 0x0003);
  EXPECT_EQ(dwa.states[2].transitions.at(9).target, 3u);
  EXPECT_TRUE(ds::weight_is_full(*dwa.states[3].final_weight));
  EXPECT_FALSE(dwa.states[0].final_weight.has_value());

  // A third label: an empty path is dropped, a weighted one is refused.
  Nwa deep = nwa;
  deep.states.resize(5);
  // After 5 and 9 the weight is 0x0030, which shares no bit with 0x0300, so this third label adds
  // no accepted path.
  nwa_add_transition(deep, 2, 7, 4, weight_of_mask(0x0300));
  deep.states[4].final_weight = full;
  EXPECT_NO_THROW(determinize_depth2(deep));
  // Here 0x0030 and 0x0010 share a bit, so a three-label word is really accepted and the call must
  // throw.
  nwa_add_transition(deep, 2, 8, 4, weight_of_mask(0x0010));
  EXPECT_EQ(error_of([&] { determinize_depth2(deep); }),
            "Compilation error: depth-2 determinization received an accepted path deeper than two labels");

  // There are no starts either, so the error shows that the cycle check looks at the whole
  // automaton and not just its reachable part.
  Nwa cyclic;  // unreachable cycle
  cyclic.states.resize(2);
  nwa_add_transition(cyclic, 1, 1, 1, full);
  EXPECT_EQ(error_of([&] { determinize_depth2(cyclic); }),
            "Compilation error: depth-2 weighted determinization supports only acyclic NWAs");

  Nwa none;
  // Even an automaton without states yields one start state.
  Dwa empty = determinize_depth2(none);
  EXPECT_EQ(empty.states.size(), 1u);
  EXPECT_TRUE(empty.states[0].transitions.empty());
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
