// UTF-8 byte-range sequences of code-point ranges.
//
// `utf8_sequences` splits an inclusive code-point range into sequences of one
// to four byte ranges; a byte string matches some sequence exactly when it is
// the UTF-8 encoding of a scalar value of the range (surrogates excluded).
// The sequences come in ascending order of the code points they cover and
// are pairwise disjoint. The writers give the regular-expression text of a
// byte range (`\xhh` or `[\xhh-\xhh]`, lower-case hexadecimal) and of a
// sequence (its byte ranges concatenated).
//
// Callers: the JSON Schema pattern translation and the lexer compiler.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::platform::regex {

struct ByteRange {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  bool operator==(const ByteRange&) const = default;
};

struct Utf8Sequence {
  std::uint8_t length = 0;  // 1 to 4
  std::array<ByteRange, 4> ranges{};

  bool matches(const std::uint8_t* bytes, std::size_t size) const;
  bool operator==(const Utf8Sequence&) const = default;
};

// Empty when lo > hi or the range holds only surrogates; hi above U+10FFFF
// is cut to U+10FFFF.
std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi);

// Writes the UTF-8 encoding of a scalar value (at most U+10FFFF) into `out`
// and returns its length.
std::size_t encode_utf8(std::uint32_t code_point, std::uint8_t out[4]);

std::string format_byte_range(ByteRange range);
std::string format_utf8_sequence(const Utf8Sequence& sequence);

}  // namespace quarvel::platform::regex
