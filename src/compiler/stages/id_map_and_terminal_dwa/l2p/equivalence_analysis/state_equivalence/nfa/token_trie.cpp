/*
 * Builds a byte trie from a token list in two ways. Each builder creates the root first and then
 * follows a token byte by byte, getting new nodes from add_child, which numbers them in creation
 * order. The hashing builder looks up each step, while the sorted one keeps only the path of the
 * previous token.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_trie.hpp"

#include <absl/container/flat_hash_map.h>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// The index is taken before the append, and the parent is looked up after it because growing the
// outer vector can move its elements.
std::uint32_t add_child(TokenTrie& trie, std::uint32_t parent, std::uint8_t byte) {
  const auto child = static_cast<std::uint32_t>(trie.edges.size());
  trie.edges.emplace_back();
  trie.edges[parent].push_back({byte, child});
  return child;
}

}  // namespace

TokenTrie build_token_trie(std::span<const std::string_view> tokens) {
  TokenTrie trie;
  trie.edges.emplace_back();
  absl::flat_hash_map<std::uint64_t, std::uint32_t, platform::MultiplicativeHash> child_of;
  for (std::string_view token : tokens) {
    std::uint32_t node = 0;
    for (char c : token) {
      const auto byte = static_cast<std::uint8_t>(c);
      // Parent and byte share one key: node 3 with byte 97 gives 3 * 256 + 97 = 865.
      const std::uint64_t key = (std::uint64_t{node} << 8) | byte;
      const auto it = child_of.find(key);
      if (it != child_of.end()) {
        node = it->second;
        continue;
      }
      node = add_child(trie, node, byte);
      child_of.emplace(key, node);
    }
  }
  return trie;
}

TokenTrie build_sorted_token_trie(std::span<const std::string_view> tokens) {
  TokenTrie trie;
  trie.edges.emplace_back();
  std::vector<std::uint32_t> path{0};
  std::string_view previous;
  for (std::string_view token : tokens) {
    // After "abc", the token "abd" gives k = 2, so the nodes for the root, "a" and "ab" stay and
    // one node is added.
    std::size_t k = 0;
    while (k < token.size() && k < previous.size() && token[k] == previous[k]) ++k;
    // The path is one node longer than the previous token, so k + 1 nodes
    // always remain.
    path.resize(std::min(path.size(), k + 1));
    if (path.empty()) internal_stop("root path must remain present");
    for (std::size_t i = k; i < token.size(); ++i)
      path.push_back(add_child(trie, path.back(), static_cast<std::uint8_t>(token[i])));
    previous = token;
  }
  return trie;
}

// The results are views into the callers' bytes, so that storage must outlive them; a one-byte
// token gives an empty view.
std::vector<std::string_view> strip_first_bytes(std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  out.reserve(tokens.size());
  for (std::string_view t : tokens) out.push_back(t.substr(1));
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
