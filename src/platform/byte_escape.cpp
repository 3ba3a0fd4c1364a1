/*
 * Appends a readable form of raw bytes to the caller's string, keeping what it already holds.
 */
#include "platform/byte_escape.hpp"

#include <cstdio>

namespace quarvel::platform {

void append_escaped_bytes(std::string& out, std::string_view bytes, HexCase hex_case) {
  // Unsigned, so that byte 0xE9 reaches the format as e9, not as a sign-extended int.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, hex_case == HexCase::Upper ? "\\x%02X" : "\\x%02x", c);
      out += buf;
    }
  }
}

}  // namespace quarvel::platform
