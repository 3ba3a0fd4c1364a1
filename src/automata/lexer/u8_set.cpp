#include "automata/lexer/u8_set.hpp"

#include <bit>

namespace quarvel::automata::lexer {

unsigned U8Set::size() const {
  const auto pc = [](u128 v) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(v)) +
                                 std::popcount(static_cast<std::uint64_t>(v >> 64)));
  };
  return pc(lo) + pc(hi);
}

namespace {

void append_class_byte(std::string& out, unsigned b) {
  if (b == '\\' || b == ']' || b == '-' || b == '^' || b == '[') {
    out += '\\';
    out += static_cast<char>(b);
  } else if (b > 0x20 && b < 0x7F) {
    out += static_cast<char>(b);
  } else {
    static constexpr char hex[] = "0123456789ABCDEF";
    const char escaped[4] = {'\\', 'x', hex[b >> 4], hex[b & 0xF]};
    out.append(escaped, sizeof escaped);
  }
}

// The first byte at or after `from` whose membership is `member`, or 256.
// Terminal names display every class of every terminal, so runs are found
// a word at a time instead of a byte at a time.
unsigned next_with_membership(const U8Set& set, unsigned from, bool member) {
  const std::uint64_t words[4] = {static_cast<std::uint64_t>(set.lo), static_cast<std::uint64_t>(set.lo >> 64),
                                  static_cast<std::uint64_t>(set.hi), static_cast<std::uint64_t>(set.hi >> 64)};
  for (unsigned w = from / 64; w < 4; ++w) {
    std::uint64_t bits = member ? words[w] : ~words[w];
    if (w == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
    if (bits != 0) return w * 64 + static_cast<unsigned>(std::countr_zero(bits));
  }
  return 256;
}

}  // namespace

void u8_set_display_into(std::string& out, const U8Set& set) {
  out += '[';
  for (unsigned b = next_with_membership(set, 0, true); b < 256; b = next_with_membership(set, b, true)) {
    const unsigned end = next_with_membership(set, b, false) - 1;
    append_class_byte(out, b);
    if (end > b) {
      if (end > b + 1) out += '-';
      append_class_byte(out, end);
    }
    b = end + 1;
  }
  out += ']';
}

std::string u8_set_display(const U8Set& set) {
  std::string out;
  u8_set_display_into(out, set);
  return out;
}

}  // namespace quarvel::automata::lexer
