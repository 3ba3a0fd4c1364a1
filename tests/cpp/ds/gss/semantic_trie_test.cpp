// The semantic trie against the explicit set of stacks: random stack sets,
// each built in several shapes (one construction from the list, unions of
// single stacks in two orders, with and without differing side maps), must
// get one id per distinct set of value lists, and distinct sets distinct ids.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/semantic_trie.hpp"

namespace quarvel::ds::gss {
namespace {

using Values = std::vector<std::uint32_t>;
using Td = TerminalsDisallowed;

LeveledGss union_of_singles(const std::vector<ExplicitStack>& stacks, bool reversed) {
  LeveledGss acc = empty_gss<Td>();
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    const ExplicitStack& s = stacks[reversed ? stacks.size() - 1 - i : i];
    acc = gss_union<Td>(acc, gss_from_stacks({s}));
  }
  return acc;
}

TEST(SemanticTrieTest, IdsAreEqualExactlyForEqualStackSets) {
  std::mt19937 rng(7);
  SemanticTrie trie = new_semantic_trie_root();
  std::map<std::set<Values>, std::uint32_t> id_of_set;
  std::vector<Td> maps = {Td::empty(), Td::from_pairs({{1, {2}}})};
  for (int round = 0; round < 400; ++round) {
    std::vector<ExplicitStack> stacks;
    std::set<Values> set;
    for (int k = rng() % 6; k > 0; --k) {
      ExplicitStack s;
      for (int n = rng() % 5; n > 0; --n) s.values.push_back(rng() % 3);
      s.side_map = maps[rng() % 2];
      set.insert(s.values);
      stacks.push_back(std::move(s));
    }
    for (const LeveledGss& shape : {gss_from_stacks(stacks), union_of_singles(stacks, false), union_of_singles(stacks, true)}) {
      std::uint32_t id = semantic_trie_build(trie, shape);
      auto [it, fresh] = id_of_set.emplace(set, id);
      ASSERT_EQ(it->second, id) << "round " << round;
    }
  }
  std::set<std::uint32_t> ids;
  for (const auto& [set, id] : id_of_set) ids.insert(id);
  EXPECT_EQ(ids.size(), id_of_set.size());  // distinct sets, distinct ids
  EXPECT_EQ(id_of_set.at({}), 0u);
}

TEST(SemanticTrieTest, UnionAnswersTheUnionOfTheSets) {
  SemanticTrie trie = new_semantic_trie_root();
  auto build = [&](std::vector<Values> lists) {
    std::vector<ExplicitStack> stacks;
    for (auto& v : lists) stacks.push_back({v, Td::empty()});
    return semantic_trie_build(trie, gss_from_stacks(stacks));
  };
  std::uint32_t a = build({{0, 1, 2}, {1}}), b = build({{0, 1, 3}, {2, 2}, {}});
  EXPECT_EQ(semantic_trie_union(trie, a, b), build({{0, 1, 2}, {1}, {0, 1, 3}, {2, 2}, {}}));
  EXPECT_EQ(semantic_trie_union(trie, a, 0), a);
  EXPECT_EQ(semantic_trie_union(trie, a, a), a);
}

}  // namespace
}  // namespace quarvel::ds::gss
