// The semantic trie: a u32 identity for the set of stacks of a GSS,
// whatever the shape that stores it (Segment runs or General chains,
// Interface or Branch roots, children spread over levels). Nodes are the
// canonical trie of the stacks read from the top down, interned bottom-up
// with sorted edges and no edge to node 0 (the empty set), so two ids are
// equal exactly when their sets of stacks are equal. Side maps play no part.
//
// One trie lives for one exact presence computation; its memos hold counted
// references to the nodes and roots they name, so no address is reused while
// it lives. Walks use explicit work stacks, never recursion.
//
// Users: the exact row-presence tests and the terminal-set advance.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "ds/gss/leveled_gss.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds::gss {

using TrieEdge = std::pair<std::uint32_t, std::uint32_t>;  // (value, child id)

struct SemanticTrieNode {
  bool end = false;
  std::vector<TrieEdge> edges;  // sorted by value, distinct values, no child 0
  std::uint32_t height = 0;
  bool operator==(const SemanticTrieNode&) const = default;
};

struct SemanticTrieNodeHash {
  std::size_t operator()(const SemanticTrieNode& n) const;
};

struct SemanticTrie {
  std::vector<SemanticTrieNode> nodes;
  platform::FlatHashMap<SemanticTrieNode, std::uint32_t, SemanticTrieNodeHash> interner;
  platform::FlatHashMap<const NodeBody*, std::pair<GssNode, std::uint32_t>> node_memo;
  platform::FlatHashMap<const RootBody<TerminalsDisallowed>*, std::pair<LeveledGss, std::uint32_t>> root_memo;
  platform::FlatHashMap<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> union_memo;
};

SemanticTrie new_semantic_trie_root();
std::uint32_t semantic_trie_intern(SemanticTrie& trie, bool end, std::vector<TrieEdge> edges);
std::uint32_t semantic_trie_build(SemanticTrie& trie, const LeveledGss& gss);
std::uint32_t semantic_trie_union(SemanticTrie& trie, std::uint32_t a, std::uint32_t b);

}  // namespace quarvel::ds::gss
