// The passes of the parser-DWA build on small hand-built automata.
#include <gtest/gtest.h>

#include <random>

#include "compiler/stages/parser_dwa/fallback_determinize.hpp"
#include "compiler/stages/parser_dwa/final_subtraction.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "compiler/stages/parser_dwa/rewrites.hpp"
#include "compiler/stages/parser_dwa/support_determinize.hpp"

namespace quarvel::compiler::stages::parser_dwa {
namespace {

using namespace testing;
using testing::w_of;

Weight w_of(std::initializer_list<std::uint32_t> tokens) {
  Mask m;
  for (std::uint32_t t : tokens) m = m | Mask::token(0, t);
  return weight_of(m);
}

TEST(FallbackDeterminize, SingletonsAreFullInNormalizedModeAndWeightedInLegacyMode) {
  // Start (with a DEFAULT_LABEL move, so not the fast path) reaches state 1
  // on labels 1 and 2 with different weights, and on every other value.
  Dwa in;
  in.states.resize(2);
  in.states[0].transitions.insert({1, {1, w_of(0)}});
  in.states[0].transitions.insert({2, {1, w_of(1)}});
  in.states[0].transitions.insert({DEFAULT_LABEL, {1, w_of(5)}});
  in.states[1].final_weight = ds::full_weight();
  const std::vector<FallbackExpansion> none;
  const Dwa normalized = determinize_parser_fallback(in, none, 4, true);
  const Dwa legacy = determinize_parser_fallback(in, none, 4, false);
  const auto& n0 = normalized.states[0].transitions;
  EXPECT_EQ(n0.at(1).target, n0.at(2).target);
  EXPECT_NE(legacy.states[0].transitions.at(1).target, legacy.states[0].transitions.at(2).target);
  // The member's own labels also carry its fallback contribution.
  EXPECT_EQ(mask_of(n0.at(1).weight), Mask::token(0, 0) | Mask::token(0, 5));
  for (const Stack& s : std::vector<Stack>{{1}, {2}, {3}, {0, 1}, {}})
    EXPECT_EQ(dwa_allowed(normalized, s), dwa_allowed(legacy, s)) << s.size();
  EXPECT_EQ(dwa_allowed(normalized, {3}), Mask::token(0, 5));
}

TEST(FallbackDeterminize, ExpansionsDecideWhereAMemberDefaultIsFollowed) {
  // Start: 1 -> A, DEFAULT -> B. A: label 3 -> leaf {0}. B: DEFAULT -> leaf {1}.
  // The subset {A, B}: B's default is followed on 3 only when B's expansion
  // holds 3 (or is All).
  Dwa in;
  in.states.resize(5);
  in.states[0].transitions.insert({1, {1, ds::full_weight()}});
  in.states[0].transitions.insert({DEFAULT_LABEL, {2, ds::full_weight()}});
  in.states[1].transitions.insert({3, {3, ds::full_weight()}});
  in.states[2].transitions.insert({DEFAULT_LABEL, {4, ds::full_weight()}});
  in.states[3].final_weight = w_of(0);
  in.states[4].final_weight = w_of(1);
  FallbackExpansion labels{FallbackExpansion::Kind::Labels, {std::uint64_t{1} << 3}};
  const struct {
    FallbackExpansion b;
    Mask on_3;
  } rows[] = {{{}, Mask::token(0, 0)},
              {{FallbackExpansion::Kind::All, {}}, Mask::token(0, 0) | Mask::token(0, 1)},
              {labels, Mask::token(0, 0) | Mask::token(0, 1)}};
  for (const auto& row : rows) {
    const std::vector<FallbackExpansion> x{{}, {}, row.b};
    const Dwa out = determinize_parser_fallback(in, x, 8, true);
    EXPECT_EQ(dwa_allowed(out, {3, 1}), row.on_3);
    EXPECT_EQ(dwa_allowed(out, {5, 1}), Mask::token(0, 1));  // unlisted: the default
    EXPECT_EQ(dwa_allowed(out, {3, 2}), Mask::token(0, 1));  // start default, then B's default
  }
}

// The union reading: at each depth both the value's own move and the
// DEFAULT_LABEL move are followed.
Mask union_reading(const Dwa& d, StateId s, const Stack& stack, std::size_t depth, const Mask& along) {
  Mask out = along & mask_of(d.states[s].final_weight);
  if (depth == 0) return out;
  const std::uint32_t v = stack[depth - 1];
  for (automata::Label l : {v, DEFAULT_LABEL}) {
    auto it = d.states[s].transitions.find(l);
    if (it != d.states[s].transitions.end())
      out = out | union_reading(d, it->second.target, stack, depth - 1, along & mask_of(it->second.weight));
  }
  return out;
}

Dwa random_acyclic_dwa(std::mt19937& rng, std::uint32_t n) {
  Dwa in;
  in.states.resize(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (automata::Label l : {0u, 1u, 2u, DEFAULT_LABEL})
      if (rng() % 3) {
        const auto target = static_cast<automata::StateId>(s + 1 + rng() % (n - s - 1));
        const auto a = static_cast<std::uint32_t>(rng() % 4), b = static_cast<std::uint32_t>(rng() % 4);
        in.states[s].transitions.insert({l, {target, w_of({a, b})}});
      }
    if (rng() % 3 == 0) in.states[s].final_weight = w_of(rng() % 4);
  }
  in.states[n - 1].final_weight = w_of({0, 1, 2, 3});
  return in;
}

// With every expansion All, the fallback output read explicit-wins allows
// on every stack what the input allows read as a union.
TEST(FallbackDeterminize, RandomAcyclicInputsKeepTheUnionReading) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 3 + rng() % 4;
    const Dwa in = random_acyclic_dwa(rng, n);
    const std::vector<FallbackExpansion> all(n, FallbackExpansion{FallbackExpansion::Kind::All, {}});
    for (bool normalize : {true, false}) {
      const Dwa out = determinize_parser_fallback(in, all, 3, normalize);
      for (const Stack& stack : stages::testing::all_stacks(3, 3))
        ASSERT_EQ(dwa_allowed(out, stack), union_reading(in, in.start_state, stack, stack.size(), Mask::all()))
            << "round " << round << (normalize ? " normalized" : " legacy");
    }
  }
}

// The default-label sweeps and the final-weight subtraction keep the union
// reading on every stack deep enough to end no reading early.
TEST(DefaultLabels, RandomAcyclicInputsKeepTheUnionReading) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    const Dwa in = random_acyclic_dwa(rng, 4);
    Dwa out = in;
    optimize_default_labels(out, std::vector<FallbackExpansion>(4, {FallbackExpansion::Kind::All, {}}), 3);
    subtract_final_weights(out.states, false);
    for (const Stack& stack : stages::testing::all_stacks(3, 3)) {
      if (stack.size() < 3) continue;
      ASSERT_EQ(union_reading(out, 0, stack, 3, Mask::all()), union_reading(in, 0, stack, 3, Mask::all()))
          << "round " << round;
    }
  }
}

TEST(FinalSubtraction, FinalWeightLeavesTheMoves) {
  std::vector<automata::DwaState> states(4);
  states[0].final_weight = w_of({0, 1});
  states[0].transitions.insert({1, {1, w_of({1, 2})}});
  states[0].transitions.insert({2, {1, ds::full_weight()}});
  states[0].transitions.insert({3, {1, w_of(1)}});
  states[0].transitions.insert({DEFAULT_LABEL, {1, w_of(3)}});
  states[1].final_weight = ds::full_weight();
  states[1].transitions.insert({DEFAULT_LABEL, {2, ds::full_weight()}});
  states[2].transitions.insert({1, {3, ds::empty_weight()}});
  const Weight kept = states[0].transitions.at(DEFAULT_LABEL).weight;
  for (bool parallel : {false, true}) {
    std::vector<automata::DwaState> s = states;
    subtract_final_weights(s, parallel);
    EXPECT_EQ(mask_of(s[0].transitions.at(1).weight), Mask::token(0, 2));
    EXPECT_TRUE(ds::weight_is_full(s[0].transitions.at(2).weight));
    EXPECT_FALSE(s[0].transitions.contains(3));
    EXPECT_EQ(s[0].transitions.at(DEFAULT_LABEL).weight, kept);  // disjoint: the same record
    EXPECT_TRUE(s[1].transitions.empty());                        // a FULL final weight
    EXPECT_EQ(s[2].transitions.size(), 1u);                       // no final weight: untouched
  }
}

TEST(RunOutRewrite, FoldsLeavesIntoOneFullStateAndPrunes) {
  Dwa d;
  d.states.resize(4);
  d.states[0].transitions.insert({1, {1, w_of({0, 1})}});
  d.states[0].transitions.insert({2, {2, w_of(2)}});
  d.states[0].transitions.insert({3, {3, w_of(3)}});
  d.states[1].final_weight = w_of(0);
  d.states[2].final_weight = w_of(5);  // meets nothing: its move goes
  d.states[3].transitions.insert({1, {1, w_of(3)}});
  Dwa got = d;
  run_out_rewrite(got);
  for (const Stack& s : std::vector<Stack>{{1}, {2}, {1, 3}, {3}}) EXPECT_EQ(dwa_allowed(got, s), dwa_allowed(d, s));
  EXPECT_EQ(got.states.size(), 3u);  // start, state 3 and the FULL state
  EXPECT_FALSE(got.states[got.start_state].transitions.contains(2));

  // Only the start is a leaf: nothing changes, the FULL state goes again.
  Dwa lone;
  lone.states.resize(1);
  lone.states[0].final_weight = w_of(0);
  run_out_rewrite(lone);
  EXPECT_EQ(lone.states.size(), 1u);
}

TEST(DefaultLabels, CommonDefaultAndDominanceKeepTheUnionReading) {
  // Labels 0 and 1 both lead to state 1 with weights sharing token 0.
  Dwa d;
  d.states.resize(2);
  d.states[0].transitions.insert({0, {1, w_of({0, 1})}});
  d.states[0].transitions.insert({1, {1, w_of({0, 2})}});
  d.states[1].final_weight = w_of({0, 1, 2});
  std::vector<FallbackExpansion> x{{FallbackExpansion::Kind::All, {}}};
  optimize_default_labels(d, x, 2);
  // The common part went to DEFAULT_LABEL and from there into the final
  // weight; what is left on each label is its own token.
  EXPECT_EQ(mask_of(d.states[0].final_weight), Mask::token(0, 0));
  EXPECT_EQ(mask_of(d.states[0].transitions.at(0).weight), Mask::token(0, 1));
  EXPECT_EQ(mask_of(d.states[0].transitions.at(1).weight), Mask::token(0, 2));
  EXPECT_FALSE(d.states[0].transitions.contains(DEFAULT_LABEL));
  // A one-label expansion never gives a common default.
  Dwa one;
  one.states.resize(2);
  one.states[0].transitions.insert({0, {1, w_of(0)}});
  one.states[1].final_weight = w_of(0);
  std::vector<FallbackExpansion> single{{FallbackExpansion::Kind::Labels, {1}}};
  optimize_default_labels(one, single, 2);
  EXPECT_FALSE(one.states[0].transitions.contains(DEFAULT_LABEL));
}

TEST(SupportDeterminize, StartsEpsilonClosureAndSharedSuccessors) {
  EXPECT_EQ(determinize_parser_support(Nwa{}, 4).state_supports, (std::vector<std::vector<StateId>>{{}}));
  Nwa n;
  n.states.resize(4);
  n.starts = {0, 0};
  n.states[0].epsilon = {{1, w_of({0, 1})}, {2, w_of(1)}};
  n.states[1].epsilon = {{2, w_of(0)}};
  n.states[1].transitions[5] = {{3, ds::full_weight()}};
  n.states[2].transitions[DEFAULT_LABEL] = {{3, ds::full_weight()}};
  n.states[2].transitions[9] = {{3, ds::full_weight()}};  // at or above the label count
  n.states[3].final_weight = ds::full_weight();
  const SupportDeterminization got = determinize_parser_support(n, 8);
  EXPECT_EQ(got.state_supports[0], (std::vector<StateId>{0, 1, 2}));
  const auto& start = got.dwa.states[0].transitions;
  EXPECT_EQ(mask_of(start.at(5).weight), Mask::token(0, 0) | Mask::token(0, 1));
  EXPECT_EQ(mask_of(start.at(DEFAULT_LABEL).weight), Mask::token(0, 0) | Mask::token(0, 1));
  EXPECT_EQ(mask_of(start.at(9).weight), Mask::token(0, 0) | Mask::token(0, 1));
  // Same target, same residual record: one successor state.
  EXPECT_EQ(start.at(DEFAULT_LABEL).target, start.at(9).target);
  EXPECT_EQ(got.dwa.states.size(), got.state_supports.size());
}

}  // namespace
}  // namespace quarvel::compiler::stages::parser_dwa
