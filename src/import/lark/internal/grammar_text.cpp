/*
 * Byte-level scanning helpers on which both grammar front-ends build. The scanners take the source
 * and a position by reference, move the position past what they read, and throw at the first
 * malformed byte. Literal text goes through one byte-to-character conversion, so both notations
 * store it alike.
 */
#include "import/lark/internal/grammar_text.hpp"

#include <limits>

#include "grammar/grammar_expr.hpp"
#include "grammar/internal/utf8_text.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::lark {

void fail_grammar_parse(std::string message) { throw ConstraintError::grammar_parse(std::move(message)); }

// The byte value is used directly as the code point: 0xE9 becomes U+00E9, stored as the two bytes
// C3 A9.
void append_source_byte(std::string& out, unsigned char byte) { grammar::append_code_point(out, byte); }

std::string source_byte_text(unsigned char byte) {
  std::string out;
  append_source_byte(out, byte);
  return out;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Accepts digits too, so a scanner that must refuse a leading digit has to test the first byte
// itself.
bool is_identifier_byte(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

unsigned hex_digit_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Assumes A to F without checking; `B` gives 11.
  return c - 'A' + 10;
}

std::uint32_t scan_special_token_reference(std::string_view source, std::size_t& pos) {
  static constexpr std::string_view kOpening = "token(";
  static constexpr char kMalformed[] = "expected @token(<token-id>)";
  if (source.substr(pos + 1, kOpening.size()) != kOpening) fail_grammar_parse(kMalformed);
  pos += 1 + kOpening.size();
  // Wider than the result, so that 4294967296 is seen as too large instead of wrapping to 0.
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (pos < source.size() && is_ascii_digit(static_cast<unsigned char>(source[pos]))) {
    // value stays at most 2^32 - 1 here, so the step cannot overflow 64 bits.
    value = value * 10 + static_cast<unsigned>(source[pos] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      fail_grammar_parse("special LLM token id does not fit in u32");
    }
    ++pos;
    ++digits;
  }
  // The digit count tells `@token()` from `@token(0)`. Spaces inside the parentheses are refused
  // as well, while leading zeros are accepted.
  if (digits == 0 || pos >= source.size() || source[pos] != ')') fail_grammar_parse(kMalformed);
  ++pos;
  return static_cast<std::uint32_t>(value);
}

namespace {

// `pos` is on the `x` of a `\x` escape.
void scan_hex_escape(std::string_view source, std::size_t& pos, std::string& text,
                     const QuotedTextMessages& messages) {
  // Counts bytes to the end of the source, not to the closing quote: in `"\x4"` the quote is taken
  // as the second digit and reported as invalid.
  if (pos + 2 >= source.size()) fail_grammar_parse(messages.short_hex_escape);
  auto high = static_cast<unsigned char>(source[pos + 1]);
  auto low = static_cast<unsigned char>(source[pos + 2]);
  // A sign in place of the first digit is refused: only two hexadecimal
  // digits spell a byte.
  if (!is_ascii_hex_digit(high) || !is_ascii_hex_digit(low)) fail_grammar_parse(messages.invalid_hex_escape(high, low));
  // For example, `\xE9` gives 14 * 16 + 9 = 233, stored as U+00E9.
  append_source_byte(text, static_cast<unsigned char>(hex_digit_value(high) * 16 + hex_digit_value(low)));
  pos += 3;
}

}  // namespace

std::string scan_quoted_text(std::string_view source, std::size_t& pos, unsigned char quote,
                             const QuotedTextMessages& messages) {
  std::string text;
  while (true) {
    if (pos >= source.size()) fail_grammar_parse(messages.unterminated);
    auto c = static_cast<unsigned char>(source[pos]);
    if (c == quote) {
      ++pos;
      return text;
    }
    if (c != '\\') {
      append_source_byte(text, c);
      ++pos;
      continue;
    }
    if (pos + 1 >= source.size()) fail_grammar_parse(messages.unterminated_escape);
    auto escaped = static_cast<unsigned char>(source[pos + 1]);
    switch (escaped) {
      case '\\':
      case '"':
      case '\'':
        text += static_cast<char>(escaped);
        break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x':
        ++pos;
        scan_hex_escape(source, pos, text, messages);
        // The hex scan has already moved past both digits; falling through to the common step
        // would swallow two more bytes.
        continue;
      default:
        // An unknown escape such as `\d` stays as two characters, so the backslash is not lost.
        text += '\\';
        append_source_byte(text, escaped);
    }
    pos += 2;
  }
}

bool is_terminal_rule_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // No letter is required, so `_` and `_1` also count as terminal names.
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

GroupNesting::GroupNesting(std::uint32_t& depth) : depth_(depth) {
  ++depth_;
  if (depth_ > grammar::MAX_EXPRESSION_NESTING) {
    // A constructor that throws never gets its destructor run, so the increment has to be undone
    // here.
    --depth_;
    fail_grammar_parse("expression nesting exceeds the limit of " +
                       std::to_string(grammar::MAX_EXPRESSION_NESTING) + " levels");
  }
}

}  // namespace quarvel::import::lark
