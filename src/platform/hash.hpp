// The multiplicative hash of the internal hash maps: per 64-bit word,
// rotate the state left by 5, xor the word in, multiply by 0x517cc1b727220a95.
// It is fast and deterministic (no seed), which keeps hash-map iteration
// reproducible between runs; the interners use a keyed hash instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace quarvel::platform {

inline constexpr std::uint64_t MULTIPLICATIVE_HASH_CONSTANT = 0x517cc1b727220a95ULL;

struct MultiplicativeHasher {
  std::uint64_t state = 0;

  constexpr void add_word(std::uint64_t word) {
    state = (std::rotl(state, 5) ^ word) * MULTIPLICATIVE_HASH_CONSTANT;
  }
  // Bytes go in as little-endian 8-byte words, then the tail padded with
  // zeros, then the length, so that "a" and "a\0" differ.
  void add_bytes(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      add_word(word);
    }
    if (i < bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, bytes.size() - i);
      add_word(word);
    }
    add_word(bytes.size());
  }
  constexpr std::uint64_t finish() const { return state; }
};

constexpr std::uint64_t hash_word(std::uint64_t word) {
  MultiplicativeHasher h;
  h.add_word(word);
  return h.finish();
}

inline std::uint64_t hash_bytes(std::string_view bytes) {
  MultiplicativeHasher h;
  h.add_bytes(bytes);
  return h.finish();
}

// Hash functor for absl / std containers keyed by integers or byte strings.
// The last multiply leaves the low bits weak (they depend only on the low
// bits of the input), and Abseil takes its 7-bit control tag from the low
// bits: the high half is folded in so that both the tag and the probe
// position are well mixed.
inline constexpr std::size_t fold_for_table(std::uint64_t hash) {
  return static_cast<std::size_t>(hash ^ (hash >> 32));
}

struct MultiplicativeHash {
  using is_transparent = void;
  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  std::size_t operator()(T value) const {
    return fold_for_table(hash_word(static_cast<std::uint64_t>(value)));
  }
  std::size_t operator()(std::string_view bytes) const {
    return fold_for_table(hash_bytes(bytes));
  }
  template <typename A, typename B>
  std::size_t operator()(const std::pair<A, B>& pair) const {
    MultiplicativeHasher h;
    h.add_word((*this)(pair.first));
    h.add_word((*this)(pair.second));
    return fold_for_table(h.finish());
  }
};

}  // namespace quarvel::platform
