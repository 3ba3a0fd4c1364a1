/*
 * Checks that subtracting a state's final weight from its outgoing transitions drops those left
 * with nothing, narrows those partly covered and leaves disjoint ones alone. Weights are built
 * from one TSID range and one token range, so expected results can be worked out by hand. The
 * subtraction edits the state in place, so the tests inspect the same object afterwards.
 */
#include "automata/dwa_final_weight.hpp"

#include <gtest/gtest.h>

#include "ds/token_set.hpp"

namespace quarvel::automata {
namespace {

ds::TokenSet tokens(std::uint32_t first, std::uint32_t last) {
  ds::RangeSet set;
  set.insert_range(first, last);
  return ds::intern_token_set(std::move(set));
}

// One entry: TSIDs [tsid_first, tsid_last] hold tokens [first, last].
Weight weight_of(std::uint32_t tsid_first, std::uint32_t tsid_last, std::uint32_t first, std::uint32_t last) {
  ds::WeightBuilder builder;
  builder.push(tsid_first, tsid_last, tokens(first, last));
  return builder.finish();
}

TEST(DwaFinalWeightTest, SubtractsTheFinalWeightFromEveryTransition) {
  DwaState state;
  const Weight inside = weight_of(0, 0, 2, 3);
  const Weight untouched = weight_of(5, 5, 0, 9);
  state.transitions.insert_or_assign(0x80000001u, WeightedTarget{1, inside});     // removed
  // TSID 0 loses tokens 0..9 to the final weight, which has no entry for TSID 1, so only TSID 1
  // with 0..9 remains.
  state.transitions.insert_or_assign(4, WeightedTarget{2, weight_of(0, 1, 0, 9)});  // shrinks
  state.transitions.insert_or_assign(DEFAULT_LABEL, WeightedTarget{3, untouched});  // same record
  state.final_weight = weight_of(0, 0, 0, 9);
  // Copied before the call, so the last check can tell whether the subtraction altered the final
  // weight itself.
  const Weight final_weight = *state.final_weight;

  ds::WeightOpMemos memos;
  subtract_final_weight_from_transitions(memos, state);
  ASSERT_EQ(state.transitions.size(), 2u);
  EXPECT_FALSE(state.transitions.contains(0x80000001u));
  EXPECT_TRUE(ds::weight_eq(state.transitions.at(4).weight, weight_of(1, 1, 0, 9)));
  EXPECT_EQ(state.transitions.at(4).target, 2u);
  EXPECT_TRUE(state.transitions.at(DEFAULT_LABEL).weight == untouched);
  EXPECT_TRUE(*state.final_weight == final_weight);
}

TEST(DwaFinalWeightTest, NoOrEmptyFinalWeightChangesNothing) {
  // False leaves the final weight unset; true sets one that holds nothing to subtract.
  for (bool empty_final : {false, true}) {
    DwaState state;
    const Weight w = weight_of(0, 3, 1, 1);
    state.transitions.insert_or_assign(1, WeightedTarget{0, w});
    if (empty_final) state.final_weight = ds::empty_weight();
    ds::WeightOpMemos memos;
    subtract_final_weight_from_transitions(memos, state);
    ASSERT_EQ(state.transitions.size(), 1u);
    EXPECT_TRUE(state.transitions.at(1).weight == w);
  }
}

}  // namespace
}  // namespace quarvel::automata
