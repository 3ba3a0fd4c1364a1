// The bit set the grammar analysis and the parse table use for terminal sets
// (FIRST, FOLLOW, lookaheads, advance rows): `num_terminals` + 1 bits, the
// last one standing for the end of input.
//
// SEAM(token-set layer): a minimal stand-in with the member names of the
// shared `ds::BitSet`; once that type lands this header becomes
// `using BitSet = ds::BitSet;` and the free functions below go away.
// Invariant: a set of n bits has ceil(n / 64) words and no bit at n or above.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

struct BitSet {
  std::vector<std::uint64_t> words;
  std::uint64_t len = 0;

  bool contains(std::uint64_t i) const { return i < len && ((words[i / 64] >> (i % 64)) & 1u); }
  // Reports whether the bit was new; positions at or beyond `len` are ignored.
  bool insert_new(std::uint64_t i) {
    if (i >= len) return false;
    std::uint64_t& w = words[i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  void set_bit(std::uint64_t i) {
    if (i >= len) internal_stop("bit set index out of range");
    words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  bool any() const {
    for (std::uint64_t w : words)
      if (w) return true;
    return false;
  }
  std::uint64_t popcount() const {
    std::uint64_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
  }
  // Word by word over the common words; reports whether any bit was new.
  bool union_with(const BitSet& other) {
    bool changed = false;
    const std::size_t n = words.size() < other.words.size() ? words.size() : other.words.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t fresh = other.words[i] & ~words[i];
      if (fresh) {
        words[i] |= fresh;
        changed = true;
      }
    }
    return changed;
  }
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::uint64_t bits = words[w];
      while (bits) {
        const std::uint64_t i = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        if (i >= len) return;
        f(i);
        bits &= bits - 1;
      }
    }
  }
  friend bool operator==(const BitSet&, const BitSet&) = default;
};

inline BitSet bitset_new_zeroed(std::uint64_t n) {
  BitSet s;
  s.len = n;
  s.words.assign((n + 63) / 64, 0);
  return s;
}

// a without the bits of b, over the common words, the last word masked to a's length.
inline BitSet bitset_difference(const BitSet& a, const BitSet& b) {
  BitSet out = a;
  const std::size_t n = a.words.size() < b.words.size() ? a.words.size() : b.words.size();
  for (std::size_t i = 0; i < n; ++i) out.words[i] &= ~b.words[i];
  if (out.len % 64 != 0 && !out.words.empty()) out.words.back() &= (std::uint64_t{1} << (out.len % 64)) - 1;
  return out;
}

}  // namespace quarvel::compiler::glr
