/*
 * Turns code-point ranges into UTF-8 byte-range sequences and formats them as regular-expression
 * text. `utf8_sequences` keeps a stack of pending ranges and cuts each until its bytes vary
 * independently, then has the two ends encoded and paired byte by byte. The upper half of a cut is
 * pushed first, so the lower half is popped next and the output ascends.
 */
#include "platform/regex/utf8_ranges.hpp"

#include <cstdio>
#include <utility>

namespace quarvel::platform::regex {

namespace {

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

}  // namespace

// The lead byte carries the length marker and the top bits, and each later byte carries six bits
// under 0x80. U+20AC gives E2 82 AC. The value is not checked, and the last branch takes
// everything from 0x10000 up.
std::size_t encode_utf8(std::uint32_t c, std::uint8_t out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

namespace {

// Emits a range whose ends have the same encoded length and which is aligned
// so that every byte position ranges independently.
Utf8Sequence aligned_sequence(std::uint32_t lo, std::uint32_t hi) {
  std::uint8_t a[4], b[4];
  std::size_t n = encode_utf8(lo, a);
  // The length returned for `hi` is dropped, because the caller has already split at the length
  // edges and both ends agree.
  encode_utf8(hi, b);
  Utf8Sequence seq;
  seq.length = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) seq.ranges[i] = ByteRange{a[i], b[i]};
  return seq;
}

}  // namespace

bool Utf8Sequence::matches(const std::uint8_t* bytes, std::size_t size) const {
  if (size != length) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] < ranges[i].lo || bytes[i] > ranges[i].hi) return false;
  }
  return true;
}

std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi) {
  std::vector<Utf8Sequence> out;
  // Cutting `hi` before the comparison makes a range wholly above the maximum come out empty.
  if (hi > kMaxCodePoint) hi = kMaxCodePoint;
  if (lo > hi) return out;
  // Pending ranges, processed lowest first (the stack holds them in reverse).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{lo, hi}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    // Cut out the surrogates.
    if (a <= 0xDFFF && b >= 0xD800) {
      // A range wholly inside the surrogates pushes neither part and so vanishes.
      if (b > 0xDFFF) pending.emplace_back(0xE000, b);
      if (a < 0xD800) pending.emplace_back(a, 0xD7FF);
      continue;
    }
    // Split where the encoded length changes.
    bool split = false;
    for (std::uint32_t edge : {0x7Fu, 0x7FFu, 0xFFFFu}) {
      if (a <= edge && b > edge) {
        pending.emplace_back(edge + 1, b);
        pending.emplace_back(a, edge);
        split = true;
        break;
      }
    }
    if (split) continue;
    // Split until the lower continuation bytes of each piece span fully.
    for (std::uint32_t shift = 6; shift <= 18 && !split; shift += 6) {
      const std::uint32_t mask = (1u << shift) - 1;
      // With equal bits above the mask, the bytes above this level are fixed, so this level needs
      // no cut.
      if ((a & ~mask) == (b & ~mask)) continue;
      // A ragged start is cut off up to the next full block: 0x90-0x7FF becomes 0x90-0xBF (C2,
      // 90-BF) and 0xC0-0x7FF (C3-DF, 80-BF).
      if ((a & mask) != 0) {
        pending.emplace_back((a | mask) + 1, b);
        pending.emplace_back(a, a | mask);
        split = true;
      } else if ((b & mask) != mask) {
        // The start is aligned here, so only the end is ragged: 0x100-0x150 becomes 0x100-0x13F
        // and 0x140-0x150. Neither piece is empty, since the ends differ above the mask.
        pending.emplace_back(b & ~mask, b);
        pending.emplace_back(a, (b & ~mask) - 1);
        split = true;
      }
    }
    if (split) continue;
    out.push_back(aligned_sequence(a, b));
  }
  return out;
}

std::string format_byte_range(ByteRange range) {
  // The longer form takes 11 characters and a terminator, which fits.
  char buf[16];
  if (range.lo == range.hi) {
    std::snprintf(buf, sizeof buf, "\\x%02x", range.lo);
  } else {
    std::snprintf(buf, sizeof buf, "[\\x%02x-\\x%02x]", range.lo, range.hi);
  }
  return buf;
}

std::string format_utf8_sequence(const Utf8Sequence& sequence) {
  std::string text;
  for (std::size_t i = 0; i < sequence.length; ++i) text += format_byte_range(sequence.ranges[i]);
  return text;
}

}  // namespace quarvel::platform::regex
