// Tables of u16 entries read 32 at a time: which entries of a block differ
// from one value, as a mask (bit k for entry k). Token tables hold a hundred
// thousand entries, mostly one value, and their readers want the others; their
// writers start them as that value, eight entries a store.
//
// Entries are read as they lie in memory, in the machine's byte order; a
// caller reading saved (little-endian) bytes compares only with values whose
// two bytes are equal. Callers: the token-program index, the record codec.
#pragma once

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

// `count` entries from `at` set to `value`. The library's fill stores one
// entry at a time (half a million instructions for a table of the
// vocabulary), and a compile starts a table per lexer state it walks.
inline void u16_fill(std::uint16_t* at, std::size_t count, std::uint16_t value) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi16(static_cast<short>(value));
  for (; k + 8 <= count; k += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k), v);
#endif
  for (; k < count; ++k) at[k] = value;
}

// The same for u32 entries, four a store: the token programs by suffix node
// (a table per vocabulary node) start as one program.
inline void u32_fill(std::uint32_t* at, std::size_t count, std::uint32_t value) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (; k + 4 <= count; k += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k), v);
#endif
  for (; k < count; ++k) at[k] = value;
}

}  // namespace quarvel::platform
