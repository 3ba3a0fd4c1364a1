// Tables of u16 entries read 32 at a time: which entries of a block differ
// from one value, as a mask (bit k for entry k). Token tables hold a hundred
// thousand entries, mostly one value, and their readers want the others; their
// writers start them as that value, eight entries a store (and the u32 tables
// by suffix node four).
//
// Entries are read as they lie in memory, in the machine's byte order; a
// caller reading saved (little-endian) bytes compares only with values whose
// two bytes are equal. Callers: the token-program build and index, the record
// codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarvel::platform {

// Bit k set where entry k of the 32 u16 entries at `block` is not `value`.
inline std::uint32_t u16_differing_in_block(const void* block, std::uint16_t value) {
#if defined(__SSE2__)
  const auto* at = static_cast<const std::uint8_t*>(block);
  const __m128i v = _mm_set1_epi16(static_cast<short>(value));
  auto lanes = [&](int k) { return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k)), v); };
  // A lane of all ones packs to a byte of all ones, a lane of zeros to zero.
  const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lanes(0), lanes(1))));
  const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lanes(2), lanes(3))));
  return ~(low | (high << 16));
#else
  std::uint16_t entries[32];
  std::memcpy(entries, block, sizeof entries);
  std::uint32_t bits = 0;
  for (int k = 0; k < 32; ++k)
    if (entries[k] != value) bits |= std::uint32_t{1} << k;
  return bits;
#endif
}

// `count` entries from `at` set to `value`, a block of 16 bytes a store.
// The library's fill stores one entry at a time (half a million
// instructions for a u16 table of the vocabulary), and a compile starts a
// table per lexer state it walks, and one of u32 by suffix node.
template <typename T>
inline void fill_by_blocks(T* at, std::size_t count, T value) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4);
  std::size_t k = 0;
#if defined(__SSE2__)
  __m128i v;
  if constexpr (sizeof(T) == 2)
    v = _mm_set1_epi16(static_cast<short>(value));
  else
    v = _mm_set1_epi32(static_cast<int>(value));
  constexpr std::size_t per_store = 16 / sizeof(T);
  for (; k + per_store <= count; k += per_store) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k), v);
#endif
  for (; k < count; ++k) at[k] = value;
}

inline void u16_fill(std::uint16_t* at, std::size_t count, std::uint16_t value) { fill_by_blocks(at, count, value); }
inline void u32_fill(std::uint32_t* at, std::size_t count, std::uint32_t value) { fill_by_blocks(at, count, value); }

}  // namespace quarvel::platform
