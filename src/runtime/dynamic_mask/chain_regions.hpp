// The vocabulary trie cut, for one byte set (a lexer chain's bytes), into
// regions, and the store that shares these indexes between every state of
// the records that share one trie.
//
// A region is a node (its anchor) with every node below it reached on bytes
// of the set alone; it ends at the edges whose labels carry another byte
// (its exits). Below a node of a region, the region's tokens are the ones
// whose bytes below the node all lie in the set. They are kept as runs of
// the depth-first token order (a large region's also as mask words), and
// the exits in depth-first order, so a node's share of each is a contiguous
// slice found by binary search. A region's tokens are also listed by their
// length below the anchor, with a cut point per length, and a large
// region's shorter tokens as mask words at a few lengths: a string with
// room for n more characters reads the tokens of at most n bytes from its
// anchor as a prefix of that list.
//
// What is the same for every byte set is worked out once per trie and
// shared by its indexes (each node's depth, where its subtree ends in node
// order, each position's depth and each edge's parent); a set's build is
// then one scan of the edge labels for its exits, which settles each
// node's region at the edge into it, and one pass over the regions for
// their tokens, the gaps its exits leave in its anchor's range, listed by
// length. That needs the trie in pre-order (a node's
// subtree and its tokens contiguous, edges in their parents' order), as
// the vocabulary's trie is laid out; another trie is not indexed.
//
// An index never changes once built. A store publishes each with an
// atomic pointer and never drops one before the store itself goes, so a
// lookup takes no lock and allocates nothing; a build takes the store's
// mutex only if no other build holds it (a state that would wait walks the
// trie instead), and a store holds a bounded number of sets. A record
// reads the store of its vocabulary, shared by every record on it and
// filled by the sets met first, and then a store of its own for the sets
// of its schema that do not fit there.
//
// Callers: the trie walk of mask generation (trie_walk.cpp), through the
// record's caches.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ds/vocab_prefix_tree.hpp"
#include "runtime/dynamic_mask_vocab.hpp"
#include "runtime/runtime_caches.hpp"

namespace quarvel::runtime {

// Equal sets, word by word: the array's own comparison went out to memcmp
// for 32 bytes, and the memos that look a set up among their few entries
// asked it of every entry.
inline bool same_bytes(const ds::ByteSet256& a, const ds::ByteSet256& b) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// Tells most different sets apart in one compare; equal sets hash alike.
inline std::uint64_t bytes_hash(const ds::ByteSet256& a) {
  return (a[0] ^ (a[1] * 0x9E3779B97F4A7C15ull) ^ (a[2] * 0xC2B2AE3D27D4EB4Full) ^ (a[3] * 0x165667B19E3779F9ull));
}

// A chain's byte set as one flag a byte: the index builds test every byte
// of every edge label, and a table read is cheaper than the set's shift and
// mask per byte.
class ChainByteFlags {
 public:
  explicit ChainByteFlags(const ds::ByteSet256& bytes) {
    for (unsigned b = 0; b < 256; ++b) in_[b] = ds::byte_set_contains(bytes, static_cast<std::uint8_t>(b));
  }
  // How many of the label's first bytes lie in the set.
  std::uint32_t leading_within(const std::uint8_t* label, std::uint32_t length) const {
    std::uint32_t at = 0;
    while (at < length && in_[label[at]]) ++at;
    return at;
  }

 private:
  std::array<std::uint8_t, 256> in_;
};

// The set-independent facts of one trie; built once per store.
struct ChainRegionTrie {
  std::vector<std::uint32_t> depth;           // per node, bytes below the root
  std::vector<std::uint32_t> subtree_end;     // per node, one past its subtree's last node
  std::vector<std::uint32_t> position_depth;  // per depth-first position, the depth of its node
  std::vector<std::uint32_t> edge_parent;     // per edge
};

// The facts, or nothing when the trie is not laid out in pre-order.
std::shared_ptr<const ChainRegionTrie> chain_region_trie(const DynamicMaskVocab& trie);

struct ChainRegionIndex {
  struct Exit {
    std::uint32_t child_start;  // the token start of the edge's child: the exit's place in depth-first order
    std::uint32_t parent;       // the region node the edge leaves
    std::uint32_t edge;
    std::uint32_t offset;  // of the label's first byte outside the set
  };
  static constexpr std::uint32_t NO_WORDS = UINT32_MAX;
  // A region's tokens of at most `length` bytes below the anchor, as mask
  // words at `words`.
  struct LengthCut {
    std::uint32_t length;
    std::uint32_t words;
  };
  struct Region {
    std::uint32_t anchor = 0;
    std::uint32_t first_run = 0, run_end = 0, first_exit = 0, exit_end = 0;
    std::uint32_t words = NO_WORDS;  // of a region with many tokens: their ids as mask words in `words`
    // Lengths 0..longest: `length_starts[first_length + k]` is where the
    // tokens of k bytes begin in `by_length`; one entry more ends the list.
    std::uint32_t first_length = 0, longest = 0;
    std::uint32_t first_cut = 0, cut_end = 0;  // ascending lengths, all below `longest`
  };
  ds::ByteSet256 bytes{};
  std::uint32_t word_count = 0;  // per region that has words
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> region_of;  // per node
  std::shared_ptr<const ChainRegionTrie> shape;
  std::vector<Region> regions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [start, end) of depth-first positions
  std::vector<Exit> exits;
  std::vector<std::uint32_t> by_length;  // depth-first positions, region by region, shortest first
  std::vector<std::uint32_t> length_starts;
  std::vector<LengthCut> cuts;
  const std::vector<std::uint32_t>& depth() const { return shape->depth; }
};

// The index over the trie's facts (from chain_region_trie, not null).
std::unique_ptr<const ChainRegionIndex> build_chain_region_index(const DynamicMaskVocab& trie,
                                                                 std::shared_ptr<const ChainRegionTrie> shape,
                                                                 const DfsTokenIds& ids, const ds::ByteSet256& bytes);

class ChainRegionIndexes {
 public:
  static constexpr std::size_t CAPACITY = 32;
  explicit ChainRegionIndexes(std::size_t limit) : limit_(std::min(limit, CAPACITY)) {}
  // The set's index when one is built for this trie; null otherwise.
  const ChainRegionIndex* find(const DynamicMaskVocab* trie, const ds::ByteSet256& bytes) const {
    if (trie_.load(std::memory_order_acquire) != trie) return nullptr;
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      const ChainRegionIndex* x = published_[i].load(std::memory_order_acquire);
      if (x != nullptr && same_bytes(x->bytes, bytes)) return x;
    }
    return nullptr;
  }
  // Builds and publishes the set's index; null when another thread is
  // building one now, the store is full or belongs to another trie, or the
  // trie cannot be indexed. `facts_from`, another store, lends this one
  // the trie's facts when it holds them for the same trie.
  const ChainRegionIndex* build(const std::shared_ptr<const DynamicMaskVocab>& trie, const DfsTokenIds& ids,
                                const ds::ByteSet256& bytes, ChainRegionIndexes* facts_from = nullptr);
  std::size_t size() const { return count_.load(std::memory_order_acquire); }
  bool full() const { return size() >= limit_; }

 private:
  // The trie's facts when this store holds them for `trie` and no build
  // holds the mutex now; null otherwise.
  std::shared_ptr<const ChainRegionTrie> facts_for(const DynamicMaskVocab* trie);

  std::size_t limit_;
  std::array<std::atomic<const ChainRegionIndex*>, CAPACITY> published_{};
  std::atomic<std::size_t> count_{0};
  std::atomic<const DynamicMaskVocab*> trie_{nullptr};
  std::atomic<bool> unindexable_{false};
  std::mutex building_;
  // Under `building_`: the trie the store indexes, held so that its address
  // stays its own, and the indexes it owns.
  std::shared_ptr<const DynamicMaskVocab> held_trie_;
  std::shared_ptr<const ChainRegionTrie> shape_;
  std::vector<std::unique_ptr<const ChainRegionIndex>> owned_;
};

}  // namespace quarvel::runtime
