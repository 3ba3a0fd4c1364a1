/*
 * Tests the helpers that convert a DWA to an NWA, append one NWA to another, count what a DWA
 * holds and list its weights. Conversion and union are judged by the mask each word gets,
 * numbering and statistics by exact values.
 */
#include "automata/weighted_u32/dwa_helpers.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/weighted_oracle.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

TEST(DwaHelpers, ConversionsKeepWeightsAndNumbering) {
  RandomWeighted random(13);
  std::vector<Word> words = words_up_to(ALPHABET, 4);
  for (int round = 0; round < 30; ++round) {
    Dwa a = random.acyclic_dwa(1 + round % 5), b = random.acyclic_dwa(1 + round % 4);
    Nwa na = dwa_to_nwa(a);
    ASSERT_EQ(na.states.size(), a.states.size());
    EXPECT_EQ(na.starts, std::vector<StateId>{a.start_state});
    for (const Word& w : words) ASSERT_EQ(nwa_word_mask(na, w), dwa_word_mask(a, w));

    // The disjoint union gives every word the union of both weights.
    Nwa acc = na;
    Nwa nb = dwa_to_nwa(b);
    std::vector<StateId> shifted = nwa_append_states(acc, nb);
    // Appended states keep their order behind the existing ones, so the start of b moves up by the
    // number of states of a.
    EXPECT_EQ(shifted, std::vector<StateId>{static_cast<StateId>(a.states.size() + b.start_state)});
    // Appending leaves the starts alone; the caller has to install the returned ones for the new
    // part to take part.
    EXPECT_EQ(acc.starts, na.starts);
    Nwa both = na;
    both.starts = nwa_disjoint_union_append(both, nb, na.starts);
    for (const Word& w : words) {
      ASSERT_EQ(nwa_word_mask(both, w), static_cast<Mask>(dwa_word_mask(a, w) | dwa_word_mask(b, w)));
    }
  }
}

TEST(DwaHelpers, StatsAndWeightLists) {
  Weight shared = weight_of_mask(0x0103), other = weight_of_mask(0x0003);
  Dwa dwa;
  dwa.states.resize(3);
  dwa.states[0].final_weight = shared;
  dwa.states[0].transitions[5] = WeightedTarget{1, other};
  dwa.states[0].transitions[0x80000000u] = WeightedTarget{1, shared};
  dwa.states[0].transitions[7] = WeightedTarget{2, shared};
  dwa.states[1].final_weight = other;
  DwaStats stats = dwa_stats(dwa);
  EXPECT_EQ(stats.states, 3u);
  EXPECT_EQ(stats.transitions, 3u);
  // Labels 5 and 0x80000000 both lead from 0 to 1 and count as one pair; 0 to 2 is the second.
  EXPECT_EQ(stats.transition_pairs, 2u);
  // shared: two TSID entries; other: one; their token sets {0,1} (one range,
  // counted once) and {0} at TSID 2.
  EXPECT_EQ(stats.interned_ranges, 3u + 2u);

  std::vector<const Weight*> read = collect_dwa_weights(static_cast<const Dwa&>(dwa));
  // Two final weights and three moves. Each state gives its final weight before its moves, and
  // state 2, having neither, adds nothing.
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(*read[0], shared);
  EXPECT_EQ(*read[1], shared) << "the label with bit 31 set comes first";
  EXPECT_EQ(*read[2], other);
  EXPECT_EQ(*read[4], other);
  // The non-const overload points into the DWA itself, so writing through the pointers replaces
  // its weights in place.
  for (Weight* w : collect_dwa_weights(dwa)) *w = ds::full_weight();
  EXPECT_TRUE(ds::weight_is_full(dwa.states[0].transitions.at(7).weight));
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
