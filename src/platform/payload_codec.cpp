/*
 * Moves u16 tables and length-prefixed strings between memory and the little-endian payload, and
 * builds the errors that the inline readers raise. The table writers add to the size before they
 * decide whether to store, so a sizing pass and a filling pass making the same calls reach the
 * same total. The table and string readers compare the declared length with the bytes left before
 * they allocate, then advance the shared cursor.
 */
#include "platform/payload_codec.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/errors.hpp"

namespace quarvel::platform {

void PayloadWriter::u16_values(std::span<const std::uint16_t> values) {
  size_ += 2 * static_cast<std::uint64_t>(values.size());
  // An empty span leaves before the copy, since its data pointer may be null and memcpy does not
  // accept that even for zero bytes.
  if (sizing() || values.empty()) return;
  std::uint8_t* p = extend(2 * values.size());
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, values.data(), 2 * values.size());
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    p[2 * i] = static_cast<std::uint8_t>(values[i]);
    p[2 * i + 1] = static_cast<std::uint8_t>(values[i] >> 8);
  }
}

void PayloadWriter::u16_repeated(std::uint16_t value, std::size_t n) {
  size_ += 2 * static_cast<std::uint64_t>(n);
  if (sizing() || n == 0) return;
  std::uint8_t* p = extend(2 * n);
  const auto lo = static_cast<std::uint8_t>(value), hi = static_cast<std::uint8_t>(value >> 8);
  // With equal halves byte order no longer matters, so one fill does: 0xFFFF goes this way, while
  // 0x0100 (low 0, high 1) takes the loop.
  if (lo == hi) {
    std::memset(p, lo, 2 * n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    p[2 * i] = lo;
    p[2 * i + 1] = hi;
  }
}

void PayloadWriter::passes_disagree() {
  internal_stop("payload writer: the writing pass and its sizing pass wrote different sizes");
}

void PayloadReader::end_of_input() { throw CodecError("io error: unexpected end of file"); }

// The vector is filled a block at a time through a small buffer, so that
// a table of a hundred thousand entries is written once instead of zeroed
// first and copied over, and each block moves as one copy.
std::vector<std::uint16_t> PayloadReader::u16_values(std::uint64_t n) {
  (void)values_raw(n, 2);
  // The call above serves as the bounds check, dividing the remaining bytes so that 2 * n cannot
  // overflow. It also moved the cursor past the table, so step back for the copying below.
  data_ -= 2 * n;
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(n));
  constexpr std::size_t BLOCK = 1024;
  std::uint16_t block[BLOCK];
  for (std::size_t done = 0; done < n;) {
    // The last block may be short: 2500 values go as 1024, 1024 and 452.
    const std::size_t k = std::min<std::size_t>(BLOCK, static_cast<std::size_t>(n) - done);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(block, data_, 2 * k);
    } else {
      for (std::size_t i = 0; i < k; ++i)
        block[i] = static_cast<std::uint16_t>(data_[2 * i] | (static_cast<std::uint16_t>(data_[2 * i + 1]) << 8));
    }
    out.insert(out.end(), block, block + k);
    data_ += 2 * k;
    done += k;
  }
  return out;
}

void PayloadReader::not_a_boolean(std::uint8_t found) {
  throw CodecError("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(found));
}

void PayloadReader::not_an_option_tag(std::uint8_t found) {
  throw CodecError("tag for enum is not valid, found " + std::to_string(found));
}

void PayloadReader::not_a_variant_index(std::uint32_t found, std::uint32_t variant_count) {
  throw CodecError("invalid value: integer `" + std::to_string(found) + "`, expected variant index 0 <= i < " +
                   std::to_string(variant_count));
}

std::string PayloadReader::bytes() {
  const std::uint64_t n = count();
  if (n > remaining()) end_of_input();
  std::string out(reinterpret_cast<const char*>(data_), static_cast<std::size_t>(n));
  data_ += n;
  return out;
}

std::string PayloadReader::text() {
  const std::uint64_t n = count();
  // Checked before allocating; the message deliberately carries nothing
  // after the "io error: " prefix.
  if (n > remaining()) throw CodecError("io error: ");
  std::string out(reinterpret_cast<const char*>(data_), static_cast<std::size_t>(n));
  data_ += n;
  // The cursor is already past the text here, and the reported index counts from the start of the
  // text, not of the payload.
  const std::size_t bad = first_invalid_utf8(out);
  if (bad != std::string::npos) {
    throw CodecError("string is not valid utf8: invalid utf-8 sequence from index " +
                     std::to_string(bad));
  }
  return out;
}

// Gives the index of a bad sequence's lead byte, not of the byte that broke it: 61 E2 28 A1 gives
// 1.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  while (i < s.size()) {
    const std::uint8_t c = byte(i);
    std::size_t len = 0;
    std::uint32_t min_cp = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min_cp = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min_cp = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min_cp = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
      return i;
    }
    // Must precede the loop, which indexes without a bounds check.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 AF decodes to 0x2F, below 0x80), surrogates (ED A0 80 is 0xD800)
    // and values past the Unicode range (F4 90 80 80 is 0x110000).
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string::npos;
}

}  // namespace quarvel::platform
