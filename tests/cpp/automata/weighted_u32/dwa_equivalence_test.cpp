/*
 * Checks exact_dwa_equivalence against a brute-force oracle that compares the weights of every
 * word in a finite list, first on random acyclic pairs and then on hand-built DWAs whose witness
 * can be worked out by hand. Both parts expect the same kind of answer: no value when the weights
 * agree, otherwise the first word on which they differ. The oracle takes its witness from the
 * order of the word list, so a different list order would change the expected answer. The last
 * part puts a cyclic DWA on either side and expects a ConstraintError.
 */
#include "automata/weighted_u32/dwa_equivalence.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// The first word, in length-then-signed-label order, on which the two DWAs
// give different weights; none when they agree on every word of the list.
std::optional<Word> first_difference(const Dwa& a, const Dwa& b, const std::vector<Word>& words) {
  for (const Word& w : words) {
    if (!ds::weight_eq(dwa_word_weight(a, w), dwa_word_weight(b, w))) return w;
  }
  return std::nullopt;
}

// Sources and final states index the vector directly, so n must exceed each of them; targets are
// stored unchecked. A repeated pair of source and label overwrites the earlier move.
Dwa chain(std::vector<std::tuple<StateId, Label, StateId, Mask>> moves, std::size_t n,
          std::vector<std::pair<StateId, Mask>> finals) {
  Dwa dwa;
  dwa.states.resize(n);
  for (auto [from, label, to, m] : moves) dwa.states[from].transitions[label] = WeightedTarget{to, weight_of_mask(m)};
  for (auto [s, m] : finals) dwa.states[s].final_weight = weight_of_mask(m);
  return dwa;
}

TEST(ExactDwaEquivalence, AgreesWithBruteForceAndNamesTheShortestLeastWord) {
  RandomWeighted random(5);
  // Acyclic DWAs of at most 5 states have no accepted word longer than 4.
  std::vector<Word> words = words_up_to(ALPHABET, 4);
  int differing = 0;
  for (int round = 0; round < 300; ++round) {
    Dwa a = random.acyclic_dwa(round % 6);
    Dwa b = a;
    // Independent pairs fall on rounds divisible by 3, so they are drawn with size 0 or 3; the
    // one-weight changes get sizes 1, 2, 4 and 5.
    if (round % 3 == 0) {
      b = random.acyclic_dwa(round % 6);
    } else if (!b.states.empty()) {
      // A one-weight change, which may or may not be visible.
      DwaState& s = b.states[random.below(b.states.size())];
      if (!s.transitions.empty() && random.chance(0.5)) {
        auto it = s.transitions.begin();
        std::advance(it, random.below(s.transitions.size()));
        it->second.weight = random.weight();
      } else {
        s.final_weight = random.weight();
      }
    }
    std::optional<Word> expected = first_difference(a, b, words);
    std::optional<std::vector<Label>> got = exact_dwa_equivalence(a, b);
    ASSERT_EQ(got, expected) << "round " << round;
    differing += expected.has_value();
  }
  // Both bounds keep the comparison from being one-sided: the 300 rounds must produce a fair
  // number of equal pairs and of differing ones.
  EXPECT_GT(differing, 50);
  EXPECT_LT(differing, 250);
}

TEST(ExactDwaEquivalence, Cases) {
  using W = std::optional<std::vector<Label>>;
  Dwa none;
  Dwa accepting = chain({}, 1, {{0, 0x0001}});
  Dwa other_token = chain({}, 1, {{0, 0x0002}});
  Dwa by_default = chain({{0, DEFAULT_LABEL, 1, 0x00FF}}, 2, {{1, 0x00FF}});
  Dwa by_label = chain({{0, 7, 1, 0x00FF}}, 2, {{1, 0x00FF}});
  // A move whose weight misses everything that reaches it changes nothing.
  Dwa dead_move = chain({{0, 1, 1, 0x000F}, {1, 7, 2, 0xF000}}, 3, {{1, 0x000F}, {2, 0xFFFF}});
  // State 1 is reached with 0x000F, and 0x000F & 0xF000 is empty, so (1, 7) carries no weight in
  // dead_move and the two agree.
  Dwa live_only = chain({{0, 1, 1, 0x000F}}, 2, {{1, 0x000F}});
  // Differences on (5, 1) and on (3, 9): the witness is (3, 9).
  Dwa base = chain({{0, 5, 1, 0x00FF}, {0, 3, 2, 0x00FF}, {1, 1, 3, 0x00FF}, {2, 9, 3, 0x00FF}}, 4, {{3, 0x000F}});
  Dwa two_changes = base;
  // Word (5, 1) drops from 0x00FF & 0x00FF & 0x000F = 0x000F to 0x0007.
  two_changes.states[1].transitions.at(1).weight = weight_of_mask(0x0007);
  two_changes.states[2].transitions.at(9).weight = weight_of_mask(0x0007);
  // Differences on (5) and on (3, 9): the witness is (5).
  Dwa short_change = two_changes;
  // Restoring 0x00FF makes (5, 1) agree with base again. The new final weight gives (5) the weight
  // 0x0001, where base has none.
  short_change.states[1].transitions.at(1).weight = weight_of_mask(0x00FF);
  short_change.states[1].final_weight = weight_of_mask(0x0001);

  struct Case {
    const char* name;
    const Dwa& a;
    const Dwa& b;
    W expected;
  } cases[] = {
      {"itself", base, base, std::nullopt},
      {"two without states", none, none, std::nullopt},
      {"no states against an accepting start", none, accepting, std::vector<Label>{}},
      {"final weights differ in one token", accepting, other_token, std::vector<Label>{}},
      {"DEFAULT_LABEL is literal", by_default, by_label, std::vector<Label>{7}},
      {"a move nothing reaches", dead_move, live_only, std::nullopt},
      {"shortest then least", base, two_changes, std::vector<Label>{3, 9}},
      {"shorter wins", base, short_change, std::vector<Label>{5}},
  };
  for (const Case& c : cases) EXPECT_EQ(exact_dwa_equivalence(c.a, c.b), c.expected) << c.name;

  // With no final weight the loop accepts no word, just like the DWA without states, so the
  // refusal comes from the cycle and not from a difference in weights.
  Dwa loop = chain({{0, 1, 0, 0xFFFF}}, 1, {});
  for (auto [x, y] : {std::pair<const Dwa*, const Dwa*>{&none, &loop}, {&loop, &none}}) {
    try {
      exact_dwa_equivalence(*x, *y);
      ADD_FAILURE() << "a cycle must be refused";
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.display(), "Compilation error: exact weighted DWA equivalence currently supports only acyclic inputs");
    }
  }
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
