/*
 * Checks that a bundle of weighted automata compiles into one deterministic weighted automaton
 * that gives each label word the union of the weights of the groups accepting it. Small masks
 * stand for weights, so the expected union is a bitwise OR computed apart from the code under
 * test. Random acyclic automata are compiled with and without the subset union index, and both
 * results are compared word by word with that OR. Further tests look at the index itself, at how a
 * bundle is split into groups by weight, and at the unweighted union of templates.
 */
#include "compiler/stages/templates/compile_bundle.hpp"

#include <gtest/gtest.h>

#include "automata/unweighted_u32/minimize_acyclic.hpp"
#include "automata/weight_fixture.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/stages/templates/compile_dfa.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::U32Dfa;
using automata::testing::Mask;
using automata::testing::mask_of_weight;
using automata::testing::ScopedEnv;
using automata::testing::weight_of_mask;
using ds::Weight;

// An automaton accepting exactly the given label sequences.
U32Dfa dfa_of(const std::vector<std::vector<Label>>& words) {
  U32Dfa d;
  d.states.emplace_back();
  for (const auto& w : words) {
    automata::StateId s = 0;
    for (Label l : w) {
      auto it = d.states[s].transitions.find(l);
      if (it == d.states[s].transitions.end()) {
        // Words with a common prefix share its states: {5} and {5, 7} need three states, not four.
        // Growing the vector may move its elements, so d.states[s] is indexed afresh on the next
        // line instead of being held by reference.
        d.states.emplace_back();
        it = d.states[s].transitions.emplace(l, static_cast<automata::StateId>(d.states.size() - 1)).first;
      }
      s = it->second;
    }
    d.states[s].is_final = true;
  }
  return d;
}

// Labels are compared literally, so DEFAULT_LABEL matches itself and is no fallback for a missing
// transition.
bool accepts(const U32Dfa& d, const std::vector<Label>& word) {
  automata::StateId s = d.start;
  for (Label l : word) {
    auto it = d.states[s].transitions.find(l);
    if (it == d.states[s].transitions.end()) return false;
    s = it->second;
  }
  return d.states[s].is_final;
}

// A word's weight is the intersection of its edge weights and the final weight of the state it
// ends in; a missing edge or final weight gives 0.
Mask dwa_mask(const automata::Dwa& dwa, const std::vector<Label>& word) {
  Mask m = automata::testing::UNIVERSE;
  automata::StateId s = dwa.start_state;
  for (Label l : word) {
    auto it = dwa.states[s].transitions.find(l);
    if (it == dwa.states[s].transitions.end()) return 0;
    m &= mask_of_weight(it->second.weight);
    s = it->second.target;
  }
  return dwa.states[s].final_weight ? m & mask_of_weight(*dwa.states[s].final_weight) : 0;
}

// The group keeps the address of dfa, so the automaton must stay alive and in place while the
// group is used.
BundleGroup group_of(const U32Dfa& dfa, Weight w, std::uint32_t terminal) { return {std::move(w), {terminal}, &dfa, nullptr}; }

TEST(BundleDwa, TwoGroupsExample) {
  const Weight a = weight_of_mask(0x000F), b = weight_of_mask(0x00F0);
  U32Dfa da = dfa_of({{5}, {5, 7}}), db = dfa_of({{5, 9}});
  automata::Dwa dwa = compile_bundle_dwa({group_of(da, a, 0), group_of(db, b, 1)});
  ASSERT_EQ(dwa.states.size(), 4u);
  EXPECT_FALSE(dwa.states[0].final_weight.has_value());
  ASSERT_EQ(dwa.states[0].transitions.size(), 1u);
  // Both groups take label 5 to state 1, so that edge carries 0x000F | 0x00F0 = 0x00FF. Groups
  // part afterwards: only da accepts {5}, so state 1 is final with a, and labels 7 and 9 carry a
  // and b. The word {5, 9} gets 0x00FF & 0x00F0 & 0x00F0 = 0x00F0.
  EXPECT_EQ(dwa.states[0].transitions.at(5).target, 1u);
  EXPECT_EQ(mask_of_weight(dwa.states[0].transitions.at(5).weight), 0x00FF);
  EXPECT_EQ(mask_of_weight(*dwa.states[1].final_weight), 0x000F);
  EXPECT_EQ(dwa.states[1].transitions.at(7).target, 2u);
  EXPECT_EQ(dwa.states[1].transitions.at(7).weight, a);
  EXPECT_EQ(dwa.states[1].transitions.at(9).target, 3u);
  EXPECT_EQ(dwa.states[1].transitions.at(9).weight, b);
  EXPECT_EQ(*dwa.states[2].final_weight, a);
  EXPECT_EQ(*dwa.states[3].final_weight, b);
  EXPECT_TRUE(dwa.states[2].transitions.empty() && dwa.states[3].transitions.empty());

  automata::Dwa none = compile_bundle_dwa({});
  EXPECT_EQ(none.states.size(), 1u);
  EXPECT_FALSE(none.states[0].final_weight.has_value());
}

U32Dfa random_acyclic_dfa(automata::testing::RandomWeighted& rng) {
  static const Label labels[] = {1, 2, DEFAULT_LABEL, 0x80000003u};
  const std::size_t n = 1 + rng.below(5);
  U32Dfa d;
  d.states.resize(n);
  // Edges lead only to higher-numbered states, which rules out cycles, and the last state has
  // none, which avoids below(0). With at most five states no path has more than four edges, so the
  // caller's words of up to four labels cover every accepted word.
  for (std::size_t s = 0; s < n; ++s) {
    d.states[s].is_final = rng.chance(0.4);
    if (s + 1 < n)
      for (Label l : labels)
        if (rng.chance(0.5)) d.states[s].transitions[l] = static_cast<automata::StateId>(s + 1 + rng.below(n - s - 1));
  }
  return d;
}

std::vector<std::vector<Label>> label_words_up_to(std::size_t length) {
  static const Label labels[] = {1, 2, DEFAULT_LABEL, 0x80000003u};
  std::vector<std::vector<Label>> words{{}};
  // The vector grows while it is walked, and the loop ends because words of full length are not
  // extended. Length 4 gives 1 + 4 + 16 + 64 + 256 = 341 words. Each word is copied before the
  // push, which may move the elements.
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i].size() < length)
      for (Label l : labels) {
        auto w = words[i];
        w.push_back(l);
        words.push_back(std::move(w));
      }
  return words;
}

// Every label word gets the union of the weights of the groups accepting it,
// with and without the index, in both forms; single-TSID weights included.
TEST(BundleDwa, EveryWordGetsTheUnionOfTheAcceptingGroups) {
  automata::testing::RandomWeighted rng(11);
  const auto words = label_words_up_to(4);
  for (int round = 0; round < 120; ++round) {
    const std::size_t n = 1 + rng.below(round % 3 == 0 ? 12 : 4);
    std::vector<U32Dfa> dfas;
    // All automata are in place before any group is built, because groups point into this vector
    // and its growth would move the elements.
    for (std::size_t i = 0; i < n; ++i) dfas.push_back(random_acyclic_dfa(rng));
    std::vector<BundleGroup> groups;
    const bool single_tsid = round % 4 == 1;
    for (std::size_t i = 0; i < n; ++i) {
      // A single-TSID mask keeps its bits within one group of four, for example 5 << 8 = 0x0500,
      // and is never 0; a random mask of 0 is raised to 1 below.
      Mask m = single_tsid ? static_cast<Mask>((rng.below(15) + 1) << (4 * rng.below(4))) : rng.mask();
      if (m == 0) m = 1;
      groups.push_back(group_of(dfas[i], weight_of_mask(m), static_cast<std::uint32_t>(i)));
    }
    automata::Dwa plain = compile_bundle_dwa(groups);
    automata::Dwa indexed;
    {
      ScopedEnv on("QUARVEL_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", "1");
      indexed = compile_bundle_dwa_with_stats(groups).first;
    }
    for (const auto& w : words) {
      Mask want = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (accepts(dfas[i], w)) want |= mask_of_weight(groups[i].weight);
      ASSERT_EQ(dwa_mask(plain, w), want) << "round " << round;
      ASSERT_EQ(dwa_mask(indexed, w), want) << "round " << round;
    }
    ASSERT_EQ(plain.states.size(), indexed.states.size());
  }
}

TEST(BundleDwa, StatisticsFormCountsRuns) {
  U32Dfa d = dfa_of({{1, 2}, {1, 3}});
  auto [dwa, stats] = compile_bundle_dwa_with_stats({group_of(d, weight_of_mask(3), 0)});
  EXPECT_EQ(dwa.states.size(), 4u);
  // The two words form a four-state tree with three edges. States 2 and 3 are equivalent leaves
  // but stay separate, so the count is that of determinization without minimization.
  EXPECT_EQ(stats.det_states, 4u);
  EXPECT_EQ(stats.det_labels, 3u);
  EXPECT_EQ(stats.det_transitions, 3u);
  EXPECT_EQ(stats.det_edge_cache_misses, 3u);
  EXPECT_EQ(stats.det_edge_cache_hits, 0u);
  EXPECT_EQ(bundle_dwa_statistics(stats).rfind("det_pop_ms=", 0), 0u);
}

std::vector<Weight> distinct_weights(std::size_t n) {
  std::vector<Weight> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(automata::testing::test_weight(i));
  return out;
}

GroupBits bits_of(std::size_t n, std::uint32_t first, std::uint32_t last) {
  GroupBits bits((n + 63) / 64, 0);
  for (std::uint32_t i = first; i <= last; ++i) bits[i / 64] |= std::uint64_t{1} << (i % 64);
  return bits;
}

TEST(SubsetUnionIndex, DecompositionExamples) {
  std::vector<Weight> one = distinct_weights(1);
  SubsetUnionIndex small = build_subset_union_index(one);
  ASSERT_EQ(small.chunk_tables.size(), 1u);
  // Entry m of a chunk table is the union of the chunk's weights whose bits are set in m, so entry
  // 0 is empty and entry 1 is the first weight.
  EXPECT_TRUE(ds::weight_is_empty(small.chunk_tables[0][0]));
  EXPECT_EQ(small.chunk_tables[0][1], one[0]);
  EXPECT_EQ(small.leaf_base, 1u);
  EXPECT_EQ(small.tree.size(), 2u);
  EXPECT_EQ(small.tree[1], one[0]);

  SubsetUnionIndex sixteen = build_subset_union_index(distinct_weights(16));
  // A chunk spans eight weights: members 0 to 7 are mask 255 of chunk 0, and members 8 and 9 are
  // mask 3 of chunk 1.
  EXPECT_EQ(subset_union_pieces(sixteen, bits_of(16, 0, 9)),
            (std::vector<Weight>{sixteen.chunk_tables[0][255], sixteen.chunk_tables[1][3]}));
  SubsetUnionIndex forty = build_subset_union_index(distinct_weights(40));
  EXPECT_EQ(forty.leaf_base, 64u);
  // The tree is laid out as a heap with root 1 over 64 leaves, so node 2 covers exactly members 0
  // to 31 and one piece replaces four full chunks.
  EXPECT_EQ(subset_union_pieces(forty, bits_of(40, 0, 31)), (std::vector<Weight>{forty.tree[2]}));
}

TEST(SubsetUnionIndex, SetWeightsAgreeWithAndWithoutTheIndex) {
  automata::testing::RandomWeighted rng(3);
  std::vector<Weight> weights;
  for (int i = 0; i < 70; ++i) weights.push_back(weight_of_mask(rng.mask() | 1));
  weights[33] = ds::full_weight();
  SubsetUnionIndex index = build_subset_union_index(weights);
  // Separate caches keep a result stored by one form from being returned to the other.
  SetWeightCache plain_cache, indexed_cache;
  for (int round = 0; round < 200; ++round) {
    GroupMembers members;
    for (std::uint32_t i = 0; i < weights.size(); ++i)
      if (rng.chance(round % 2 ? 0.1 : 0.6)) members.push_back(i);
    // The bit set and the member list must describe the same groups, since both are passed
    // together.
    GroupBits bits((weights.size() + 63) / 64, 0);
    for (std::uint32_t m : members) bits[m / 64] |= std::uint64_t{1} << (m % 64);
    Mask want = 0;
    for (std::uint32_t m : members) want |= mask_of_weight(weights[m]);
    Weight a = bundle_group_set_weight(plain_cache, bits, members, weights, nullptr, nullptr);
    Weight b = bundle_group_set_weight(indexed_cache, bits, members, weights, &index, nullptr);
    EXPECT_TRUE(ds::weight_eq(a, b));
    EXPECT_EQ(mask_of_weight(a), want);
  }
}

TEST(SubsetUnionIndex, Switch) {
  const std::pair<const char*, bool> cases[] = {{" Yes ", true}, {"1", true}, {"TRUE", true}, {"on", true},
                                                {"2", false},    {"enabled", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("QUARVEL_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", value);
    EXPECT_EQ(subset_union_index_enabled(), on) << "'" << value << "'";
  }
  EXPECT_FALSE(subset_union_index_enabled());
}

TEST(BundleGroups, GroupsByWeightInFirstTerminalOrder) {
  const Weight w1 = weight_of_mask(1), w2 = weight_of_mask(2);
  TemplateMap templates{{3, dfa_of({{1}})}, {7, dfa_of({{2}})}, {9, dfa_of({{2}, {DEFAULT_LABEL, 1}})},
                        {4, dfa_of({{1}})}};
  // Terminal 4 drops out for its empty weight and 11 for having no template. Terminals 7 and 9
  // share w1 and form one group, which comes after the group of 3 because 3 is the lower terminal.
  TemplateBundle bundle{{7, w1}, {3, w2}, {9, w1}, {4, ds::empty_weight()}, {11, w2}};
  std::vector<BundleGroup> groups = bundle_groups(bundle, templates);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].terminals, (std::vector<std::uint32_t>{3}));
  // A group of one terminal points straight at its template, so the map must outlive the groups.
  EXPECT_EQ(groups[0].automaton, &templates.at(3));
  EXPECT_EQ(groups[1].terminals, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_TRUE(accepts(*groups[1].automaton, {2}));
  EXPECT_TRUE(accepts(*groups[1].automaton, {DEFAULT_LABEL, 1}));
  EXPECT_FALSE(accepts(*groups[1].automaton, {2, 1}));  // DEFAULT_LABEL is literal here
}

TEST(BundleUnionDfa, UnionOfTemplates) {
  TemplateMap templates{{0, dfa_of({{1, 2}})}, {1, dfa_of({{1, 2}})}, {2, U32Dfa{}}, {3, dfa_of({{}})}};
  U32Dfa same = build_bundle_union_dfa({0, 1}, templates);
  EXPECT_EQ(same, automata::unweighted_u32::minimize_acyclic(templates.at(0)));
  // Terminal 2 has a default-constructed automaton and 8 has no template; the union accepts
  // nothing, like a single non-final state.
  U32Dfa nothing = build_bundle_union_dfa({2, 8}, templates);
  EXPECT_FALSE(dfa_equivalence_witness(nothing, U32Dfa{{automata::U32DfaState{}}, 0}).has_value());
  EXPECT_TRUE(accepts(build_bundle_union_dfa({0, 3}, templates), {}));
}

}  // namespace
}  // namespace quarvel::compiler::stages
