/*
 * Builds prefix trees over byte strings and checks their shape, the summaries kept per node and
 * the flat form. Entries go through the builder into nodes that know their full prefix, the values
 * at or below them and the bytes used below them. Flattening then numbers the nodes and writes
 * edges and labels into arrays. The last test compares that path with the direct flattening of
 * sorted entries, which must give identical arrays.
 */
#include "ds/vocab_prefix_tree.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>

#include "platform/errors.hpp"

namespace quarvel::ds {
namespace {

VocabPrefixTree tree_of(std::vector<VocabPrefixEntry> entries) { return build_vocab_prefix_tree(entries); }

std::string bytes_of(const ByteSet256& set) {
  std::string out;
  // The loop variable is an int because a byte-sized one would wrap after 255 and never end. The
  // bytes come out in ascending order.
  for (int b = 0; b < 256; ++b)
    if (byte_set_contains(set, static_cast<std::uint8_t>(b))) out.push_back(static_cast<char>(b));
  return out;
}

std::vector<BasicRange<std::uint64_t>> ranges_of(const U64RangeSet& s) { return {s.ranges().begin(), s.ranges().end()}; }

TEST(VocabPrefixTreeTest, EmptyAndEmptyString) {
  VocabPrefixTree none = tree_of({});
  EXPECT_TRUE(none.root.children.empty());
  EXPECT_FALSE(none.root.has_value);
  EXPECT_EQ(none.max_value, 0u);
  EXPECT_FALSE(none.has_empty);
  EXPECT_TRUE(none.root.values.empty());

  // The empty string has no edge to hang on, so its value sits on the root itself and has_empty
  // records it.
  VocabPrefixTree only_empty = tree_of({{7, ""}});
  EXPECT_TRUE(only_empty.has_empty);
  EXPECT_EQ(only_empty.root.value, 7u);
  EXPECT_EQ(only_empty.max_value, 7u);
  EXPECT_TRUE(only_empty.root.children.empty());
}

TEST(VocabPrefixTreeTest, SharedPrefixesAndTheirSummaries) {
  // "ab" is both an entry and the parent of "abc" and "abd", so its node has value 0 and two
  // one-byte edges, while "b" hangs directly off the root.
  VocabPrefixTree t = tree_of({{0, "ab"}, {1, "abc"}, {2, "abd"}, {3, "b"}});
  const PrefixNode& root = t.root;
  ASSERT_EQ(root.children.size(), 2u);
  const PrefixNode& ab = root.children[0];
  EXPECT_EQ(ab.prefix, "ab");
  EXPECT_TRUE(ab.has_value);
  EXPECT_EQ(ab.value, 0u);
  ASSERT_EQ(ab.children.size(), 2u);
  EXPECT_EQ(ab.edge_to(ab.children[0]), "c");
  EXPECT_EQ(ab.edge_to(ab.children[1]), "d");
  // A node's values include its own: 0 from "ab" plus 1 and 2 from below give one range.
  EXPECT_EQ(ranges_of(ab.values), (std::vector<BasicRange<std::uint64_t>>{{0, 2}}));
  // Only bytes on edges below a node count, so "a" and "b" are missing here but present for the
  // root.
  EXPECT_EQ(bytes_of(ab.subtree_bytes), "cd");
  EXPECT_EQ(bytes_of(root.subtree_bytes), "abcd");
  EXPECT_EQ(ranges_of(root.values), (std::vector<BasicRange<std::uint64_t>>{{0, 3}}));
  EXPECT_EQ(t.max_value, 3u);
  EXPECT_TRUE(bytes_of(ab.children[0].subtree_bytes).empty());

  // Without "ab" as an entry the split still needs a node at that prefix, this time without a
  // value.
  VocabPrefixTree two = tree_of({{0, "abc"}, {1, "abd"}});
  ASSERT_EQ(two.root.children.size(), 1u);
  EXPECT_EQ(two.root.children[0].prefix, "ab");
  EXPECT_FALSE(two.root.children[0].has_value);
  EXPECT_EQ(two.root.children[0].children.size(), 2u);
}

TEST(VocabPrefixTreeTest, FlattenNumbersInPreorder) {
  VocabPrefixTree t = tree_of({{0, "ab"}, {1, "abc"}, {2, "abd"}, {3, "b"}});
  FlatVocabPrefixTree flat = flatten_vocab_prefix_tree(t);
  ASSERT_EQ(flat.nodes.size(), 5u);
  std::vector<std::uint32_t> tokens;
  // 99 stands in for nodes without a token, here only the root; no entry uses that id.
  for (const auto& n : flat.nodes) tokens.push_back(n.has_token ? n.token : 99);
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{99, 0, 1, 2, 3}));
  ASSERT_EQ(flat.edges.size(), 4u);
  auto label = [&](const VocabPrefixTreeEdge& e) {
    return std::string(flat.label_bytes.begin() + e.label_offset, flat.label_bytes.begin() + e.label_offset + e.label_len);
  };
  EXPECT_EQ(flat.nodes[0].first_edge, 0u);
  // The edges of one node lie next to each other: the root owns edges 0 and 1, and "ab" owns 2 and
  // 3.
  EXPECT_EQ(flat.nodes[0].edge_count, 2u);
  EXPECT_EQ(label(flat.edges[0]), "ab");
  EXPECT_EQ(flat.edges[0].child, 1u);
  EXPECT_EQ(label(flat.edges[1]), "b");
  // Preorder gives the subtree of "ab" numbers 1 to 3, so "b" becomes node 4.
  EXPECT_EQ(flat.edges[1].child, 4u);
  EXPECT_EQ(flat.nodes[1].first_edge, 2u);
  EXPECT_EQ(label(flat.edges[2]), "c");
  EXPECT_EQ(flat.edges[2].child, 2u);
  EXPECT_EQ(flat.edges[3].child, 3u);
  // Labels are not pooled in edge order: "c" and "d" come before the root's "ab" and "b". A label
  // has to be found through its offset.
  EXPECT_EQ(std::string(flat.label_bytes.begin(), flat.label_bytes.end()), "cdabb");
}

TEST(VocabPrefixTreeTest, PositionsGiveOneRangePerNode) {
  // The words are in sorted order and numbered by position, so each subtree covers consecutive
  // numbers: "a" covers 1 to 4 and "b" covers 5 and 6.
  std::vector<std::string> words{"", "a", "ab", "abc", "abd", "b", "ba", "c"};
  std::vector<VocabPrefixEntry> entries;
  for (std::size_t i = 0; i < words.size(); ++i) entries.push_back({i, words[i]});
  VocabPrefixTree t = build_vocab_prefix_tree(entries);
  std::vector<const PrefixNode*> stack{&t.root};
  while (!stack.empty()) {
    const PrefixNode* n = stack.back();
    stack.pop_back();
    EXPECT_EQ(n->values.range_count(), 1u) << n->prefix;
    for (const auto& c : n->children) stack.push_back(&c);
  }
  EXPECT_EQ(ranges_of(t.root.values), (std::vector<BasicRange<std::uint64_t>>{{0, 7}}));
}

TEST(VocabPrefixTreeTest, FromTokensMergesRepeatsAndRefusesNothing) {
  VocabPrefixTree t = build_vocab_prefix_tree_from_tokens({{5, "x"}, {9, "x"}, {1, "\xff"}, {2, "w"}});
  ASSERT_EQ(t.root.children.size(), 3u);
  EXPECT_EQ(t.root.children[1].prefix, "x");
  // Both ids of the repeated string end up on one node; either may be the one it reports.
  EXPECT_TRUE(t.root.children[1].value == 5 || t.root.children[1].value == 9);
  // The byte 0xff has to sort after "w" and "x"; compared as a signed char it would come first.
  EXPECT_EQ(t.root.children[2].prefix, "\xff");  // unsigned byte order
  // A repeated string handed to the unchecked builder stops, it does not crash.
  EXPECT_THROW(tree_of({{0, "ab"}, {1, "ab"}}), InternalStop);
  EXPECT_THROW(tree_of({{0, ""}, {1, ""}}), InternalStop);
}

TEST(VocabPrefixTreeTest, DeepNestingNeedsNoCallStack) {
  // 5000 nested prefixes: "a", "aa", "aaa", ...
  std::vector<std::string> words;
  // Each word is one byte longer than the last, which forms a chain 5000 nodes deep. Adding the
  // root gives 5001 nodes, and each edge adds one label byte.
  for (std::size_t n = 1; n <= 5000; ++n) words.emplace_back(n, 'a');
  std::vector<VocabPrefixEntry> entries;
  for (std::size_t i = 0; i < words.size(); ++i) entries.push_back({i, words[i]});
  VocabPrefixTree t = build_vocab_prefix_tree(entries);
  FlatVocabPrefixTree flat = flatten_vocab_prefix_tree(t);
  EXPECT_EQ(flat.nodes.size(), 5001u);
  EXPECT_EQ(flat.label_bytes.size(), 5000u);
  EXPECT_EQ(ranges_of(t.root.values), (std::vector<BasicRange<std::uint64_t>>{{0, 4999}}));
}

}  // namespace
}  // namespace quarvel::ds

namespace quarvel::ds {
namespace {

// The direct flattening of sorted entries lays the tree out exactly as the
// node tree does: node numbers, edge blocks, the label pool.
TEST(VocabPrefixTreeTest, DirectFlatteningOfSortedEntriesEqualsTheNodeTreeFlattening) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // The set removes repeats, which the tree builder refuses, and yields the strings in the
    // sorted order that the direct flattening needs.
    std::set<std::string> strings;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      std::string s(rng() % 6, 'a');
      // Odd rounds also use the bytes 0xff and zero, to cover unsigned ordering and strings with
      // embedded zeros; even rounds stay with "a" and "b" for more shared prefixes.
      for (char& c : s) c = static_cast<char>("ab\xff\x00"[rng() % (round % 2 ? 4 : 2)]);
      strings.insert(s);
    }
    std::vector<VocabPrefixEntry> entries;
    std::uint64_t value = 0;
    // Values rise by 1 to 3 each time, so they differ from the positions and have gaps.
    for (const std::string& s : strings) entries.push_back({value += 1 + rng() % 3, s});
    const FlatVocabPrefixTree direct = flatten_sorted_vocab_entries(entries);
    const FlatVocabPrefixTree via_tree = flatten_vocab_prefix_tree(build_vocab_prefix_tree(entries));
    // Sizes are asserted first, because the loops index both results with one counter.
    ASSERT_EQ(direct.nodes.size(), via_tree.nodes.size()) << round;
    for (std::size_t n = 0; n < direct.nodes.size(); ++n) {
      const auto& a = direct.nodes[n];
      const auto& b = via_tree.nodes[n];
      EXPECT_EQ(std::tie(a.has_token, a.token, a.first_edge, a.edge_count),
                std::tie(b.has_token, b.token, b.first_edge, b.edge_count)) << round << " node " << n;
    }
    ASSERT_EQ(direct.edges.size(), via_tree.edges.size()) << round;
    for (std::size_t e = 0; e < direct.edges.size(); ++e)
      EXPECT_EQ(std::tie(direct.edges[e].label_offset, direct.edges[e].label_len, direct.edges[e].child),
                std::tie(via_tree.edges[e].label_offset, via_tree.edges[e].label_len, via_tree.edges[e].child))
          << round << " edge " << e;
    EXPECT_EQ(direct.label_bytes, via_tree.label_bytes) << round;
  }
}

}  // namespace
}  // namespace quarvel::ds
