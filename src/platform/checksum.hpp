// CRC-64 of byte strings, as saved artifacts carry it: the reflected
// ECMA-182 polynomial (0xC96C5795D7870F42), initial value and final xor all
// ones (the variant also known as CRC-64/XZ; "123456789" gives
// 0x995DC9BBDF1939FA). A CRC rather than a mixing hash because its
// detection of local damage is guaranteed, not probable: every error
// confined to 64 consecutive bits (one flipped bit, any change inside one
// byte or one word) changes the value; wider damage goes unseen with odds
// of about 2^-64.
// Eight bytes per step through eight 256-entry tables; long inputs folded by
// carry-less products where the processor has them, two lanes a register
// where it multiplies 256-bit registers (the same value on every road).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvel::platform {

std::uint64_t crc64(std::string_view bytes);
// The CRC of A followed by B from the CRCs of A and of B and B's length, so
// that the pieces of a long input can be checked side by side: the first
// value's register carried past `second_length` bytes (a product by x to
// the power of their bits, modulo the polynomial), plus the second value.
std::uint64_t crc64_combine(std::uint64_t first, std::uint64_t second, std::uint64_t second_length);

// The roads `crc64` takes, for tests that hold each one to the same value:
// `crc64_by` takes the one named (an internal stop where this processor
// lacks it); short inputs go through the tables on every road.
enum class Crc64Road { Tables, Folded, WideFolded };
bool crc64_road_available(Crc64Road road);
std::uint64_t crc64_by(Crc64Road road, std::string_view bytes);

// Two maxima of a run of little-endian u16 values: of each value plus one,
// wrapping (0xFFFF counts as 0), and of each value read as signed. A loaded
// table's bound checks are these maxima against a bound, and its bytes are
// checksummed as well: where the processor folds 256-bit registers both
// are taken in one read of the bytes, which are otherwise read twice. A
// trailing odd byte is checksummed and counts in neither maximum; no values
// leave both at their least (0 and INT16_MIN).
struct U16Maxima {
  std::uint16_t largest_plus_one = 0;
  std::int16_t largest_signed = INT16_MIN;
};
// The CRC-64 of `bytes` (as `crc64`) and, on the wide road, their values'
// maxima in `maxima`; on the other roads `maxima` is left empty and the
// caller reads the values itself.
std::uint64_t crc64_with_u16_maxima(std::string_view bytes, std::optional<U16Maxima>& maxima);
std::uint64_t crc64_with_u16_maxima_by(Crc64Road road, std::string_view bytes, std::optional<U16Maxima>& maxima);

}  // namespace quarvel::platform
