/*
 * Converts between bytes and code points for grammar texts. The decoder reads one sequence at a
 * position and reports a length even when it fails, so validation, lossy decoding and quoting
 * share the same loop: decode at pos, act on the result, add length. The encoder writes
 * replacement characters and the printable part of quoted text. No state is kept between calls.
 */
#include "grammar/internal/utf8_text.hpp"

#include <cstdio>

namespace quarvel::grammar {

// Decodes one UTF-8 sequence at `pos`; on an invalid sequence returns false
// and the length of its maximal valid prefix (at least 1).
bool decode_utf8_sequence(std::string_view s, std::size_t pos, std::uint32_t& cp, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte is read without a bounds check, so pos must be below s.size().
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    cp = lead;
    length = 1;
    return true;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which have a
  // one-byte form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // The narrowed second byte refuses overlong forms after 0xE0 (values below 0x800) and
    // surrogates after 0xED (0xD800 and up).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    // After 0xF0 the second byte must be at least 0x90 to reach 0x10000; after 0xF4 at most 0x8F
    // to stay within 0x10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    length = 1;
    return false;
  }
  length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + length >= s.size()) return false;
    unsigned char c = byte(pos + length);
    if (c < lo || c > hi) return false;
    lo = 0x80;
    hi = 0xBF;
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    ++length;
  }
  return true;
}

namespace {

// Control, separator, format and private-use characters are shown escaped.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  return true;
}

}  // namespace

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (!decode_utf8_sequence(bytes, pos, cp, length)) return false;
    pos += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (decode_utf8_sequence(bytes, pos, cp, length)) {
      out.append(bytes.substr(pos, length));
    } else {
      // One replacement stands for the whole valid prefix: E2 82 followed by 'a' gives one U+FFFD
      // and then 'a'.
      append_code_point(out, 0xFFFD);
    }
    pos += length;
  }
  return out;
}

std::string debug_quote(std::string_view utf8_text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < utf8_text.size()) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    // A failed decode can leave partial bits in cp, so it is overwritten.
    if (!decode_utf8_sequence(utf8_text, pos, cp, length)) cp = 0xFFFD;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          append_code_point(out, cp);
        } else {
          char hex[16];
          // The longest result, for 0x10FFFF, takes 10 characters and the terminator, which fits
          // in 16.
          std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
          out += hex;
        }
    }
    pos += length;
  }
  out += "\"";
  return out;
}

}  // namespace quarvel::grammar
