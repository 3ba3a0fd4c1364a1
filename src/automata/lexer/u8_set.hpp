// A set of bytes as 256 bits held in two 128-bit halves {lo, hi}.
//
// Bit convention (visible to GrammarDef JSON authors, who write `U8Class`
// as the two integers lo and hi): bit b of `lo` stands for byte b when
// b < 128, and bit b - 128 of `hi` stands for byte b otherwise. So the class
// of ASCII digits is lo = 0x3FF << 48, hi = 0. The saved form writes each
// half as 16 bytes, little-endian, low 64 bits first.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel::automata::lexer {

using u128 = unsigned __int128;

struct U8Set {
  u128 lo = 0;
  u128 hi = 0;

  static U8Set of_byte(std::uint8_t b) {
    U8Set s;
    s.insert(b);
    return s;
  }
  static U8Set range(std::uint8_t first, std::uint8_t last) {
    U8Set s;
    for (unsigned b = first; b <= last; ++b) s.insert(static_cast<std::uint8_t>(b));
    return s;
  }
  static U8Set all() {
    U8Set s;
    s.lo = ~u128{0};
    s.hi = ~u128{0};
    return s;
  }

  bool contains(std::uint8_t b) const {
    return b < 128 ? ((lo >> b) & 1) != 0 : ((hi >> (b - 128)) & 1) != 0;
  }
  void insert(std::uint8_t b) {
    if (b < 128) {
      lo |= u128{1} << b;
    } else {
      hi |= u128{1} << (b - 128);
    }
  }
  bool empty() const { return lo == 0 && hi == 0; }
  unsigned size() const;
  U8Set operator|(const U8Set& o) const { return {lo | o.lo, hi | o.hi}; }
  U8Set operator&(const U8Set& o) const { return {lo & o.lo, hi & o.hi}; }
  U8Set operator~() const { return {~lo, ~hi}; }
  bool operator==(const U8Set& other) const = default;
};

// "[a-c\x00]"-style text: ranges of printable ASCII as themselves, other
// bytes as \xHH, '\\', ']', '-' and '^' escaped.
std::string u8_set_display(const U8Set& set);
// The same text appended to `out` (displays of large expressions hold many sets).
void u8_set_display_into(std::string& out, const U8Set& set);

}  // namespace quarvel::automata::lexer
