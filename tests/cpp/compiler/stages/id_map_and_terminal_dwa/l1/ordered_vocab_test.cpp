/*
 * Checks the ordered vocabulary record: tokens sorted by bytes, one bucket of ranks per first
 * byte, and a trie over the rest of each bucket's tokens. Random vocabularies are compared field
 * by field with a model that sorts and scans without any shortcut, and a small hand-made
 * vocabulary pins exact ranks and edges. Further tests cover the shared cache under concurrent
 * threads, the limit on token ids and the dense transition table.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Small alphabet so that shared prefixes, equal bytes and one-byte tokens occur.
std::shared_ptr<const ds::Vocab> random_vocab(unsigned seed, std::size_t n) {
  // The seed alone decides the vocabulary, so a failing seed can be replayed. Lengths run from 0
  // to 4, which brings in empty tokens too.
  std::mt19937 rng(seed);
  ds::VocabPairs pairs;
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    id += 1 + rng() % 3;  // gaps in the id space
    std::string bytes;
    const std::size_t len = rng() % 5;
    for (std::size_t k = 0; k < len; ++k) bytes.push_back("ab\xff\x00c"[rng() % 5]);
    pairs.emplace_back(id, bytes);
  }
  return ds::vocab_from_pairs(std::move(pairs));
}

// Spells a node by following parent links up to the root, node 0. The root adds nothing, because
// the bucket's first byte lies on no edge; callers put it in front themselves.
std::string node_string(const SuffixTrie& trie, std::uint32_t node, const std::vector<std::uint32_t>& parent) {
  std::string s;
  for (std::uint32_t n = node; n != 0; n = parent[n]) s.insert(s.begin(), static_cast<char>(trie.nodes[n].label));
  return s;
}

// Every field of the record against a model that sorts and scans naively.
void check_against_model(const ds::Vocab& vocab, const OrderedVocab& ov) {
  std::vector<std::pair<std::string, std::uint32_t>> model;
  for (const ds::VocabEntry& e : vocab.entries()) model.emplace_back(e.bytes, e.token_id);
  // Bytes are ordered as unsigned values, so 0xff comes after the letters. The token id breaks
  // ties, which gives equal byte strings neighbouring ranks in id order.
  auto unsigned_bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  std::sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
    return std::pair(unsigned_bytes(a.first), a.second) < std::pair(unsigned_bytes(b.first), b.second);
  });
  ASSERT_EQ(ov.entries->size(), model.size());
  for (std::uint32_t r = 0; r < model.size(); ++r) {
    EXPECT_EQ((*ov.entries)[r].bytes, model[r].first);
    EXPECT_EQ((*ov.token_ids_by_rank)[r], model[r].second);
    EXPECT_EQ((*ov.rank_of_token)[model[r].second], r);
  }
  // The rank table has a slot for every id from 0 to the largest, and an empty vocabulary still
  // gets one slot. Ids in the gaps must hold NO_RANK.
  const std::size_t span = vocab.empty() ? 1 : *vocab.max_token_id() + 1;
  ASSERT_EQ(ov.rank_of_token->size(), span);
  for (std::uint32_t id = 0; id < span; ++id) {
    if (!vocab.token_bytes(id)) EXPECT_EQ((*ov.rank_of_token)[id], NO_RANK);
  }
  for (std::size_t b = 0; b < 256; ++b) {
    std::vector<std::uint32_t> ranks;
    for (std::uint32_t r = 0; r < model.size(); ++r) {
      // Empty tokens have no first byte and so belong to no bucket; a bucket without ranks must
      // also have no trie.
      if (!model[r].first.empty() && (unsigned char)model[r].first[0] == b) ranks.push_back(r);
    }
    ASSERT_EQ(ov.bucket_ranks[b], ranks);
    ASSERT_EQ(ov.bucket_suffix_tries[b] != nullptr, !ranks.empty());
    if (ranks.empty()) continue;
    const SuffixTrie& trie = *ov.bucket_suffix_tries[b];
    ASSERT_EQ(trie.nodes.size(), suffix_trie_node_count(*ov.entries, ov.bucket_ranks[b], ov.bucket_suffix_lcp[b]));
    std::vector<std::uint32_t> parent(trie.nodes.size(), 0);
    for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
      const SuffixTrieNode& node = trie.nodes[n];
      int last_label = -1;
      for (std::uint32_t e = node.edge_start; e < node.edge_start + node.edge_count; ++e) {
        // Children come after their parent and labels rise strictly within a node, so siblings
        // never share a byte. These checks also make the parent table filled here usable for
        // spelling nodes below.
        ASSERT_GT(trie.edges[e].child, n);
        EXPECT_GT(int(trie.edges[e].label), last_label);
        last_label = trie.edges[e].label;
        parent[trie.edges[e].child] = n;
      }
    }
    for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
      const std::string prefix = std::string(1, char(b)) + node_string(trie, n, parent);
      // For each node the model scans all ranks of the bucket for tokens that start with its
      // prefix. lo and hi bound those tokens, elo and ehi the ones equal to the prefix, which can
      // be several when tokens repeat. As ranks ascend, the first hit is the lower bound.
      std::uint32_t lo = NO_RANK, hi = NO_RANK, elo = NO_RANK, ehi = NO_RANK, height = 0;
      ByteSet256 below{};
      for (std::uint32_t r : ranks) {
        const std::string& t = model[r].first;
        if (t.compare(0, prefix.size(), prefix) != 0) continue;
        if (lo == NO_RANK) lo = r;
        hi = r;
        if (t == prefix) {
          if (elo == NO_RANK) elo = r;
          ehi = r;
        }
        // The height is the longest rest below the node, and the byte set holds what occurs in
        // those rests. With ab and abc, the node of ab has height 1 and the set {c}.
        height = std::max<std::uint32_t>(height, t.size() - prefix.size());
        for (std::size_t k = prefix.size(); k < t.size(); ++k) byte_set_insert(below, (unsigned char)t[k]);
      }
      EXPECT_EQ(trie.nodes[n].range_start, lo) << prefix;
      EXPECT_EQ(trie.nodes[n].range_end, hi) << prefix;
      EXPECT_EQ(trie.nodes[n].first_terminal, elo) << prefix;
      EXPECT_EQ(trie.nodes[n].last_terminal, ehi) << prefix;
      EXPECT_EQ(trie.heights[n], height) << prefix;
      EXPECT_EQ(trie.subtree_bytes[n], below) << prefix;
    }
  }
}

TEST(OrderedVocab, MatchesNaiveModelOnRandomVocabularies) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    auto vocab = random_vocab(seed, 60);
    check_against_model(*vocab, *build_ordered_vocab(*vocab));
  }
  auto empty = ds::vocab_from_pairs({});
  auto ov = build_ordered_vocab(*empty);
  check_against_model(*empty, *ov);
  EXPECT_EQ(*ov->rank_of_token, std::vector<std::uint32_t>{NO_RANK});
}

TEST(OrderedVocab, BucketFactsAndTheThreeTokenTrie) {
  auto vocab = ds::vocab_from_pairs({{9, "abd"}, {4, "abc"}, {2, "ab"}, {7, ""}, {1, "x"}, {3, "x"}});
  auto ov = build_ordered_vocab(*vocab);
  // The sorted order is the empty token at 0, ab at 1, abc at 2, abd at 3 and the two x at 4 and
  // 5.
  EXPECT_EQ(ov->empty_token_ranks, std::vector<std::uint32_t>{0});
  EXPECT_EQ(ov->bucket_ranks['x'], (std::vector<std::uint32_t>{4, 5}));
  // Each value is the prefix shared with the token before, counted after the first byte. The rests
  // b, bc and bd give 0 for the first one, then 1 and 1.
  EXPECT_EQ(ov->bucket_suffix_lcp['a'], (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_TRUE(ov->bucket_has_single_byte['x']);
  EXPECT_FALSE(ov->bucket_has_single_byte['a']);
  EXPECT_TRUE(byte_set_contains(ov->bucket_second_bytes['a'], 'b'));
  EXPECT_FALSE(byte_set_contains(ov->bucket_second_bytes['a'], 'c'));
  EXPECT_TRUE(byte_set_contains(ov->bucket_suffix_bytes['a'], 'd'));
  EXPECT_EQ(ov->bucket_second_bytes['x'], ByteSet256{});
  const SuffixTrie& a = *ov->bucket_suffix_tries['a'];
  ASSERT_EQ(a.nodes[0].edge_count, 1u);
  const SuffixTrieNode& b = a.nodes[a.edges[0].child];
  EXPECT_EQ(b.label, 'b');
  EXPECT_EQ(b.first_terminal, 1u);
  ASSERT_EQ(b.edge_count, 2u);
  EXPECT_EQ(a.edges[b.edge_start].label, 'c');
  EXPECT_EQ(a.edges[b.edge_start + 1].label, 'd');
  EXPECT_EQ(a.nodes[0].range_start, 1u);
  EXPECT_EQ(a.nodes[0].range_end, 3u);
  const SuffixTrie& x = *ov->bucket_suffix_tries['x'];
  // One-byte tokens end at the root itself, so the trie is a single node, and the repeated x shows
  // up as the terminal range 4 to 5.
  EXPECT_EQ(x.nodes.size(), 1u);
  EXPECT_EQ(x.nodes[0].first_terminal, 4u);
  EXPECT_EQ(x.nodes[0].last_terminal, 5u);
}

TEST(OrderedVocab, CacheKeepsTheFirstRecordUnderConcurrentRequests) {
  auto vocab = random_vocab(11, 200);
  std::shared_ptr<const OrderedVocab> got[4];
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and all are joined before the slots are read.
  for (auto& g : got) threads.emplace_back([&] { g = get_or_build_ordered_vocab(*vocab); });
  for (auto& t : threads) t.join();
  auto stored = lookup_cached_ordered_vocab(*vocab);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(get_or_build_ordered_vocab(*vocab), stored);
  // Racing threads may each hold a record they built themselves, so contents are compared here,
  // not pointers. Pointer equality is asked only of the stored record, which a later store must
  // not replace.
  for (auto& g : got) EXPECT_EQ(*g->token_ids_by_rank, *stored->token_ids_by_rank);
  store_cached_ordered_vocab(*vocab, build_ordered_vocab(*vocab));
  EXPECT_EQ(lookup_cached_ordered_vocab(*vocab), stored);
}

TEST(OrderedVocab, RankTableLimitOnTokenIds) {
  // One token is enough to exceed the limit, because the table's size depends on the largest id
  // and not on the number of tokens.
  auto beyond = ds::vocab_from_pairs({{ORDERED_VOCAB_MAX_TOKEN_ID + 1, "a"}});
  EXPECT_THROW(build_ordered_vocab(*beyond), ConstraintError);
}

TEST(OrderedVocab, DenseTransitionTable) {
  automata::lexer::DFA dfa;
  EXPECT_TRUE(build_dense_transition_table(dfa).empty());
  dfa.states.resize(2);
  // The move on 0xFF leads to state 0, so target 0 must stay distinct from the all-ones value of
  // an absent move. State 1 has no moves and its row, cells 256 to 511, is all absent.
  dfa.states[0].transitions = {{'a', 1}, {0xFF, 0}};
  auto table = build_dense_transition_table(dfa);
  ASSERT_EQ(table.size(), 512u);
  for (std::size_t cell = 0; cell < 512; ++cell) {
    const std::uint32_t want = cell == 'a' ? 1 : cell == 0xFF ? 0 : 0xFFFFFFFFu;
    EXPECT_EQ(table[cell], want) << cell;
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
