/*
 * Checks the general weighted determinizer in its ordinary and grouped modes. Random acyclic
 * automata are compared with a mask oracle for each listed word, the modes with each other, and
 * results under one and four threads with each other. Hand-built automata cover how weights are
 * united and carried along epsilon moves, how few interner entries a run may create, and how size
 * limits and bad state ids are reported. The last tests look at the index for final weights and at
 * the profiling output of the grouped entry point.
 */
#include "automata/weighted_u32/determinize.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <string>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "ds/interners.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

TEST(WeightedDeterminize, EveryWordKeepsItsWeightInBothModes) {
  RandomWeighted random(7);
  std::vector<Word> words = words_up_to(ALPHABET, 4);
  std::size_t weighted_words = 0;
  for (int round = 0; round < 200; ++round) {
    Nwa nwa = random.acyclic_nwa(round % 8);
    for (bool grouped : {false, true}) {
      Dwa dwa = weighted_determinize(nwa, grouped, false);
      ASSERT_EQ(dwa.start_state, 0u);
      for (const Word& w : words) {
        ASSERT_EQ(dwa_word_mask(dwa, w), nwa_word_mask(nwa, w))
            << "round " << round << " grouped " << grouped << " word length " << w.size();
        weighted_words += dwa_word_mask(dwa, w) != 0;
      }
    }
  }
  // Word comparisons also hold when both sides are empty, so this count proves that the random
  // input exercises real weights.
  EXPECT_GT(weighted_words, 400u) << "the random automata must accept something";
}

TEST(WeightedDeterminize, GroupedAndOrdinaryAreEquivalentAndPoolIndependent) {
  RandomWeighted random(11);
  for (int round = 0; round < 40; ++round) {
    Nwa nwa = random.acyclic_nwa(3 + round % 5);
    Dwa grouped = weighted_determinize(nwa, true, false);
    // The two modes are compared by language only; their state numbering need not agree.
    EXPECT_FALSE(exact_dwa_equivalence(grouped, weighted_determinize(nwa, false, false)).has_value());
    Dwa one, many;
    // `execute` returns only once the work is done, so both results are filled before they are
    // read. Unlike the modes, the thread counts must agree on numbering, as targets are compared
    // by id.
    tbb::task_arena(1).execute([&] { one = weighted_determinize(nwa, true, false); });
    tbb::task_arena(4).execute([&] { many = weighted_determinize(nwa, true, false); });
    ASSERT_EQ(one.states.size(), many.states.size());
    for (std::size_t s = 0; s < one.states.size(); ++s) {
      EXPECT_EQ(one.states[s].final_weight.has_value(), many.states[s].final_weight.has_value());
      if (one.states[s].final_weight) EXPECT_TRUE(ds::weight_eq(*one.states[s].final_weight, *many.states[s].final_weight));
      ASSERT_EQ(one.states[s].transitions.size(), many.states[s].transitions.size());
      // The transition counts were asserted equal, so looking up each label of one side in the
      // other covers both.
      for (const auto& [label, move] : one.states[s].transitions) {
        EXPECT_EQ(many.states[s].transitions.at(label).target, move.target);
      }
    }
  }
}

TEST(WeightedDeterminize, EdgeCases) {
  Nwa cyclic;
  cyclic.states.resize(2);
  nwa_add_transition(cyclic, 0, 1, 1, ds::full_weight());
  // The cycle runs 0 to 1 by label and back by epsilon, so a check that followed only labelled
  // moves would miss it.
  cyclic.states[1].epsilon.push_back(WeightedTarget{0, ds::full_weight()});
  cyclic.starts = {0};
  EXPECT_EQ(error_of([&] { weighted_determinize(cyclic, true, false); }),
            "Compilation error: weighted determinization currently supports only acyclic NWAs");

  Nwa no_starts;
  no_starts.states.resize(1);
  no_starts.states[0].final_weight = ds::full_weight();
  ::testing::internal::CaptureStderr();
  // The last argument is true here, yet an automaton without starts must still write nothing to
  // stderr.
  Dwa empty = weighted_determinize(no_starts, true, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(empty.states.size(), 1u);
  EXPECT_FALSE(empty.states[0].final_weight.has_value());

  // A repeated start behaves as one; a point and a wide contribution on one
  // label into one target unite; a label with only empty contributions has no
  // move; an epsilon edge carries the residual on.
  Weight a = weight_of_mask(0x0003), b = weight_of_mask(0x0030), f = weight_of_mask(0x00FF);
  Nwa nwa;
  nwa.states.resize(4);
  nwa.starts = {0, 0, 1};
  nwa.states[0].final_weight = f;
  nwa_add_transition(nwa, 0, 0x80000000u, 2, a);
  nwa_add_transition(nwa, 1, 0x80000000u, 2, b);
  nwa_add_transition(nwa, 1, 5, 2, weight_of_mask(0));
  nwa.states[2].epsilon.push_back(WeightedTarget{3, weight_of_mask(0x0011)});
  nwa.states[3].final_weight = ds::full_weight();
  Dwa dwa = weighted_determinize(nwa, true, false);
  ASSERT_TRUE(dwa.states[0].final_weight.has_value());
  EXPECT_TRUE(ds::weight_eq(*dwa.states[0].final_weight, f));
  EXPECT_EQ(dwa.states[0].transitions.count(5), 0u);
  // Start 0 gives 0x0003 and start 1 gives 0x0030 into state 2, so the edge holds 0x0033. The
  // epsilon move narrows that to 0x0033 ∩ 0x0011 = 0x0011, which state 3 accepts in full.
  const WeightedTarget& move = dwa.states[0].transitions.at(0x80000000u);
  EXPECT_EQ(mask_of_weight(move.weight), 0x0033);
  EXPECT_EQ(mask_or_zero(dwa.states[move.target].final_weight), 0x0011);
}

// During a compile dead interner entries keep their contents until the
// compile ends, so the contributions of one label into one target must be
// united without interning their partial unions: thousands of weights over
// several TSIDs would otherwise hold the square of their number in ranges.
TEST(WeightedDeterminize, ManyContributionsInternOnlyTheirUnions) {
  // Leftovers of earlier tests are cleared before the guard is taken, so that the counts below
  // start from a known state.
  ds::clear_stale_weights();
  ds::ActiveCompileGuard compile;
  constexpr std::uint32_t n = 3000;
  Nwa nwa;
  nwa.states.resize(3);
  nwa.starts = {0};
  nwa.states[1].final_weight = ds::full_weight();
  nwa.states[2].final_weight = ds::full_weight();
  std::vector<Weight> parts[3];
  for (std::uint32_t k = 0; k < n; ++k) {
    ds::WeightBuilder b;
    // Steps of 2 and 3 keep the tokens from being neighbours, so united sets cannot collapse into
    // one long range and the union stays as large as its inputs.
    b.push(0, 1, ds::intern_token_set(ds::RangeSet::single(700000 + 2 * k)));
    b.push(3, 3, ds::intern_token_set(ds::RangeSet::single(900000 + 3 * k)));
    Weight weight = b.finish();
    // Targets alternate between 1 and 2. State 0 is never a target, which leaves parts[0] free to
    // collect the weights of both.
    StateId target = 1 + k % 2;
    parts[target].push_back(weight);
    parts[0].push_back(weight);
    nwa_add_transition(nwa, 0, 4, target, weight);
  }
  // Counted after the inputs are interned, so the difference holds only what the determinizer
  // itself adds.
  const ds::InternerCounts before = ds::interner_counts();
  Dwa dwa = weighted_determinize(nwa, true, false);
  const ds::InternerCounts after = ds::interner_counts();
  // Two residuals and the edge weight, each of two fresh token sets.
  EXPECT_EQ(after.token_set_entries - before.token_set_entries, 6u);
  EXPECT_EQ(after.weight_entries - before.weight_entries, 3u);

  // The reference unites one weight at a time and so interns each partial union. It must run after
  // the second count, or it would spoil the comparison.
  auto chain = [](const std::vector<Weight>& ws) {
    Weight acc = ws[0];
    for (std::size_t i = 1; i < ws.size(); ++i) acc = ds::union_two_weights(acc, ws[i]);
    return acc;
  };
  ASSERT_EQ(dwa.states.size(), 2u);
  const WeightedTarget& move = dwa.states[0].transitions.at(4);
  EXPECT_TRUE(ds::weight_eq(move.weight, chain(parts[0])));
  ASSERT_TRUE(dwa.states[move.target].final_weight.has_value());
  // Both targets end up in one subset and are final with full weight, so its final weight is the
  // union of all parts, the same as the edge weight.
  EXPECT_TRUE(ds::weight_eq(*dwa.states[move.target].final_weight, chain(parts[0])));
}

TEST(WeightedDeterminize, StatesOutsideTheNwaStopAsInternalErrors) {
  Nwa single;  // a label with one pair into a missing state
  single.states.resize(1);
  single.starts = {0};
  nwa_add_transition(single, 0, 1, 7, ds::full_weight());
  Nwa parallel = single;  // two pairs on one label
  // `parallel` starts as a copy of `single`, so label 1 now has targets 7 and 8, neither of which
  // exists.
  nwa_add_transition(parallel, 0, 1, 8, ds::full_weight());
  Nwa missing_start;
  missing_start.states.resize(1);
  missing_start.starts = {3};
  for (const Nwa* nwa : {&single, &parallel, &missing_start}) {
    // Bad ids must surface as InternalStop in both modes, whether they sit on a lone pair, on
    // several pairs or in the start list.
    for (bool grouped : {false, true}) EXPECT_THROW(weighted_determinize(*nwa, grouped, false), InternalStop);
  }
}

// Words of length `length` over {1, 2} whose label `tail` places before the
// end is 1: the subsets remember the last `tail` labels, so the subset
// construction grows as 2^tail while the NWA stays linear.
Nwa exploding_nwa(StateId length, StateId tail) {
  Nwa nwa;
  // For length 12 and tail 6 this gives 19 states: the chain 0 to 12 and the tail 13 to 18.
  nwa.states.resize(length + 1 + tail);
  nwa.starts = {0};
  Weight full = ds::full_weight();
  StateId first_tail = length + 1;
  for (StateId i = 0; i < length; ++i) {
    for (Label l : {1u, 2u}) nwa_add_transition(nwa, i, l, i + 1, full);
    // Label 1 leads both along the chain and into the tail. This choice multiplies the subsets,
    // because each earlier 1 leaves its own tail state in the set.
    nwa_add_transition(nwa, i, 1, first_tail, full);
  }
  // The loop ends one short of the last state, which has no moves and is the only final one.
  for (StateId j = first_tail; j + 1 < nwa.states.size(); ++j) {
    for (Label l : {1u, 2u}) nwa_add_transition(nwa, j, l, j + 1, full);
  }
  nwa.states.back().final_weight = full;
  return nwa;
}

TEST(WeightedDeterminize, SubsetConstructionStopsAtItsLimits) {
  Nwa nwa = exploding_nwa(12, 6);
  for (bool grouped : {false, true}) {
    // The run under the default limits shows that the full result really exceeds 100 states, so
    // the refusal below comes from a limit that is truly crossed.
    EXPECT_GT(weighted_determinize(nwa, grouped, false).states.size(), 100u);
    // Each call sets one limit low and the other far out of reach, so the message can only come
    // from the limit under test.
    EXPECT_EQ(error_of([&] { weighted_determinize(nwa, grouped, false, DeterminizeLimits{100, 1u << 24}); }),
              "Compilation error: weighted determinization is too large to compile (more than 100 automaton states)");
    EXPECT_EQ(error_of([&] { weighted_determinize(nwa, grouped, false, DeterminizeLimits{1u << 20, 300}); }),
              "Compilation error: weighted determinization is too large to compile (more than 300 subset entries)");
  }
}

TEST(WeightedDeterminize, FinalWeightIndexThresholds) {
  auto striped = [](std::uint32_t runs) {
    ds::WeightBuilder builder;
    // Using only even TSIDs leaves a gap after each entry, so neighbours with the same token set
    // cannot join and the weight keeps exactly `runs` runs.
    for (std::uint32_t i = 0; i < runs; ++i) builder.push(2 * i, 2 * i, ds::intern_token_set(ds::RangeSet::single(1)));
    return builder.finish();
  };
  Nwa nwa;
  nwa.states.resize(2);
  // 32 runs and 31 runs lie on either side of the index threshold: the first weight is indexed,
  // the second is not.
  nwa.states[0].final_weight = striped(32);
  nwa.states[1].final_weight = striped(31);
  FinalWeightIndex index = build_final_weight_index(nwa.states);
  EXPECT_TRUE(index.contains(nwa.states[0].final_weight->identity()));
  EXPECT_FALSE(index.contains(nwa.states[1].final_weight->identity()));
  // The index may only speed up the intersection, so its result must match the plain one for short
  // residuals and for one with more runs than the final weight.
  for (std::uint32_t residual_runs : {1u, 8u, 9u, 40u}) {
    Weight r = striped(residual_runs);
    EXPECT_TRUE(ds::weight_eq(intersect_with_final_index(r, *nwa.states[0].final_weight, index),
                              ds::intersect_weights(r, *nwa.states[0].final_weight)));
  }
  // The same final state twice in a subset: (A ∪ B) ∩ f.
  Nwa one;
  one.states.resize(1);
  one.states[0].final_weight = weight_of_mask(0x0F0F);
  std::vector<SubsetEntry> subset{{0, weight_of_mask(0x0003)}, {0, weight_of_mask(0x0300)}};
  // The union is 0x0003 ∪ 0x0300 = 0x0303, which lies wholly within 0x0F0F. The index passed is
  // empty, so the result must not depend on the weight being indexed.
  EXPECT_EQ(mask_of_weight(subset_final_weight(one, subset, {})), 0x0303);
}

TEST(WeightedDeterminize, GroupedEntryProfileAndCrossCheck) {
  RandomWeighted random(3);
  Nwa nwa = random.acyclic_nwa(5);
  nwa.starts = {0};
  {
    ScopedEnv profile("QUARVEL_PROFILE_DETERMINIZE", "1");
    // The equivalence line is expected below although this variable is 0.
    ScopedEnv check("QUARVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", "0");
    ::testing::internal::CaptureStderr();
    determinize_grouped_weight(nwa);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t cache = err.find("[quarvel/profile][determinize_scoped_weight_cache] intersections=");
    std::size_t groups = err.find("[quarvel/profile][determinize_final_groups] entries=");
    std::size_t shape = err.find("[quarvel/profile][determinize_final_shape] pairs=");
    std::size_t main = err.find("[quarvel/profile][determinize] nwa_states=5 dwa_states=");
    std::size_t check_line = err.find("[quarvel/profile][determinize_grouped_weight_equivalence] result=equivalent\n");
    // A failed `find` gives npos, the largest value. Once the last line is known to be present,
    // the chain of less-than checks also proves that the earlier ones were found.
    ASSERT_NE(check_line, std::string::npos) << err;
    EXPECT_LT(cache, groups);
    EXPECT_LT(groups, shape);
    EXPECT_LT(shape, main);
    EXPECT_LT(main, check_line);
    EXPECT_NE(err.find(" weight_grouped_transitions=true "), std::string::npos);
    EXPECT_EQ(err.find("weight_grouped_transitions=false"), std::string::npos) << "the reference run prints nothing";
  }
  // 0xFFFFFFF9 is 2^32 - 7 and is printed as -7, since the message shows labels as signed 32-bit
  // numbers.
  std::vector<Label> witness{3, 0xFFFFFFF9u};
  EXPECT_EQ(grouped_determinize_mismatch(witness).display(),
            "Compilation error: grouped-weight determinization differs from the ordinary path on labels [3, -7]");
  // `message` leaves out the "Compilation error: " prefix that `display` adds, and an empty
  // witness prints as an empty pair of brackets.
  EXPECT_EQ(grouped_determinize_mismatch({}).message(),
            "grouped-weight determinization differs from the ordinary path on labels []");
  {
    ScopedEnv profile("QUARVEL_PROFILE_DETERMINIZE", "true");
    ScopedEnv check("QUARVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", "");
    ::testing::internal::CaptureStderr();
    determinize_grouped_weight(nwa);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only the exact value 1 turns profiling on";
  }
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
