// The ordered vocabulary: one vocabulary seen in byte order, built once per
// `Vocab` and kept in its artifact cache (slot `OrderedVocab`), and the dense
// state-major transition table of a lexer DFA.
//
// Guarantees of an `OrderedVocab`:
// - ranks are positions in `entries`, sorted by bytes (unsigned,
//   lexicographic, a prefix before its extensions), equal bytes by ascending
//   token id; the order is total, so ranks are fully determined;
// - empty tokens take the first ranks; every other token is in the bucket of
//   its first byte, and each bucket is a contiguous ascending run of ranks;
// - `rank_of_token` has (largest id + 1) entries (one for an empty
//   vocabulary), u32::MAX for ids the vocabulary lacks;
// - each non-empty bucket has a `SuffixTrie` over the bytes after the first:
//   nodes in creation order (a child after its parent), children in
//   ascending label order, subtree ranges contiguous.
// The record never changes once built; the cache keeps the first one stored.
// The rank table is dense in token ids, so a vocabulary whose largest id is
// above `ORDERED_VOCAB_MAX_TOKEN_ID` (the largest id any constraint can
// load) is refused with a Compilation error instead of sizing it.
//
// Callers: the L1 builders, the vocabulary warm-up, token classification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;
inline constexpr std::uint32_t NO_RANK = 0xFFFFFFFFu;
inline constexpr std::uint32_t ORDERED_VOCAB_MAX_TOKEN_ID = (1u << 24) - 1u;

using ByteSet256 = std::array<std::uint64_t, 4>;

inline bool byte_set_contains(const ByteSet256& set, std::uint8_t b) { return (set[b >> 6] >> (b & 63)) & 1; }
inline void byte_set_insert(ByteSet256& set, std::uint8_t b) { set[b >> 6] |= std::uint64_t{1} << (b & 63); }

struct OrderedVocabEntry {
  std::uint32_t token_id = 0;
  // Into the record's own byte arena.
  std::string_view bytes;
};

struct SuffixTrieNode {
  std::uint32_t first_terminal = NO_RANK;
  std::uint32_t last_terminal = NO_RANK;
  std::uint32_t range_start = NO_RANK;
  std::uint32_t range_end = NO_RANK;
  std::uint32_t first_child = NO_NODE;
  std::uint32_t last_child = NO_NODE;
  std::uint32_t next_sibling = NO_NODE;
  std::uint32_t edge_start = 0;
  std::uint32_t edge_count = 0;
  std::uint8_t label = 0;
};

struct SuffixTrieEdge {
  std::uint32_t child = 0;
  std::uint8_t label = 0;
};

struct SuffixTrie {
  std::vector<SuffixTrieNode> nodes;
  std::vector<SuffixTrieEdge> edges;
  std::vector<std::uint32_t> heights;
  std::vector<ByteSet256> subtree_bytes;
};

struct OrderedVocab {
  static constexpr ds::VocabArtifactKind vocab_artifact_kind = ds::VocabArtifactKind::OrderedVocab;

  std::shared_ptr<const std::string> byte_arena;
  std::shared_ptr<const std::vector<OrderedVocabEntry>> entries;
  std::shared_ptr<const std::vector<std::uint32_t>> token_ids_by_rank;
  std::shared_ptr<const std::vector<std::uint32_t>> rank_of_token;
  std::vector<std::uint32_t> empty_token_ranks;
  std::array<std::vector<std::uint32_t>, 256> bucket_ranks;
  std::array<std::vector<std::uint32_t>, 256> bucket_suffix_lcp;
  std::array<ByteSet256, 256> bucket_suffix_bytes{};
  std::array<ByteSet256, 256> bucket_second_bytes{};
  std::array<bool, 256> bucket_has_single_byte{};
  std::array<std::shared_ptr<const SuffixTrie>, 256> bucket_suffix_tries;
};

std::shared_ptr<const OrderedVocab> build_ordered_vocab(const ds::Vocab& vocab);
std::shared_ptr<const OrderedVocab> lookup_cached_ordered_vocab(const ds::Vocab& vocab);
// Keeps an entry already present; the offered record is then dropped.
void store_cached_ordered_vocab(const ds::Vocab& vocab, std::shared_ptr<const OrderedVocab> record);
// Returns the record this call found or built.
std::shared_ptr<const OrderedVocab> get_or_build_ordered_vocab(const ds::Vocab& vocab);

std::size_t suffix_trie_node_count(const std::vector<OrderedVocabEntry>& entries,
                                   const std::vector<std::uint32_t>& ranks, const std::vector<std::uint32_t>& lcps);
SuffixTrie build_suffix_trie(const std::vector<OrderedVocabEntry>& entries, const std::vector<std::uint32_t>& ranks,
                             const std::vector<std::uint32_t>& lcps);

// State-major: cell state * 256 + byte, u32::MAX where there is no move.
std::vector<std::uint32_t> build_dense_transition_table(const automata::lexer::DFA& dfa);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
