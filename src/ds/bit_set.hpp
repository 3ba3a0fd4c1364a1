// BitSet: the fixed-length set of small unsigned integers of the compiler.
//
// Element i is bit (i mod 64) of words[i div 64]. A set made by any
// operation here has exactly ceil(len / 64) words and no bit at a position
// of `len` or above. Positions at or beyond `len` read as absent, and
// `insert`/`remove` ignore them (`set_bit` stops instead, for callers that
// treat such a position as a broken invariant). A word array shorter than
// `len` requires (possible in data read from outside) never causes an
// out-of-bounds access: reading such a word stops the operation.
// Equality: equal `len` and word arrays; the hash folds the word count,
// every word, then `len`.
//
// Callers: the lexer compiler, grammar analysis, the GLR table and its
// optimisation, token classification, the parser DWA and the equivalence
// analyses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

namespace quarvel::ds {

struct BitSet {
  std::vector<std::uint64_t> words;
  std::uint64_t len = 0;

  bool contains(std::uint64_t i) const;
  void insert(std::uint64_t i);
  // Inserts and reports whether the bit was new; false beyond `len`.
  bool insert_new(std::uint64_t i);
  // Stops (internal error) for a position at or beyond `len`.
  void set_bit(std::uint64_t i);
  void remove(std::uint64_t i);
  bool is_empty() const;
  bool any() const { return !is_empty(); }
  std::uint64_t popcount() const;
  // Word by word over the common words; reports whether any bit was new.
  bool union_with(const BitSet& other);
  void intersect_with(const BitSet& other);
  bool intersects(const BitSet& other) const;
  // Clears the bits of the last word at or above `len`.
  void mask_tail();

  // Members in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::uint64_t bits = words[w];
      while (bits) {
        std::uint64_t i = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        if (i >= len) return;
        f(i);
        bits &= bits - 1;
      }
    }
  }
  std::vector<std::uint64_t> members() const;

  std::string debug_string() const;
  friend bool operator==(const BitSet&, const BitSet&) = default;
};

struct BitSetHash {
  std::size_t operator()(const BitSet& s) const;
};

BitSet bitset_new_zeroed(std::uint64_t n);
// a with every bit of b cleared, over the common words; a's `len`.
BitSet bitset_difference(const BitSet& a, const BitSet& b);
// Copies of a with b's words OR-ed / AND-ed in over the common words.
BitSet bitset_or(const BitSet& a, const BitSet& b);
BitSet bitset_and(const BitSet& a, const BitSet& b);
// One boolean per position of [start, end); empty when end < start.
std::vector<bool> bitset_range_to_bools(const BitSet& set, std::uint64_t start, std::uint64_t end);
// The set bits of `words` below n, as a set of `len` n.
BitSet bitset_truncated_copy(std::span<const std::uint64_t> words, std::uint64_t n);

// For each id of [lo, hi): none when the id is not in `base`; 0 when `restrictions` has no
// non-empty set for it; otherwise the index in `sets` of base minus that set, appended the first
// time that restriction is met (`seen` maps restriction contents to indices). `sets[0]` is base.
std::vector<std::optional<std::size_t>> intern_set_differences(
    const BitSet& base, const absl::btree_map<std::uint32_t, BitSet>& restrictions, std::vector<BitSet>& sets,
    platform::FlatHashMap<BitSet, std::size_t, BitSetHash>& seen, std::uint32_t lo, std::uint32_t hi);

struct SetSummary {
  enum class Kind : std::uint8_t { Empty, All, Members };
  Kind kind = Kind::Empty;
  std::vector<std::uint32_t> members;
};
struct SetSummaryUnion {
  enum class Kind : std::uint8_t { Empty, All, Explicit };
  Kind kind = Kind::Empty;
  BitSet set;  // for Explicit
};
// For each group of table indices, the union of their entries over a
// universe of n members (`full` has all n bits).
std::vector<SetSummaryUnion> union_set_summaries(std::span<const SetSummary> table, std::uint64_t n,
                                                 const BitSet& full,
                                                 std::span<const std::vector<std::size_t>> groups);

// A 128-bit signature of the values not in `excluded` (all of them when
// none), as (low, high) halves.
std::pair<std::uint64_t, std::uint64_t> signature_excluding_bitset(std::span<const std::uint64_t> values,
                                                                   const BitSet* excluded);

}  // namespace quarvel::ds
