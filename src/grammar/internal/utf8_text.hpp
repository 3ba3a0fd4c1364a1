// UTF-8 helpers of the grammar texts: encoding a code point, decoding with
// the maximal-subpart rule, validity, lossy decoding and the debug quoting
// that qvel messages use for names and texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel::grammar {

void append_code_point(std::string& out, std::uint32_t cp);
// Decodes the sequence at `pos`. On an invalid sequence returns false with
// `length` the size of its maximal valid prefix (at least 1).
bool decode_utf8_sequence(std::string_view s, std::size_t pos, std::uint32_t& cp, std::size_t& length);
bool is_valid_utf8(std::string_view bytes);
// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// A UTF-8 text between double quotes with \" \\ \t \r \n \0 escaped and
// control, separator, format and private-use characters as \u{hex}.
std::string debug_quote(std::string_view utf8_text);

}  // namespace quarvel::grammar
