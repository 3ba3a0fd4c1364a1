// Pieces shared by the Lark and EBNF front-ends: how a source byte is stored
// in a literal, class or regex text, the special-token reference
// `@token(<id>)`, the rule-name test for terminals, and the nesting bound of
// the recursive-descent parsers.
//
// Stored texts: a byte below 0x80 stays itself, a byte of 0x80 or above
// becomes the UTF-8 form of the code point with that value (U+0080..U+00FF),
// so every stored text is valid UTF-8 whose characters are all below U+0100.
//
// Failures throw a GrammarParse `ConstraintError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel::import::lark {

[[noreturn]] void fail_grammar_parse(std::string message);

// Appends `byte` by the stored-text rule above.
void append_source_byte(std::string& out, unsigned char byte);
// The one-character stored text of `byte`, as messages show a source byte.
std::string source_byte_text(unsigned char byte);

bool is_ascii_letter(unsigned char c);
bool is_ascii_digit(unsigned char c);
bool is_ascii_hex_digit(unsigned char c);
bool is_identifier_byte(unsigned char c);
// Value of an ASCII hexadecimal digit of either case; the caller checks first.
unsigned hex_digit_value(unsigned char c);

// Reads `@token(` digits `)` with `pos` on the `@`, leaving `pos` after the
// closing parenthesis.
std::uint32_t scan_special_token_reference(std::string_view source, std::size_t& pos);

// The messages of a front-end's string-literal errors.
struct QuotedTextMessages {
  const char* unterminated;         // the text ends before the closing quote
  const char* unterminated_escape;  // a backslash is the last byte
  const char* short_hex_escape;     // fewer than two bytes follow `\x`
  // The two bytes after `\x` are not both hexadecimal digits.
  std::string (*invalid_hex_escape)(unsigned char high, unsigned char low);
};

// Reads a string literal whose opening `quote` is consumed, leaving `pos`
// after the closing quote, and gives the stored text. Escapes: `\\`, `\"`,
// `\'`, `\n`, `\r`, `\t` and `\x` with two hexadecimal digits; a backslash
// before any other byte is kept with that byte. The other quote character is
// ordinary; literals may span lines.
std::string scan_quoted_text(std::string_view source, std::size_t& pos, unsigned char quote,
                             const QuotedTextMessages& messages);

// True when `name` is not empty and made only of A-Z, 0-9 and '_'.
bool is_terminal_rule_name(std::string_view name);

// Counts group levels of a recursive-descent parser: every walk over the
// resulting tree recurses, so a text may nest groups only so deep.
class GroupNesting {
 public:
  explicit GroupNesting(std::uint32_t& depth);
  ~GroupNesting() { --depth_; }
  GroupNesting(const GroupNesting&) = delete;
  GroupNesting& operator=(const GroupNesting&) = delete;

 private:
  std::uint32_t& depth_;
};

}  // namespace quarvel::import::lark
