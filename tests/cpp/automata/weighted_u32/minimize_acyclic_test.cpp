/*
 * Tests acyclic weighted DWA minimization by comparing the 16-bit mask of a word before and after,
 * on random automata and on small handmade ones. Most inputs run twice, once with the small direct
 * path allowed and once with it switched off through the environment, so both paths face the same
 * checks. A numbering helper tests the shape of the random results, and captured profile lines
 * show which path ran. Two further tests skip the minimizer and call the weight push and the state
 * reconstruction directly to pin their counters.
 */
#include "automata/weighted_u32/minimize_acyclic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "automata/weighted_u32/weight_push.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// With `direct_allowed` the minimizer chooses its own path, so a large input may still take the
// general one. Otherwise the variable stays set until the result is built, and the guard's
// destructor then unsets it, so later calls are unaffected.
Dwa minimized(const Dwa& dwa, bool direct_allowed) {
  if (direct_allowed) return weighted_dwa_minimize(dwa, false);
  ScopedEnv off("QUARVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  return weighted_dwa_minimize(dwa, false);
}

// Output numbering: moves lead to lower numbers, the start is the last state,
// and every state can still accept something and (`check_reached`) is
// reachable. The general push keeps an EMPTY move into a state that accepts
// everything, and such a move still makes its target reachable while the
// result drops it, so that target may stay behind unreachable.
void expect_numbered_and_trim(const Dwa& out, const char* context, bool check_reached) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_FALSE(out.states.empty()) << context;
  if (out.states.size() > 1) EXPECT_EQ(out.start_state, out.states.size() - 1) << context;
  std::vector<bool> live(out.states.size(), false);
  // One ascending pass settles liveness, because moves lead to lower numbers: `live[move.target]`
  // is final before state `s` reads it. A present but EMPTY final weight does not count as
  // accepting.
  for (std::size_t s = 0; s < out.states.size(); ++s) {
    live[s] = out.states[s].final_weight && !ds::weight_is_empty(*out.states[s].final_weight);
    for (const auto& [label, move] : out.states[s].transitions) {
      EXPECT_LT(move.target, s) << context;
      EXPECT_FALSE(ds::weight_is_empty(move.weight)) << context;
      live[s] = live[s] || live[move.target];
    }
  }
  if (out.states.size() == 1 && !live[0]) return;  // the one-state automaton of a dead start
  std::vector<bool> reached(out.states.size(), false);
  reached[out.start_state] = true;
  // The mirror pass runs from the start downwards. All moves into `s` come from higher numbers, so
  // `reached[s]` is settled when the loop gets there. The test `s-- > 0` compares before
  // decrementing, which lets the unsigned index visit 0 and stop.
  for (std::size_t s = out.states.size(); s-- > 0;) {
    if (!reached[s]) continue;
    for (const auto& [label, move] : out.states[s].transitions) reached[move.target] = true;
  }
  for (std::size_t s = 0; s < out.states.size(); ++s) {
    EXPECT_TRUE(live[s]) << context << ": state " << s;
    if (check_reached) EXPECT_TRUE(reached[s]) << context << ": state " << s;
  }
}

TEST(WeightedDwaMinimize, EveryWordKeepsItsWeightOnBothPaths) {
  RandomWeighted random(21);
  std::vector<Word> words = words_up_to(ALPHABET, 5);
  std::size_t shrunk = 0;
  for (int round = 0; round < 150; ++round) {
    // Odd rounds give random acyclic automata of 2, 4, 6 or 8 states; even rounds give one to
    // three layers of two or four similar states below a separate start.
    Dwa dwa = round % 2 ? random.acyclic_dwa(1 + round % 8) : random.layered_dwa(1 + round % 3, 2 + round % 4);
    for (bool direct : {true, false}) {
      Dwa out = minimized(dwa, direct);
      expect_numbered_and_trim(out, direct ? "direct" : "general", direct);
      for (const Word& w : words) {
        ASSERT_EQ(dwa_word_mask(out, w), dwa_word_mask(dwa, w)) << "round " << round << " direct " << direct;
      }
      // Counted for the direct run alone, so the total is at most 150 and the floor below asks for
      // more than a third of the rounds. Without it, a minimizer that returned its input could
      // pass the word comparison.
      if (direct) shrunk += out.states.size() < dwa.states.size();
    }
  }
  EXPECT_GT(shrunk, 50u);
}

TEST(WeightedDwaMinimize, Cases) {
  // The masks share no bit: `a` covers tokens 0 and 1 of TSID 0, `b` the same tokens of TSID 1.
  // Their intersection is therefore empty and their union is 0x0033.
  Weight a = weight_of_mask(0x0003), b = weight_of_mask(0x0030);
  {
    Dwa none;
    EXPECT_TRUE(weighted_dwa_minimize(none, false).states.empty());
  }
  {
    Dwa one;
    one.states.resize(1);
    one.states[0].final_weight = a;
    Dwa out = weighted_dwa_minimize(one, false);
    ASSERT_EQ(out.states.size(), 1u);
    EXPECT_EQ(*out.states[0].final_weight, a);
  }
  for (bool direct : {true, false}) {
    // Nothing reachable accepts: the one-state automaton with start 0.
    Dwa dead;
    dead.states.resize(3);
    dead.start_state = 2;
    // The only path from the start carries `a` into a state whose final weight is `b`, and 0x0003
    // & 0x0030 is 0. State 0 does accept, but no move enters it, so it must not keep the result
    // alive.
    dead.states[2].transitions[1] = WeightedTarget{1, a};
    dead.states[1].final_weight = b;
    dead.states[0].final_weight = a;
    Dwa out = minimized(dead, direct);
    ASSERT_EQ(out.states.size(), 1u);
    EXPECT_EQ(out.start_state, 0u);
    EXPECT_TRUE(out.states[0].transitions.empty());
    EXPECT_FALSE(out.states[0].final_weight.has_value());

    // Leaves without moves share output state 0 with the union of their finals.
    Dwa leaves;
    leaves.states.resize(3);
    leaves.start_state = 0;
    leaves.states[0].transitions[0x80000000u] = WeightedTarget{1, a};
    leaves.states[0].transitions[4] = WeightedTarget{2, b};
    leaves.states[1].final_weight = a;
    leaves.states[2].final_weight = b;
    out = minimized(leaves, direct);
    ASSERT_EQ(out.states.size(), 2u);
    EXPECT_EQ(out.start_state, 1u);
    // Merging is possible because the move weights still tell the words apart: label 4 carries
    // 0x0030, and 0x0030 & 0x0033 gives 0x0030 again, the weight the word had before.
    EXPECT_EQ(mask_or_zero(out.states[0].final_weight), 0x0033);

    // Targets and a start outside the state list are left alone.
    Dwa outside = leaves;
    // The list has three states, so target 17 does not exist. The valid move on 4 must keep its
    // weight beside it.
    outside.states[0].transitions[9] = WeightedTarget{17, a};
    out = minimized(outside, direct);
    EXPECT_EQ(dwa_word_mask(out, {4}), 0x0030);
    // Start 5 is outside the three states too, and the result is a single state rather than an
    // empty list.
    outside.start_state = 5;
    EXPECT_EQ(minimized(outside, direct).states.size(), 1u);

    // A FULL final weight against a present EMPTY one: on the overlap of
    // the supports one state accepts and the other does not, so they stay
    // apart (reading FULL as its stored entry alone would merge them).
    Dwa full_final;
    // The words weigh 0 for {1}, 0xFFFF for {3}, and 0x0003 for both {1, 2} and {3, 2}. If states
    // 1 and 2 shared one FULL final weight, {1} would rise from 0 to 0x0003.
    full_final.states.resize(4);
    full_final.start_state = 3;
    full_final.states[0].final_weight = ds::full_weight();
    full_final.states[1].final_weight = ds::empty_weight();
    full_final.states[1].transitions[2] = WeightedTarget{0, a};
    full_final.states[2].final_weight = ds::full_weight();
    full_final.states[2].transitions[2] = WeightedTarget{0, a};
    full_final.states[3].transitions[1] = WeightedTarget{1, a};
    full_final.states[3].transitions[3] = WeightedTarget{2, ds::full_weight()};
    out = minimized(full_final, direct);
    for (const Word& w : std::vector<Word>{{1}, {3}, {1, 2}, {3, 2}}) {
      EXPECT_EQ(dwa_word_mask(out, w), dwa_word_mask(full_final, w)) << "word of " << w.size() << " from " << w[0];
    }

    // A cycle comes back unchanged.
    Dwa cyclic;
    cyclic.states.resize(2);
    cyclic.states[0].transitions[1] = WeightedTarget{1, a};
    cyclic.states[1].transitions[2] = WeightedTarget{0, b};
    cyclic.states[1].final_weight = a;
    out = minimized(cyclic, direct);
    ASSERT_EQ(out.states.size(), 2u);
    EXPECT_EQ(out.states[1].transitions.at(2).target, 0u);
    EXPECT_EQ(out.states[0].transitions.at(1).weight, a);
  }
}

// A start with `leaves` moves to distinct final leaves, padded with
// unreachable states up to `states`.
Dwa fan(std::size_t leaves, std::size_t states) {
  // Needs `leaves` < `states`, since leaf `i` is stored at index `i` after the start at 0. Final
  // weights repeat with period 8: leaf 1 and leaf 9 both accept 0x0002. Each lies inside the move
  // weight 0x00FF, so the word of label `i` weighs exactly the final of its leaf.
  Dwa dwa;
  dwa.states.resize(states);
  dwa.start_state = 0;
  for (std::size_t i = 1; i <= leaves; ++i) {
    dwa.states[0].transitions[static_cast<Label>(i)] = WeightedTarget{static_cast<StateId>(i), weight_of_mask(0x00FF)};
    dwa.states[i].final_weight = weight_of_mask(static_cast<Mask>(1u << (i % 8)));
  }
  return dwa;
}

// Runs the minimizer only for what it writes to stderr and drops the automaton. Timing values
// become T while the optional suffix is kept, so `_ms=1.5` turns into `_ms=T` and `_ms_total=2`
// into `_ms_total=T`, which makes the text of two runs comparable.
std::string profile_tags(const Dwa& dwa, bool direct_allowed) {
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  minimized(dwa, direct_allowed);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Timings vary; the tags and counts must not.
  return std::regex_replace(err, std::regex("_ms(_total)?=[0-9.]+"), "_ms$1=T");
}

TEST(WeightedDwaMinimize, DirectAndGeneralPathsAcrossTheirBounds) {
  struct Case {
    // The first row sits on both limits, 64 moves and 128 states, and still goes direct. The next
    // two exceed one limit each, by a single state or a single move, and must fall back to the
    // general path.
    std::size_t leaves, states;
    bool direct;
  } cases[] = {{64, 128, true}, {64, 129, false}, {65, 128, false}, {3, 128, true}};
  for (const Case& c : cases) {
    Dwa dwa = fan(c.leaves, c.states);
    Dwa fast = minimized(dwa, true), general = minimized(dwa, false);
    ASSERT_EQ(fast.states.size(), general.states.size()) << c.leaves << "/" << c.states;
    // Labels 0 and `leaves + 1` have no move from the start, so the loop also checks a word of
    // weight 0 at either end.
    for (Label l = 0; l <= c.leaves + 1; ++l) {
      EXPECT_EQ(dwa_word_mask(fast, {l}), dwa_word_mask(dwa, {l}));
      EXPECT_EQ(dwa_word_mask(general, {l}), dwa_word_mask(dwa, {l}));
    }
    std::string with = profile_tags(dwa, true), without = profile_tags(dwa, false);
    EXPECT_EQ(with.find("[weighted_dwa_minimize_small_direct] input_states=") != std::string::npos, c.direct) << with;
    if (!c.direct) {
      EXPECT_EQ(with, without) << "a direct path that gives up leaves no trace";
    }
    // The counts describe the input as given: the unreachable padding states are included, and the
    // moves are those of the start alone.
    EXPECT_NE(without.find("[quarvel/profile][weighted_dwa_minimize] input_states=" + std::to_string(c.states) +
                           " input_transitions=" + std::to_string(c.leaves)),
              std::string::npos)
        << without;
  }
  // 8 leaves of one final weight merge into one state.
  Dwa same = fan(8, 9);
  // The start has no final weight and must stay that way, hence the guard. What remains is the
  // start and one shared leaf.
  for (DwaState& s : same.states) {
    if (s.final_weight) s.final_weight = weight_of_mask(0x0001);
  }
  EXPECT_EQ(minimized(same, true).states.size(), 2u);
}

TEST(WeightPush, CountersOfTheGeneralPush) {
  // Seven and eight moves into one target lie on either side of the point where the push builds an
  // intersection index for that target. With eight, one index is built and used eight times.
  for (std::size_t into : {7u, 8u}) {
    Dwa dwa;
    dwa.states.resize(into + 1);
    dwa.states[0].final_weight = weight_of_mask(0x00F0);
    for (std::size_t s = 1; s <= into; ++s) dwa.states[s].transitions[1] = WeightedTarget{0, weight_of_mask(0x0F3F)};
    std::vector<StateId> order = *topological_state_order(dwa.states);
    PushCounters first, second;
    std::vector<Weight> supports = general_push(dwa, order, false, first);
    EXPECT_EQ(first.intersection_indexes, into >= 8 ? 1u : 0u);
    EXPECT_EQ(first.indexed_intersection_uses, into >= 8 ? into : 0u);
    EXPECT_EQ(first.pushed_transitions, into);
    // The move weight narrows to what its target can accept: 0x0F3F & 0x00F0 is 0x0030. The push
    // rewrites `dwa` in place, so the second call finds moves already at 0x0030 and changes none.
    EXPECT_EQ(mask_of_weight(supports[1]), 0x0030);
    general_push(dwa, order, false, second);
    EXPECT_EQ(second.pushed_transitions, 0u) << "an automaton already pushed stays as it is";
  }
}

TEST(WeightedDwaMinimize, ReconstructionCounters) {
  std::vector<PendingClass> pending(3);
  // Seventeen weights make a batch just over 16. Bit 0 occurs twice, for `i` 0 and 16, and the
  // union of all of them is the whole universe.
  for (int i = 0; i < 17; ++i) pending[0].final_weights.push_back(weight_of_mask(static_cast<Mask>(1u << (i % 16))));
  // Sixteen weights are not over 16, so this batch leaves the over-16 counter alone. Its union is
  // empty, which must give no final weight at all rather than a present EMPTY one.
  for (int i = 0; i < 16; ++i) pending[1].final_weights.push_back(ds::empty_weight());
  pending[1].transitions[3] = {0, std::vector<Weight>(16, weight_of_mask(0x0001))};
  pending[2].transitions[4] = {1, std::vector<Weight>(17, ds::empty_weight())};
  ReconstructCounters c;
  std::vector<DwaState> states = reconstruct_dwa_states(std::move(pending), c);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(mask_or_zero(states[0].final_weight), UNIVERSE);
  EXPECT_FALSE(states[1].final_weight.has_value());
  EXPECT_EQ(states[1].transitions.at(3).target, 0u);
  EXPECT_TRUE(states[2].transitions.empty());
  EXPECT_EQ(c.final_pending_weights, 33u);
  EXPECT_EQ(c.max_final_pending_weights, 17u);
  EXPECT_EQ(c.final_batches_over_16, 1u);
  // The move of class 2 is dropped because its union is empty, yet its batch still counts: 16 + 17
  // pending weights make 33, the largest batch is 17, and one batch is over 16.
  EXPECT_EQ(c.transition_batches, 2u);
  EXPECT_EQ(c.transition_pending_weights, 33u);
  EXPECT_EQ(c.max_transition_pending_weights, 17u);
  EXPECT_EQ(c.transition_batches_over_16, 1u);
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
