// The JSON string lowering: the texts of one JSON string character in all its
// written forms, the literal strings and keys, and strings bounded by length.
//
// Character texts are regular-expression text over the bytes between the
// quotes: two backslash characters in the text stand for one backslash byte,
// and bytes of 0x80 and above are spelled \xhh (a raw non-ASCII character in
// a grammar regex text would be read as source bytes, not as its UTF-8).
// The backslash-u alternatives always carry all four hexadecimal digits; a
// shorter run of digits is no JSON at all, so none is ever offered.
//
// Lengths count what JSON_STRING_CHAR matches once (an escape is one).
// `lower_bounded_string` spells a length range out of counted repetitions of
// that terminal, shared across the import through the lowerer's caches; long
// ranges are cut into chunks of `string_repeat_chunk` so that no terminal
// counts more than one chunk. It cannot fail: a maximum below the minimum
// gives the empty alternation.
//
// A string with a pattern or a recognized format is one expression of the
// whole value through `lower_string_format` (format.hpp); a pattern's own
// shapes are in pattern_string.hpp.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

// "date", "date-time" and the other formats that constrain a string.
bool string_format_recognized(const std::optional<std::string>& format);

std::string hex_digit_text(std::uint32_t digit);
std::string json_char_text(char32_t ch);
std::string json_char_alternatives_text(char32_t ch);
GrammarExpr json_unicode_escape_expr(char32_t ch);
// hi at most U+FFFF.
std::string unicode_escape_range_text(char32_t lo, char32_t hi);
std::string ascii_escape_text(const std::bitset<128>& members);
std::string repeat_regex_text(std::string_view text, std::uint64_t minimum, std::optional<std::uint64_t> maximum);

GrammarExpr string_literal_expr(bool merge_open, bool merge_close, std::string_view text);
GrammarExpr lower_literal_key(const SchemaLowerer& lowerer, std::string_view prefix, std::string_view key);

GrammarExpr lower_bounded_string(SchemaLowerer& lowerer, const StringSpec& spec);
GrammarExpr lower_constrained_string(SchemaLowerer& lowerer, const StringSpec& spec);
GrammarExpr lower_string_schema(SchemaLowerer& lowerer, const StringSpec& spec);

}  // namespace quarvel::import::json_schema
