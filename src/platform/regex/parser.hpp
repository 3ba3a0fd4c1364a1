// The regular-expression parser: pattern text to the eight-kind parse tree
// of parse_tree.hpp.
//
// One parser core serves two modes, chosen by the Unicode flag:
// - Unicode mode (`ParseOptions::schema_pattern()`, the default settings) for
//   JSON Schema patterns: classes are code-point classes, \d \s \w are the
//   Unicode classes, \xHH is the code point U+00HH.
// - Byte mode (`ParseOptions::terminal_regex()`) for the grammar's Regex
//   terminal texts: classes are byte classes, \d \s \w are ASCII, \xHH is one
//   byte (0x80 and above a raw byte), a literal non-ASCII character stands for
//   its UTF-8 bytes.
// The pattern text itself must be valid UTF-8 in both modes.
//
// Syntax: literals; escaped meta characters (any ASCII punctuation may be
// escaped); \t \n \r \f \v \a; \xHH \x{H..} \uHHHH \u{H..} \UHHHHHHHH;
// . ; [..] and [^..] classes with ranges and \d \D \s \S \w \W inside;
// ^ $ \A \z; \b \B \< \> \b{start} \b{end} \b{start-half} \b{end-half};
// groups (..), (?:..), (?<name>..), (?P<name>..); | ; * + ? {n} {n,} {m,n}
// each optionally followed by ? (lazy); flag groups (?flags) and
// (?flags:..) with the flags i (case-insensitive), m (multi-line: ^ $ match
// at lines), R (CRLF line mode), s (dot matches new line) and u (Unicode).
// What the tree cannot express (look-around, back-references, atomic
// groups, possessive or stacked repetitions, Unicode property classes, class
// set operations) is refused with a `RegexError`.
//
// Nesting of groups and repetitions is limited (250 by default), so deep
// input fails with an error and never exhausts the stack.
//
// Callers: the JSON Schema pattern lowering, the lexer compiler (Regex
// terminals). They wrap a `RegexError` into their own error kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/regex/parse_tree.hpp"

namespace quarvel::platform::regex {

inline constexpr std::uint32_t kDefaultNestLimit = 250;

struct ParseOptions {
  bool case_insensitive = false;  // flag i
  bool multi_line = false;        // flag m
  bool crlf = false;              // flag R
  bool dot_matches_new_line = false;  // flag s
  bool unicode = true;            // flag u
  std::uint32_t nest_limit = kDefaultNestLimit;

  // The default settings: Unicode on, every other flag off.
  static ParseOptions schema_pattern() { return ParseOptions{}; }
  // Byte mode for Regex terminal texts.
  static ParseOptions terminal_regex() {
    ParseOptions options;
    options.unicode = false;
    return options;
  }
};

// Why a pattern was refused, and where (byte offset into the pattern).
struct RegexError {
  std::string message;
  std::size_t offset = 0;

  // "<message> at byte <offset>"
  std::string display() const;
  bool operator==(const RegexError&) const = default;
};

struct ParseResult {
  std::optional<Node> tree;  // present on success
  RegexError error;          // meaningful only when `tree` is absent

  bool ok() const { return tree.has_value(); }
};

// Parses a whole pattern. Never throws for bad input.
ParseResult parse_regex(std::string_view pattern, const ParseOptions& options = {});

}  // namespace quarvel::platform::regex
