// Translation of JSON Schema `pattern` trees into regular-expression text
// over the JSON-escaped string content between the quotes.
//
// A pattern constrains the decoded characters; the grammar reads the bytes
// the model writes, where a character may be raw UTF-8, a two-character
// escape or (outside compatibility mode) a backslash-u escape. The text made
// here accepts those forms of every character the pattern accepts. It is read
// by the lexer in byte mode: "\xhh" is one byte, two backslash characters
// are one backslash byte, "(?:" does not capture.
//
// - Modes: 0 string values, 1 property-name keys, 2 keys whose pattern is
//   empty after shorthand expansion. The mode only matters in compatibility
//   mode (the per-thread flag).
// - Line anchors inside a pattern translate to nothing; leading and trailing
//   ones are taken off first (`normalize_pattern_anchors`) and come back as
//   flags, which `wrap_unanchored_pattern_regex` turns into free runs of
//   string characters on the open sides. Word boundaries and the other
//   zero-width assertions are refused.
// - Errors end the import: they are thrown as GrammarParse ConstraintErrors
//   with the texts "invalid string pattern ...", "unsupported zero-width
//   assertion in string pattern: ..." and "string pattern literal is not
//   valid UTF-8 after parsing: ...".
//
// Callers: the constrained-string lowering, the pattern rules, the string
// format chain, the key grammars of objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/parse_tree.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::uint8_t PATTERN_MODE_VALUE = 0;
inline constexpr std::uint8_t PATTERN_MODE_KEY = 1;
inline constexpr std::uint8_t PATTERN_MODE_EMPTY_KEY = 2;

[[noreturn]] void fail_pattern(std::string text);

// The text in double quotes with backslash, quote and control characters
// escaped, as a debug rendering of a string shows it.
std::string quoted_debug_text(std::string_view text);

// Parses an already expanded pattern text with the default settings; a
// refusal fails with "invalid string pattern " + the quoted text + ": " +
// the parser's description.
platform::regex::Node parse_expanded_pattern(std::string_view expanded);

// The regex of one JSON string character for the mode: the standard form,
// or in compatibility mode the compat form (modes 0, 1) or the partial form
// (mode 2).
const std::string& pattern_string_char_text(std::uint8_t mode);

// The class shapes the translation treats apart: the Unicode digit class
// (ten-wide runs of numeric characters starting with 0-9) and the pattern
// dot (everything but the line feed), with the dot's fixed text.
bool is_unicode_digit_class(const platform::regex::CharClass& cls);
bool is_pattern_dot_class(const platform::regex::CharClass& cls);
std::string pattern_dot_text(std::uint8_t mode);

std::string translate_string_pattern(const platform::regex::Node& node, std::uint8_t mode);
std::string translate_pattern_class(const platform::regex::CharClass& cls, std::uint8_t mode, bool escapes_allowed);

struct TranslatedAlternative {
  std::string body;
  bool anchored_start = false;
  bool anchored_end = false;
};

TranslatedAlternative pattern_to_json_string_regex(platform::regex::Node tree, std::uint8_t mode);
std::string wrap_unanchored_pattern_regex(const std::string& body, bool anchored_start, bool anchored_end,
                                          std::uint8_t mode);
// From the pattern text as written in the schema.
std::string translate_alternation_pattern(std::string_view pattern, std::uint8_t mode);
// Captures around the whole tree unwrapped; one entry per top-level
// alternative, each translated with mode 0. Also called
// `pattern_value_alternatives`.
std::vector<TranslatedAlternative> translate_pattern_alternatives(const platform::regex::Node& tree);

// The code points of a valid UTF-8 literal; an invalid one fails with the
// literal error text.
std::u32string decode_pattern_literal(std::string_view bytes);

}  // namespace quarvel::import::json_schema
