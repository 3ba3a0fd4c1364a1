#include "runtime/dynamic_mask_vocab.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "ds/vocab_prefix_tree.hpp"
#include "platform/errors.hpp"
#include "runtime/artifact/token_program_build.hpp"
#include "dynamic_mask/route_switches_support.hpp"
#include "support/shared_vocab.hpp"

namespace quarvel::runtime {
namespace {

// Random vocabularies: strings over a few bytes (a zero byte and one above
// 0x7f among them), some long enough to share more than eight bytes with a
// neighbour, some repeated under another id, at times the empty string; now
// and then thousands, half of them after a space, as in a real vocabulary.
TokenBytes random_round_vocabulary(std::mt19937& rng, int round) {
  const std::string alphabet = round % 3 == 0 ? std::string("ab") : std::string("ab\xff\0cdefghijk", 13);
  const std::string stem = round % 2 ? "0123456789" : "";
  const bool large = round % 50 == 7;
  TokenBytes bytes;
  const auto count = static_cast<std::uint32_t>(large ? 12000 : rng() % 120);
  for (std::uint32_t id = 0; id < count; ++id) {
    std::string s = rng() % 3 == 0 ? stem : "";
    s.insert(0, 1, alphabet[rng() % alphabet.size()]);
    if (large && rng() % 2) s.insert(0, 1, ' ');
    for (std::size_t n = rng() % 14; n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 40 == 0) s.clear();
    if (id > 0 && rng() % 10 == 0) s = std::next(bytes.begin(), rng() % bytes.size())->second;
    bytes[id * 3 + static_cast<std::uint32_t>(rng() % 3)] = s;
  }
  return bytes;
}

// The trie spells every distinct string once, at its smallest id, and is
// compressed: a node without a token below the root branches.
void expect_spells_exactly(const DynamicMaskVocab& trie, const TokenBytes& bytes) {
  std::map<std::string, std::uint32_t> smallest;
  for (const auto& [id, s] : bytes) smallest.emplace(s, id);
  TrieOrderTokens expected;
  for (const auto& [s, id] : smallest) expected.emplace_back(id, s);
  EXPECT_EQ(list_vocab_trie_entries(trie), expected);
  for (std::size_t n = 1; n < trie.nodes.size(); ++n)
    if (!trie.nodes[n].has_token) EXPECT_GE(trie.nodes[n].edge_count, 2u) << "node " << n;
}

// The build from token bytes on one thread and on eight is the independent
// road's trie, the node tree flattened and then indexed by its walks, and
// its alias groups are every id of each string.
void expect_built_as_the_prefix_tree(const TokenBytes& bytes) {
  DynamicVocabBuild built[2];
  for (int k = 0; k < 2; ++k)
    tbb::task_arena(k == 0 ? 1 : 8).execute([&] { built[k] = build_dynamic_mask_vocab_from_bytes(bytes); });
  std::map<std::string, std::uint32_t> smallest;
  for (const auto& [id, s] : bytes) smallest.emplace(s, id);
  std::vector<ds::VocabPrefixEntry> entries;
  for (const auto& [s, id] : smallest) entries.push_back({id, s});
  DynamicMaskVocab walked;
  tbb::task_arena(1).execute([&] { walked = dynamic_mask_vocab_from_prefix_tree(ds::build_vocab_prefix_tree(entries)); });
  for (const DynamicVocabBuild& b : built) {
    expect_same_trie(b.vocab, walked);
    expect_spells_exactly(b.vocab, bytes);
    EXPECT_EQ(b.aliases, built[0].aliases);
  }
  std::map<std::string, AliasGroup> ids_of;
  for (const auto& [id, s] : bytes) ids_of[s].push_back(id);
  for (const auto& [s, ids] : ids_of) {
    const AliasGroup* group = built[0].aliases.group_of(ids.front());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(*group, ids);
    if (ids.size() > 1) EXPECT_EQ(built[0].aliases.group_of(ids.back()), nullptr);
  }
}

TEST(DynamicMaskVocabTest, SortedBuildOnAnyPoolIsTheIndexedPrefixTree) {
  std::mt19937 rng(31);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_built_as_the_prefix_tree(random_round_vocabulary(rng, round));
  }
}

// A real vocabulary's runs are as uneven as the side-by-side layout is made
// for (nearly half of the strings after a space, large runs again below
// them), so its subtrees are split down several levels.
TEST(DynamicMaskVocabTest, RealVocabularyBuildIsTheIndexedPrefixTree) {
  const ds::VocabPairs pairs = test_support::load_cl100k_pairs();
  if (pairs.empty()) GTEST_SKIP() << "cl100k_base not found";
  expect_built_as_the_prefix_tree(TokenBytes(pairs.begin(), pairs.end()));
}

TEST(DynamicMaskVocabTest, RepeatedSortedStringStops) {
  for (const std::vector<ds::VocabPrefixEntry>& entries :
       {std::vector<ds::VocabPrefixEntry>{{0, "ab"}, {1, "ab"}}, {{0, ""}, {1, ""}}, {{0, "a"}, {1, "ab"}, {2, "ab"}}})
    EXPECT_THROW(ds::flatten_sorted_vocab_entries(entries), InternalStop);
}

}  // namespace
}  // namespace quarvel::runtime
