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

}  // namespace

void u8_set_display_into(std::string& out, const U8Set& set) {
  out += '[';
  unsigned b = 0;
  while (b < 256) {
    if (!set.contains(static_cast<std::uint8_t>(b))) {
      ++b;
      continue;
    }
    unsigned end = b;
    while (end + 1 < 256 && set.contains(static_cast<std::uint8_t>(end + 1))) ++end;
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
