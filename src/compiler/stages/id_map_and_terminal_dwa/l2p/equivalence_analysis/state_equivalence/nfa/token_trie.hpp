// The byte trie of a vocabulary's tokens, walked once through the lexer so
// that a shared prefix is stepped once per configuration instead of once per
// token.
//
// Guarantees: node 0 is the root; a child's index is larger than its
// parent's, so visiting nodes in index order visits parents first; each
// node's edges are in creation order. `build_token_trie` (any order, edges
// found by hashing) and `build_sorted_token_trie` (ascending tokens, no
// hashing) give the same shape on sorted input. Empty and repeated tokens
// add nothing.
//
// Callers: the token analysis topology and its trie walks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct TrieEdge {
  std::uint8_t byte = 0;
  std::uint32_t child = 0;
  bool operator==(const TrieEdge&) const = default;
};

struct TokenTrie {
  std::vector<std::vector<TrieEdge>> edges;  // per node
  std::size_t node_count() const { return edges.size(); }
};

TokenTrie build_token_trie(std::span<const std::string_view> tokens);
// Tokens in ascending bytewise order; each attaches below the deepest node
// it shares with its predecessor.
TokenTrie build_sorted_token_trie(std::span<const std::string_view> tokens);
// Each token (at least one byte long) without its first byte.
std::vector<std::string_view> strip_first_bytes(std::span<const std::string_view> tokens);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
