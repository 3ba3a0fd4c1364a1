// Checks shared by the fuzz targets of the grammar-text front-ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grammar/internal/utf8_text.hpp"

namespace quarvel::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// The stored-text form of the front-ends: valid UTF-8, every character
// below U+0100 (one per source byte).
inline bool is_stored_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (!grammar::decode_utf8_sequence(text, pos, cp, length) || cp > 0xFF) return false;
    pos += length;
  }
  return true;
}

}  // namespace quarvel::fuzz
