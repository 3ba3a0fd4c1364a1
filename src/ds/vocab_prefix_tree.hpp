// VocabPrefixTree: a compressed byte trie (radix tree) over distinct byte
// strings, each carrying a caller-chosen u64 value, and its flat form.
//
// Invariants of a built tree:
// - every entry ends at exactly one node; every leaf has a value; a node
//   other than the root without a value has at least two children;
// - children are in ascending order of the first byte of their edge, and a
//   node's `prefix` is its whole byte string from the root, so the edge to
//   a child is child.prefix[parent.prefix.size() ..], never empty;
// - `values` holds the value of every entry at or below the node;
//   `subtree_bytes` every byte on an edge below it (256 bits, bytes 0-63 in
//   the first word);
// - depth-first pre-order visits the entries in ascending byte order.
// Building, flattening and destroying use explicit stacks, never the call
// stack, because a vocabulary (outside input) may nest prefixes deeply.
//
// Callers: the L1 and L2P id maps, the possible-match stage (through the
// ordered-vocabulary artifacts), and the dynamic mask vocabulary (flat form).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ds/range_set.hpp"

namespace quarvel::ds {

using ByteSet256 = std::array<std::uint64_t, 4>;

inline bool byte_set_contains(const ByteSet256& set, std::uint8_t b) { return (set[b / 64] >> (b % 64)) & 1; }
inline void byte_set_insert(ByteSet256& set, std::uint8_t b) { set[b / 64] |= std::uint64_t{1} << (b % 64); }

struct PrefixNode {
  std::string prefix;
  std::vector<PrefixNode> children;
  U64RangeSet values;
  ByteSet256 subtree_bytes{};
  std::uint64_t value = 0;
  bool has_value = false;

  std::size_t depth() const { return prefix.size(); }
  // The bytes of the edge from this node to `child`; stops (internal error)
  // for a child whose prefix is not longer than this node's.
  std::string_view edge_to(const PrefixNode& child) const;
};

class VocabPrefixTree {
 public:
  PrefixNode root;
  std::uint64_t max_value = 0;
  bool has_empty = false;

  VocabPrefixTree() = default;
  VocabPrefixTree(VocabPrefixTree&&) = default;
  VocabPrefixTree& operator=(VocabPrefixTree&&) = default;
  VocabPrefixTree(const VocabPrefixTree&) = delete;
  VocabPrefixTree& operator=(const VocabPrefixTree&) = delete;
  ~VocabPrefixTree();
};

struct VocabPrefixEntry {
  std::uint64_t value;
  std::string_view bytes;
};

// Entries in ascending byte order with distinct strings (only the first may
// be empty); a repeated string stops the build (internal error). The tree
// copies the bytes it keeps.
VocabPrefixTree build_vocab_prefix_tree(std::span<const VocabPrefixEntry> entries);
// Any order, repeats allowed: of several entries with one string exactly
// one value survives.
VocabPrefixTree build_vocab_prefix_tree_from_tokens(std::vector<std::pair<std::uint64_t, std::string>>&& entries);

struct VocabPrefixTreeNode {
  std::uint32_t has_token = 0;
  std::uint32_t token = 0;  // low 32 bits of the node's value
  ByteSet256 subtree_bytes{};
  std::uint32_t first_edge = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t token_start = 0;
  std::uint32_t token_end = 0;
};
struct VocabPrefixTreeEdge {
  std::uint32_t label_offset = 0;
  std::uint32_t label_len = 0;
  std::uint32_t child = 0;
};
struct FlatVocabPrefixTree {
  std::vector<VocabPrefixTreeNode> nodes;
  std::vector<VocabPrefixTreeEdge> edges;
  std::vector<std::uint8_t> label_bytes;
};

// Appends the node and its whole subtree in pre-order (the edges of a node
// contiguous and in byte order; a child's label lands in the pool after the
// labels of its subtree) and returns the node's index. `subtree_bytes`,
// `token_start` and `token_end` stay zero for the dynamic index pass.
std::uint32_t flatten_vocab_prefix_tree_node(const PrefixNode& node, FlatVocabPrefixTree& flat);
FlatVocabPrefixTree flatten_vocab_prefix_tree(const VocabPrefixTree& tree);
// The same flat tree as `flatten_vocab_prefix_tree(build_vocab_prefix_tree(entries))`,
// straight from the sorted distinct entries without the node tree between,
// and indexed on the way: every node's `subtree_bytes`, and its entries as
// the positions [token_start, token_end) (pre-order visits the entries in
// their order, so these are positions of the depth-first token list). When
// `subtree_depth` is given it gets, per node, the most bytes below it on the
// way to an entry's end (0 for a leaf).
FlatVocabPrefixTree flatten_sorted_vocab_entries(std::span<const VocabPrefixEntry> entries,
                                                 std::vector<std::uint32_t>* subtree_depth = nullptr);

// The parts of that build, for a caller that lays subtrees out side by side.
// `shared[i]` is the number of bytes entry i shares with entry i - 1 (0 for
// the first); the fill writes the entries [begin, end) of it.
std::vector<std::uint32_t> shared_prefix_lengths(std::span<const VocabPrefixEntry> entries);
void fill_shared_prefix_lengths(std::span<const VocabPrefixEntry> entries, std::size_t begin, std::size_t end,
                                std::span<std::uint32_t> shared);
// The nodes (edges are one fewer) and label bytes of the subtree of the
// entries [begin, end), which share their first `depth` bytes, below those
// bytes; `shared` is indexed like the entries.
struct SortedSubtreeSize {
  std::uint32_t nodes = 1;
  std::uint64_t label_bytes = 0;
};
SortedSubtreeSize sorted_subtree_size(std::span<const VocabPrefixEntry> entries, std::span<const std::uint32_t> shared,
                                      std::size_t begin, std::size_t end, std::size_t depth);
// Where one subtree goes in the arrays of the whole tree: its first node,
// edge and label byte, and the ends its size gives.
struct FlatTreeRegion {
  std::uint32_t node = 0, node_end = 1;
  std::uint32_t edge = 0, edge_end = 0;
  std::uint64_t label = 0, label_end = 0;
  static FlatTreeRegion whole(const SortedSubtreeSize& size) {
    return {0, size.nodes, 0, size.nodes - 1, 0, size.label_bytes};
  }
};
struct FlatTreeOut {
  VocabPrefixTreeNode* nodes;
  VocabPrefixTreeEdge* edges;
  std::uint8_t* label_bytes;
  std::uint32_t* subtree_depth;
};
// Lays out that subtree in its region exactly as the whole build lays it
// out there (token positions are entry indices); stops (internal error) on
// entries that are repeated or out of order.
void flatten_sorted_range(std::span<const VocabPrefixEntry> entries, std::span<const std::uint32_t> shared, std::size_t begin,
                          std::size_t end, std::size_t depth, const FlatTreeOut& out, const FlatTreeRegion& region);

}  // namespace quarvel::ds
