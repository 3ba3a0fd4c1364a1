// The vocabulary as a flat byte trie for dynamic mask generation.
//
// Node 0 is the root. A node's edges are contiguous and ordered by the first
// byte of their labels; no two edges of one node start with the same byte.
// After `index_trie_subtree` every node carries the 256-bit set of bytes on
// the edge labels below it and its range [start, end) of the depth-first
// token list: its own token first, then the tokens of its subtree.
// Only one token per distinct byte string (the smallest id, its
// representative) is in the trie; `TokenAliases` maps a representative to
// every token with the same bytes.
//
// Built once per record by finalize (static and dynamic); read by dynamic
// mask generation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include "ds/vocab.hpp"
#include "ds/vocab_prefix_tree.hpp"
#include "platform/hash.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {

struct DynamicMaskVocab {
  std::vector<ds::VocabPrefixTreeNode> nodes;
  std::vector<ds::VocabPrefixTreeEdge> edges;
  std::vector<std::uint8_t> label_bytes;
  std::vector<std::uint32_t> tokens_dfs;
  // Per node, the most bytes below it on the way to a token's end (0 for a
  // leaf); empty when not indexed.
  std::vector<std::uint32_t> subtree_depth;
};

// Fills `subtree_depth` for every node.
void index_trie_subtree_depths(DynamicMaskVocab& vocab);

// The vocabulary with only the root node.
DynamicMaskVocab empty_dynamic_mask_vocab();

// The ascending ids sharing one byte string (the representative first).
using AliasGroup = absl::InlinedVector<std::uint32_t, 1>;
// Alias groups by representative. Keyed, not indexed by id, so that its size
// follows the token count and not the largest id; only looked up. The groups
// sit in one array in their given order and the map holds their positions,
// which keeps its slots small. The map is built on the first lookup: the
// mask walk reads the groups through the depth-first id list, and only
// builders off the per-token path look groups up by representative.
class TokenAliases {
 public:
  TokenAliases() = default;
  // Groups with distinct representatives (of two with one, the later counts).
  explicit TokenAliases(std::vector<AliasGroup> groups);
  explicit TokenAliases(std::span<const AliasGroup> groups)
      : TokenAliases(std::vector<AliasGroup>(groups.begin(), groups.end())) {}
  // The moved-from value is left empty, with an index of its own.
  TokenAliases(TokenAliases&& other) { *this = std::move(other); }
  TokenAliases& operator=(TokenAliases&& other) {
    groups_ = std::exchange(other.groups_, {});
    index_ = std::exchange(other.index_, std::make_unique<Index>());
    return *this;
  }
  // Null where the id is not a representative.
  const AliasGroup* group_of(std::uint32_t representative) const {
    const Positions& positions = positions_of_groups();
    auto it = positions.find(representative);
    return it == positions.end() ? nullptr : &groups_[it->second];
  }
  // The same representatives with the same groups.
  friend bool operator==(const TokenAliases& a, const TokenAliases& b);

 private:
  using Positions = platform::FlatHashMap<std::uint32_t, std::uint32_t, platform::MultiplicativeHash>;
  struct Index {
    std::once_flag once;
    Positions positions;
  };
  const Positions& positions_of_groups() const;

  std::vector<AliasGroup> groups_;
  // Never null.
  std::unique_ptr<Index> index_ = std::make_unique<Index>();
};

struct DynamicVocabBuild {
  DynamicMaskVocab vocab;
  TokenAliases aliases;
};

// The token ids of the depth-first token list, flattened: the ids of the
// strings at positions [a, b) are ids[offsets[a] .. offsets[b]), so the mask
// walk admits a whole subtree with one tight loop.
struct DfsTokenIds {
  std::vector<std::uint32_t> offsets;  // tokens_dfs.size() + 1 entries
  std::vector<std::uint32_t> ids;
  // Beside each id its mask word and bit: the walk sets a subtree's ids by
  // the thousand, and reading the two cost less than working them out.
  struct Bit {
    std::uint32_t word, bit;
  };
  std::vector<Bit> bits;
  // The largest of `ids` (0 when there are none): whether every id fits a
  // record's mask is asked on each first mask, and a vocabulary's ids
  // number a hundred thousand.
  std::uint32_t largest_id = 0;
};
// Stops (internal error) when a listed string has no ids.
DfsTokenIds build_dfs_token_ids(const DynamicMaskVocab& vocab, const TokenAliases& aliases);
// The same from the alias groups of the trie's strings in depth-first order.
DfsTokenIds dfs_token_ids_of_groups(std::span<const AliasGroup> groups);

// Token-bytes path: sort by bytes (ties by id), group equal strings, build
// the trie of the distinct strings, index it. Prints the vocabulary profile
// line when compile profiling is on.
DynamicVocabBuild build_dynamic_mask_vocab_from_bytes(const absl::btree_map<std::uint32_t, std::string>& token_bytes);
// The same build over (id, bytes) pairs with distinct ids in any order (the
// views must outlive the call). `beside_trie`, when set, is given the
// distinct strings in ascending byte order (each with its representative,
// which is the trie's depth-first order) and their alias groups in the same
// order, and runs while the trie and the aliases are built.
using TokenByteViews = std::vector<std::pair<std::uint32_t, std::string_view>>;
using BesideTrie = std::function<void(std::span<const ds::VocabPrefixEntry>, std::span<const AliasGroup>)>;
DynamicVocabBuild build_dynamic_mask_vocab_from_views(TokenByteViews pairs, const BesideTrie& beside_trie = nullptr);
// The same straight from a vocabulary's entries (ids distinct).
DynamicVocabBuild build_dynamic_mask_vocab_from_entries(std::span<const ds::VocabEntry> entries,
                                                        const BesideTrie& beside_trie = nullptr);
// The part of the build after the sort: `distinct` holds the distinct
// strings ascending, each with its representative, and `groups` their alias
// groups in the same order. `times` carries the sort phase's figures (and
// its start) into the profile line.
struct SortedVocabTimes {
  std::uint64_t tokens = 0;
  double collect_ms = 0, sort_ms = 0, aliases_ms = 0;
  Stopwatch started;
};
DynamicVocabBuild build_dynamic_mask_vocab_from_sorted(std::span<const ds::VocabPrefixEntry> distinct,
                                                       std::vector<AliasGroup> groups,
                                                       const SortedVocabTimes& times,
                                                       const BesideTrie& beside_trie = nullptr);
// Prefix-tree path: flatten a node tree, index it. No record is built this
// way; the tests hold the token-bytes build against it as an independent road.
DynamicMaskVocab dynamic_mask_vocab_from_prefix_tree(const ds::VocabPrefixTree& tree);

// Fills subtree bytes, ranges and the depth-first token list below `node`,
// without recursion; returns the node's subtree bytes.
ds::ByteSet256 index_trie_subtree(DynamicMaskVocab& vocab, std::uint32_t node);

}  // namespace quarvel::runtime
