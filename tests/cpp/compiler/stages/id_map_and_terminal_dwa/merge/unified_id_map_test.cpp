// The unified global id map of several merge inputs, and the determinized
// reference union that cross-checks the fast terminal merges.
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"

#include <gtest/gtest.h>

#include "compiler/stages/id_map_and_terminal_dwa/merge/merge_test_weights.hpp"

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using List = std::vector<std::uint32_t>;
using testing::U;

// In both lists the index is the raw id, the value its local class and U no class; tsids and
// internal are class counts and may exceed the classes in use.
IdMap id_map(List states, std::uint32_t tsids, List tokens, std::uint32_t internal) {
  return {class_map_from_classes(std::move(states), tsids), class_map_from_classes(std::move(tokens), internal)};
}

UnifiedGlobalIdMap unify(const std::vector<IdMap>& maps, std::uint64_t states, std::uint32_t max_token) {
  // These pointers borrow the elements of maps, so they are valid only while the caller's vector
  // is.
  std::vector<const IdMap*> ptrs;
  for (const IdMap& m : maps) ptrs.push_back(&m);
  return build_unified_global_id_map(ptrs, states, max_token);
}

TEST(UnifiedIdMap, StatesByKeyOrderTokensConcatenatedOrRefined) {
  struct Row {
    const char* name;
    std::vector<IdMap> inputs;
    std::uint64_t states;
    std::uint32_t max_token;
    List global_states, global_tokens;
    // One list per input, from local to global token class. It is nullopt in the shared-token row,
    // where a local class can split: the first input's class 0 holds tokens 0 and 1, which end in
    // global classes 1 and 0.
    std::optional<std::vector<List>> token_maps;
  };
  // In the disjoint row the first input's class 0 has no token and gets U, its class 1 becomes
  // global 0, and the second input's classes 0 and 2 follow as 1 and 2.
  const Row rows[] = {
      {"one input: classes with states kept in order",
       {id_map({1, 0, 1}, 2, {U, 1, 0}, 2)}, 3, 2, {1, 0, 1}, {U, 1, 0}, std::vector<List>{{0, 1}}},
      // Keys (first, second): state 0 (0,1), 1 (0,0), 2 (1,0), 3 unmapped in both.
      {"two partitions, keys in lexicographic order, unmapped state last",
       {id_map({0, 0, 1, U}, 2, {0, U, U}, 1), id_map({1, 0, 0, U}, 2, {U, 0, U}, 1)}, 4, 2, {1, 0, 2, 3}, {0, 1, U},
       std::vector<List>{{0}, {1}}},
      {"disjoint tokens, an empty local class is skipped",
       {id_map({0}, 1, {1, U, U, U}, 2), id_map({0}, 1, {U, 0, U, 2}, 3)}, 1, 3, {0}, {0, 1, U, 2},
       std::vector<List>{{U, 0}, {1, U, 2}}},
      // Token keys: 0 (0,U), 1 (0,0), 2 (U,0), 3 (1,0).
      {"shared token: refined by key, first-input-unmapped last",
       {id_map({0}, 1, {0, 0, U, 1}, 2), id_map({0}, 1, {U, 0, 0, 0}, 1)}, 1, 3, {0}, {1, 0, 3, 2}, std::nullopt},
      {"no lexer state, one token id", {id_map({}, 0, {0}, 1)}, 0, 0, {}, {0}, std::vector<List>{{0}}},
  };
  for (const Row& row : rows) {
    const UnifiedGlobalIdMap u = unify(row.inputs, row.states, row.max_token);
    EXPECT_EQ(u.id_map.states.original_to_internal, row.global_states) << row.name;
    EXPECT_EQ(u.id_map.tokens.original_to_internal, row.global_tokens) << row.name;
    EXPECT_EQ(u.input_token_maps, row.token_maps) << row.name;
    EXPECT_TRUE(class_map_is_consistent(u.id_map.states) && class_map_is_consistent(u.id_map.tokens)) << row.name;
  }
}

TEST(UnifiedIdMap, IndexErrorsStop) {
  // Only InternalStop counts as a stop; another exception leaves the lambda and fails the test.
  const auto stops = [](const std::vector<IdMap>& maps, std::uint64_t states, std::uint32_t max_token) {
    try {
      unify(maps, states, max_token);
    } catch (const InternalStop&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(stops({id_map({0}, 1, {0}, 1)}, 2, 0));          // state list too short
  EXPECT_TRUE(stops({id_map({0}, 1, {U, U, 0}, 1)}, 1, 1));    // token above the largest id
  EXPECT_FALSE(stops({id_map({0}, 1, {U, 0}, 1)}, 1, 1));
}

using testing::tsid0_weight;

// A chain of word.size() + 1 states that accepts just this word. The transitions carry the full
// weight, so the final weight alone limits the word to TSID 0 and local token class 0, and tokens
// decides which raw token that class is.
MappedArtifact word_artifact(std::vector<std::uint32_t> word, List tokens) {
  automata::Dwa d;
  d.states.resize(word.size() + 1);
  for (std::size_t i = 0; i < word.size(); ++i)
    d.states[i].transitions.insert({word[i], {static_cast<automata::StateId>(i + 1), ds::full_weight()}});
  d.states[word.size()].final_weight = tsid0_weight({0});
  MappedArtifact a;
  a.id_map = id_map({0}, 1, std::move(tokens), 1);
  a.automaton = terminal_automaton_from_dwa(std::move(d));
  return a;
}

TEST(GlobalReferenceDwa, AcceptsEveryInputWordWithTheUnionOfItsWeights) {
  // Inputs 0 and 1 both accept [1 2] (tokens 0 and 1); input 2 accepts [3].
  std::vector<MappedArtifact> in;
  in.push_back(word_artifact({1, 2}, {0, U, U}));
  in.push_back(word_artifact({1, 2}, {U, 0, U}));
  in.push_back(word_artifact({3}, {U, U, 0}));
  // The inputs hold different raw tokens, so local class 0 of inputs 0, 1 and 2 becomes global
  // class 0, 1 and 2.
  const UnifiedGlobalIdMap u = build_unified_global_id_map(in, 1, 2);
  automata::Dwa expected;
  expected.states.resize(4);
  expected.states[0].transitions.insert({1, {1, ds::full_weight()}});
  expected.states[1].transitions.insert({2, {2, ds::full_weight()}});
  // Two inputs accept [1 2], so their global token classes 0 and 1 meet in this one final weight.
  expected.states[2].final_weight = tsid0_weight({0, 1});
  expected.states[0].transitions.insert({3, {3, ds::full_weight()}});
  expected.states[3].final_weight = tsid0_weight({2});
  // Leaving out the token maps must not change the accepted words or their weights.
  for (bool with_maps : {true, false}) {
    const automata::Dwa reference = build_global_terminal_reference_dwa(
        in, u.id_map, with_maps ? u.input_token_maps : std::nullopt);
    // A result that tests true stands for a difference, so equivalence is the false case.
    EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(reference, expected)) << with_maps;
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
