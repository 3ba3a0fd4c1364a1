// The fixed-length bit set that lexer DFA states use for their finalizer and
// possible-future group sets: {words, len}, bit i in word i / 64 at position
// i % 64, ceil(len / 64) words, no bit set at or beyond `len`.
//
// This is a local stand-in with the shape of the token-set layer's bit set
// (same fields, same saved form); the lexer reads it only through the
// members below, so it can become an alias of that type.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "platform/errors.hpp"

namespace quarvel::automata::lexer {

struct BitSet {
  std::vector<std::uint64_t> words;
  std::uint64_t len = 0;

  BitSet() = default;
  explicit BitSet(std::uint64_t n) : words(static_cast<std::size_t>((n + 63) / 64), 0), len(n) {}

  bool contains(std::uint64_t i) const {
    return i < len && (i / 64) < words.size() && ((words[i / 64] >> (i % 64)) & 1) != 0;
  }
  // Stops when `i` is outside the set.
  void set(std::uint64_t i) {
    if (i >= len || i / 64 >= words.size()) internal_stop("bit index out of range of the bit set");
    words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void clear(std::uint64_t i) {
    if (i < len && i / 64 < words.size()) words[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  // Sets a bit inside the set; reports whether it was new.
  bool insert(std::uint64_t i) {
    if (i >= len || i / 64 >= words.size()) return false;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const bool fresh = (words[i / 64] & bit) == 0;
    words[i / 64] |= bit;
    return fresh;
  }
  // Adds `other` word by word over the common words; reports any new bit.
  bool union_with(const BitSet& other) {
    bool changed = false;
    const std::size_t n = words.size() < other.words.size() ? words.size() : other.words.size();
    for (std::size_t w = 0; w < n; ++w) {
      const std::uint64_t merged = words[w] | other.words[w];
      changed |= merged != words[w];
      words[w] = merged;
    }
    return changed;
  }
  bool any() const {
    for (std::uint64_t w : words) {
      if (w != 0) return true;
    }
    return false;
  }
  std::uint64_t count() const {
    std::uint64_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
    return n;
  }
  // Calls f(i) for every set bit below `len`, ascending.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::uint64_t bits = words[w];
      while (bits != 0) {
        const std::uint64_t i = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        if (i >= len) return;
        f(i);
        bits &= bits - 1;
      }
    }
  }
  bool operator==(const BitSet& other) const = default;
};

}  // namespace quarvel::automata::lexer
