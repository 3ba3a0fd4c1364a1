#include "platform/checksum.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/errors.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarvel::platform {

namespace {

constexpr std::uint64_t POLYNOMIAL = 0xC96C5795D7870F42ULL;

using Tables = std::array<std::array<std::uint64_t, 256>, 8>;

// tables[0] advances the register by one byte; tables[k] by one byte
// followed by k zero bytes, which lets eight input bytes be folded in with
// independent lookups.
constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint64_t byte = 0; byte < 256; ++byte) {
    std::uint64_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? POLYNOMIAL : 0);
    tables[0][byte] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t byte = 0; byte < 256; ++byte) {
      const std::uint64_t prev = tables[k - 1][byte];
      tables[k][byte] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

constexpr Tables TABLES = make_tables();


// Where the processor multiplies without carries, a long input is folded
// 128 bytes at a time instead: a 16-byte block B followed by d more bits adds
// B x^d to the message polynomial, and B x^d mod P splits into its two
// halves times the constants x^(d+63) and x^(d-1) mod P, kept reflected
// like the register (bit i the coefficient of x^(63-i)), so that one
// carry-less product of a half and its constant is already the 128-bit
// block of the result. The folded 16 bytes then go through the tables.
std::uint64_t reflected_x_power_mod(unsigned power) {
  constexpr std::uint64_t NORMAL = 0x42F0E1EBA9EA3693ULL;  // POLYNOMIAL with its bits reversed
  std::uint64_t r = 1;
  for (unsigned i = 0; i < power; ++i) r = (r << 1) ^ ((r >> 63) ? NORMAL : 0);
  std::uint64_t out = 0;
  for (int bit = 0; bit < 64; ++bit) out |= ((r >> bit) & 1) << (63 - bit);
  return out;
}

// The register carried past eight zero bytes.
std::uint64_t past_zero_word(std::uint64_t crc) {
  return TABLES[7][crc & 0xFF] ^ TABLES[6][(crc >> 8) & 0xFF] ^ TABLES[5][(crc >> 16) & 0xFF] ^
         TABLES[4][(crc >> 24) & 0xFF] ^ TABLES[3][(crc >> 32) & 0xFF] ^ TABLES[2][(crc >> 40) & 0xFF] ^
         TABLES[1][(crc >> 48) & 0xFF] ^ TABLES[0][crc >> 56];
}

std::uint64_t advance_bytes(std::uint64_t crc, const unsigned char* p, std::size_t n) {
  while (n >= 8) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    crc = past_zero_word(crc ^ word);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ TABLES[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)

// Eight lanes of 16 bytes: a lane's next block waits on the product of its
// last (several cycles), and eight side by side keep the multiplier busy.
constexpr int LANES = 8;
constexpr std::size_t LANE_STEP = 16 * LANES;

struct FoldConstants {
  // (x^(d+63), x^(d-1)) for d = 128 (LANES - i) bits at index i: at 0 the
  // lanes' step, at i > 0 what follows lane i - 1 up to the end of the last.
  std::array<std::array<std::uint64_t, 2>, LANES> by_distance;
};

const FoldConstants& fold_constants() {
  static const FoldConstants constants = [] {
    FoldConstants c;
    for (int i = 0; i < LANES; ++i) {
      const unsigned distance = 128 * static_cast<unsigned>(LANES - i);
      c.by_distance[i] = {reflected_x_power_mod(distance + 63), reflected_x_power_mod(distance - 1)};
    }
    return c;
  }();
  return constants;
}

__attribute__((target("pclmul,sse4.1"))) __m128i fold(__m128i block, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00), _mm_clmulepi64_si128(block, constants, 0x11));
}

// The lanes are unrolled so that they stay in registers: a loop over an
// array of them kept them on the stack, a store and a load per block.
__attribute__((target("pclmul,sse4.1"))) std::uint64_t crc64_folded(const unsigned char* p, std::size_t n) {
  const FoldConstants& k = fold_constants();
  auto pair = [&](int i) { return _mm_set_epi64x(static_cast<long long>(k.by_distance[i][1]), static_cast<long long>(k.by_distance[i][0])); };
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const std::size_t blocks = n / LANE_STEP * LANE_STEP;
  __m128i lane[LANES];
#pragma GCC unroll 8
  for (int i = 0; i < LANES; ++i) lane[i] = load(p + 16 * i);
  // The initial register (all ones) joins the first eight bytes.
  lane[0] = _mm_xor_si128(lane[0], _mm_set_epi64x(0, -1));
  const __m128i step = pair(0);
  for (std::size_t at = LANE_STEP; at < blocks; at += LANE_STEP) {
#pragma GCC unroll 8
    for (int i = 0; i < LANES; ++i) lane[i] = _mm_xor_si128(fold(lane[i], step), load(p + at + 16 * i));
  }
  __m128i joined = lane[LANES - 1];
#pragma GCC unroll 8
  for (int i = 0; i < LANES - 1; ++i) joined = _mm_xor_si128(joined, fold(lane[i], pair(i + 1)));
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), joined);
  const std::uint64_t crc = advance_bytes(0, last, 16);
  return ~advance_bytes(crc, p + blocks, n - blocks);
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

// Where the processor multiplies the two halves of a 256-bit register at
// once, the same folding takes sixteen lanes of 16 bytes in eight
// registers, 256 bytes a step, for the instructions the eight lanes took
// for 128: a load checks megabytes, and the checksum was a third of its
// instructions. The lanes join as above, each carried to the end of the
// last step.
constexpr int WIDE_REGISTERS = 8;
constexpr int WIDE_LANES = 2 * WIDE_REGISTERS;
constexpr std::size_t WIDE_STEP = 16 * WIDE_LANES;

struct WideFoldConstants {
  std::array<std::uint64_t, 2> step;  // 128 WIDE_LANES bits
  // At s: 128 (WIDE_LANES - 1 - s) bits, from lane s to the end of the last.
  std::array<std::array<std::uint64_t, 2>, WIDE_LANES - 1> to_end;
};

const WideFoldConstants& wide_fold_constants() {
  static const WideFoldConstants constants = [] {
    WideFoldConstants c;
    auto pair_at = [](unsigned distance) {
      return std::array<std::uint64_t, 2>{reflected_x_power_mod(distance + 63), reflected_x_power_mod(distance - 1)};
    };
    c.step = pair_at(128 * WIDE_LANES);
    for (int s = 0; s < WIDE_LANES - 1; ++s) c.to_end[s] = pair_at(128 * static_cast<unsigned>(WIDE_LANES - 1 - s));
    return c;
  }();
  return constants;
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) __m256i fold_wide(__m256i block, __m256i constants) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(block, constants, 0x00),
                          _mm256_clmulepi64_epi128(block, constants, 0x11));
}

__attribute__((target("avx2"))) __m256i load_wide(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// What the wide road notes of the blocks it folds: nothing for a plain
// checksum, the maxima of their u16 lanes for `crc64_with_u16_maxima` (the
// blocks are then read once for both).
struct NoBlockNotes {
  __attribute__((target("avx2"))) void operator()(__m256i) {}
};

struct LaneMaxima {
  __m256i plus_one;
  __m256i as_signed;
  __attribute__((target("avx2"))) void operator()(__m256i block) {
    plus_one = _mm256_max_epu16(plus_one, _mm256_add_epi16(block, _mm256_set1_epi16(1)));
    as_signed = _mm256_max_epi16(as_signed, block);
  }
};

template <class Notes>
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) std::uint64_t crc64_folded_wide_noting(const unsigned char* p,
                                                                                              std::size_t n,
                                                                                              Notes& notes) {
  const WideFoldConstants& k = wide_fold_constants();
  auto pair = [](const std::array<std::uint64_t, 2>& c) {
    return _mm_set_epi64x(static_cast<long long>(c[1]), static_cast<long long>(c[0]));
  };
  const std::size_t blocks = n / WIDE_STEP * WIDE_STEP;
  __m256i lane[WIDE_REGISTERS];
#pragma GCC unroll 8
  for (int i = 0; i < WIDE_REGISTERS; ++i) {
    lane[i] = load_wide(p + 32 * i);
    notes(lane[i]);
  }
  lane[0] = _mm256_xor_si256(lane[0], _mm256_set_epi64x(0, 0, 0, -1));
  const __m256i step = _mm256_broadcastsi128_si256(pair(k.step));
  for (std::size_t at = WIDE_STEP; at < blocks; at += WIDE_STEP) {
#pragma GCC unroll 8
    for (int i = 0; i < WIDE_REGISTERS; ++i) {
      const __m256i block = load_wide(p + at + 32 * i);
      notes(block);
      lane[i] = _mm256_xor_si256(fold_wide(lane[i], step), block);
    }
  }
  __m128i joined = _mm256_extracti128_si256(lane[WIDE_REGISTERS - 1], 1);
#pragma GCC unroll 8
  for (int i = 0; i < WIDE_REGISTERS; ++i) {
    joined = _mm_xor_si128(joined, fold(_mm256_castsi256_si128(lane[i]), pair(k.to_end[2 * i])));
    if (2 * i + 1 < WIDE_LANES - 1)
      joined = _mm_xor_si128(joined, fold(_mm256_extracti128_si256(lane[i], 1), pair(k.to_end[2 * i + 1])));
  }
  alignas(16) unsigned char last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), joined);
  const std::uint64_t crc = advance_bytes(0, last, 16);
  return ~advance_bytes(crc, p + blocks, n - blocks);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) std::uint64_t crc64_folded_wide(const unsigned char* p,
                                                                                       std::size_t n) {
  NoBlockNotes none;
  return crc64_folded_wide_noting(p, n, none);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) std::uint64_t crc64_folded_wide_with_maxima(
    const unsigned char* p, std::size_t n, U16Maxima& out) {
  LaneMaxima lanes{_mm256_setzero_si256(), _mm256_set1_epi16(INT16_MIN)};
  const std::uint64_t crc = crc64_folded_wide_noting(p, n, lanes);
  alignas(32) std::uint16_t plus_one[16];
  alignas(32) std::int16_t as_signed[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(plus_one), lanes.plus_one);
  _mm256_store_si256(reinterpret_cast<__m256i*>(as_signed), lanes.as_signed);
  for (int i = 0; i < 16; ++i) {
    out.largest_plus_one = std::max(out.largest_plus_one, plus_one[i]);
    out.largest_signed = std::max(out.largest_signed, as_signed[i]);
  }
  return crc;
}

bool has_wide_carryless_multiply() {
  static const bool has =
      has_carryless_multiply() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  return has;
}

#endif

// Below this the tables are as fast.
constexpr std::size_t FOLDED_FROM = 256;
#if defined(__x86_64__)
static_assert(FOLDED_FROM >= LANE_STEP && FOLDED_FROM >= WIDE_STEP);
#endif

}  // namespace

namespace {

// Products modulo the polynomial in the register's reflected form, where
// the top bit is the coefficient of x^0.
constexpr std::uint64_t X_TO_THE_0 = std::uint64_t{1} << 63;

std::uint64_t multiply_mod_bitwise(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  for (std::uint64_t bit = X_TO_THE_0; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b & 1) ? (b >> 1) ^ POLYNOMIAL : b >> 1;
  }
  return product;
}

#if defined(__x86_64__)

// The carry-less product of two reflected values, shifted up one bit, holds
// in its high half the terms of x^0 .. x^63 and in its low half L the terms
// L x^64; L x^64 mod P is the register L advanced over eight zero bytes. A
// combine of a load's pieces runs a few hundred of these one after another,
// where the bit loop above cost half a microsecond each.
__attribute__((target("pclmul,sse4.1"))) std::uint64_t multiply_mod_carryless(std::uint64_t a, std::uint64_t b) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                               _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  const auto high = static_cast<std::uint64_t>(_mm_extract_epi64(product, 1));
  const std::uint64_t shifted_high = (high << 1) | (low >> 63);
  const std::uint64_t shifted_low = low << 1;
  return shifted_high ^ past_zero_word(shifted_low);
}

#endif

std::uint64_t multiply_mod(std::uint64_t a, std::uint64_t b) {
#if defined(__x86_64__)
  if (has_carryless_multiply()) return multiply_mod_carryless(a, b);
#endif
  return multiply_mod_bitwise(a, b);
}

// x^(2^k) modulo the polynomial for k = 0 .. 63.
const std::array<std::uint64_t, 64>& x_to_powers_of_two() {
  static const std::array<std::uint64_t, 64> powers = [] {
    std::array<std::uint64_t, 64> p{};
    p[0] = X_TO_THE_0 >> 1;  // x^1
    for (std::size_t k = 1; k < p.size(); ++k) p[k] = multiply_mod(p[k - 1], p[k - 1]);
    return p;
  }();
  return powers;
}

}  // namespace

std::uint64_t crc64_combine(std::uint64_t first, std::uint64_t second, std::uint64_t second_length) {
  // The initial and final all-ones cancel between the two values, as in
  // the CRC of the whole; what remains is `first` carried past the bytes.
  const std::array<std::uint64_t, 64>& powers = x_to_powers_of_two();
  std::uint64_t shift = X_TO_THE_0;
  std::size_t k = 3;  // eight bits a byte
  for (std::uint64_t n = second_length; n != 0 && k < powers.size(); n >>= 1, ++k)
    if (n & 1) shift = multiply_mod(powers[k], shift);
  return multiply_mod(shift, first) ^ second;
}

namespace {

// The checksum on a road the processor has.
std::uint64_t crc64_on(Crc64Road road, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
  if (bytes.size() >= FOLDED_FROM && road == Crc64Road::WideFolded) return crc64_folded_wide(p, bytes.size());
  if (bytes.size() >= FOLDED_FROM && road == Crc64Road::Folded) return crc64_folded(p, bytes.size());
#endif
  return ~advance_bytes(~std::uint64_t{0}, p, bytes.size());
}

}  // namespace

std::uint64_t crc64(std::string_view bytes) {
#if defined(__x86_64__)
  if (has_wide_carryless_multiply()) return crc64_on(Crc64Road::WideFolded, bytes);
  if (has_carryless_multiply()) return crc64_on(Crc64Road::Folded, bytes);
#endif
  return crc64_on(Crc64Road::Tables, bytes);
}

bool crc64_road_available(Crc64Road road) {
  switch (road) {
    case Crc64Road::Tables:
      return true;
#if defined(__x86_64__)
    case Crc64Road::Folded:
      return has_carryless_multiply();
    case Crc64Road::WideFolded:
      return has_wide_carryless_multiply();
#else
    case Crc64Road::Folded:
    case Crc64Road::WideFolded:
      return false;
#endif
  }
  return false;
}

std::uint64_t crc64_by(Crc64Road road, std::string_view bytes) {
  if (!crc64_road_available(road)) internal_stop("crc64: the road asked for is not available on this processor");
  return crc64_on(road, bytes);
}

namespace {

void note_u16_values(const unsigned char* p, std::size_t n, U16Maxima& out) {
  for (std::size_t at = 0; at + 2 <= n; at += 2) {
    const auto v = static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
    out.largest_plus_one = std::max(out.largest_plus_one, static_cast<std::uint16_t>(v + 1));
    out.largest_signed = std::max(out.largest_signed, static_cast<std::int16_t>(v));
  }
}

// Only the wide road takes the maxima: on the others a pass of its own
// costs no less than the caller's checks (which skip what they can), and
// the values are left to those. The folded blocks end on a whole step, so
// the values past it start on an even byte.
std::uint64_t crc64_with_u16_maxima_on(Crc64Road road, std::string_view bytes, std::optional<U16Maxima>& maxima) {
  maxima.reset();
#if defined(__x86_64__)
  if (road == Crc64Road::WideFolded) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    U16Maxima& out = maxima.emplace();
    if (bytes.size() < FOLDED_FROM) {
      note_u16_values(p, bytes.size(), out);
      return crc64_on(road, bytes);
    }
    const std::uint64_t crc = crc64_folded_wide_with_maxima(p, bytes.size(), out);
    const std::size_t blocks = bytes.size() / WIDE_STEP * WIDE_STEP;
    note_u16_values(p + blocks, bytes.size() - blocks, out);
    return crc;
  }
#endif
  return crc64_on(road, bytes);
}

}  // namespace

std::uint64_t crc64_with_u16_maxima(std::string_view bytes, std::optional<U16Maxima>& maxima) {
#if defined(__x86_64__)
  if (has_wide_carryless_multiply()) return crc64_with_u16_maxima_on(Crc64Road::WideFolded, bytes, maxima);
#endif
  maxima.reset();
  return crc64(bytes);
}

std::uint64_t crc64_with_u16_maxima_by(Crc64Road road, std::string_view bytes, std::optional<U16Maxima>& maxima) {
  if (!crc64_road_available(road)) internal_stop("crc64: the road asked for is not available on this processor");
  return crc64_with_u16_maxima_on(road, bytes, maxima);
}

}  // namespace quarvel::platform
