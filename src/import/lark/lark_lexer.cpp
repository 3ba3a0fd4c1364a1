/*
 * Cuts Lark grammar text into tokens by dispatching on the current byte. Each branch either
 * advances the position past what it consumed or throws, which is what makes the loop end. Tokens
 * that need lookahead or carry a payload have their own branches, and the remaining punctuation
 * goes through a lookup switch. The rendering functions turn tokens back into short text for
 * messages.
 */
#include "import/lark/lark_lexer.hpp"

#include <limits>

#include "grammar/internal/utf8_text.hpp"
#include "import/lark/internal/grammar_text.hpp"

namespace quarvel::import::lark {

namespace {

using Kind = LarkTokenKind;

// Writes `kind` only when it returns true. Slash, percent, minus and at-sign are absent because
// their meaning depends on the bytes after them.
bool single_byte_kind(unsigned char c, Kind& kind) {
  switch (c) {
    case '(': kind = Kind::LParen; return true;
    case ')': kind = Kind::RParen; return true;
    case '[': kind = Kind::LBracket; return true;
    case ']': kind = Kind::RBracket; return true;
    case '|': kind = Kind::Pipe; return true;
    case '*': kind = Kind::Star; return true;
    case '+': kind = Kind::Plus; return true;
    case '?': kind = Kind::Question; return true;
    case ':': kind = Kind::Colon; return true;
    case '.': kind = Kind::Dot; return true;
    case '~': kind = Kind::Tilde; return true;
    case ',': kind = Kind::Comma; return true;
    case '!': kind = Kind::Bang; return true;
    default: return false;
  }
}

// Leaves `pos` on the next line feed (or at the end), which then yields its
// own Newline token.
void skip_to_line_end(std::string_view source, std::size_t& pos) {
  while (pos < source.size() && source[pos] != '\n') ++pos;
}

// `pos` is on the byte after the opening slash.
std::string scan_regex(std::string_view source, std::size_t& pos) {
  std::string text;
  while (true) {
    if (pos >= source.size()) fail_grammar_parse("unterminated regex");
    auto c = static_cast<unsigned char>(source[pos]);
    if (c == '/') {
      ++pos;
      return text;
    }
    // The pair is copied whole, so an escaped slash does not end the regex: `/a\/b/` stores
    // `a\/b`. In `/a\\/` the second backslash belongs to the pair, and the slash after it closes.
    if (c == '\\') {
      if (pos + 1 >= source.size()) fail_grammar_parse("unterminated regex");
      append_source_byte(text, c);
      append_source_byte(text, static_cast<unsigned char>(source[pos + 1]));
      pos += 2;
      continue;
    }
    // A line feed is ordinary here, so a regex may span lines and yields no Newline token for
    // them.
    append_source_byte(text, c);
    ++pos;
  }
}

bool is_percent_ignore(std::string_view source, std::size_t pos) {
  static constexpr std::string_view kWord = "ignore";
  if (source.substr(pos + 1, kWord.size()) != kWord) return false;
  std::size_t after = pos + 1 + kWord.size();
  // The word must end here: `%ignore` at the end of the text matches, `%ignored` and `%ignore_x`
  // do not.
  return after >= source.size() || !is_identifier_byte(static_cast<unsigned char>(source[after]));
}

LarkToken scan_identifier(std::string_view source, std::size_t& pos) {
  std::size_t begin = pos;
  while (pos < source.size() && is_identifier_byte(static_cast<unsigned char>(source[pos]))) ++pos;
  std::string text(source.substr(begin, pos - begin));
  // Decided by the whole name: `NAME_2` is a Terminal, `Name` an Ident.
  Kind kind = is_terminal_rule_name(text) ? Kind::Terminal : Kind::Ident;
  return LarkToken{kind, std::move(text), 0};
}

LarkToken scan_number(std::string_view source, std::size_t& pos) {
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  while (pos < source.size() && is_ascii_digit(static_cast<unsigned char>(source[pos]))) {
    unsigned digit = static_cast<unsigned>(source[pos] - '0');
    // Checked before multiplying, because the product itself could wrap. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes, while digit 6
    // lowers the bound to 1844674407370955160 and fails.
    if (value > (kMax - digit) / 10) fail_grammar_parse("number does not fit in u64");
    value = value * 10 + digit;
    ++pos;
  }
  return LarkToken{Kind::Number, {}, value};
}

std::string invalid_hex_escape_message(unsigned char high, unsigned char low) {
  // Shows both bytes, whichever of them is wrong.
  return "invalid \\x escape: \\x" + source_byte_text(high) + source_byte_text(low);
}

constexpr QuotedTextMessages LARK_STRING_MESSAGES = {
    "unterminated string", "unterminated escape", "unterminated \\x escape", invalid_hex_escape_message};

}  // namespace

std::string_view lark_token_kind_name(LarkTokenKind kind) {
  switch (kind) {
    case Kind::Ident: return "Ident";
    case Kind::Terminal: return "Terminal";
    case Kind::Literal: return "Literal";
    case Kind::SpecialToken: return "SpecialToken";
    case Kind::Regex: return "Regex";
    case Kind::LParen: return "LParen";
    case Kind::RParen: return "RParen";
    case Kind::LBracket: return "LBracket";
    case Kind::RBracket: return "RBracket";
    case Kind::Pipe: return "Pipe";
    case Kind::Star: return "Star";
    case Kind::Plus: return "Plus";
    case Kind::Question: return "Question";
    case Kind::Colon: return "Colon";
    case Kind::Newline: return "Newline";
    case Kind::Dot: return "Dot";
    case Kind::Tilde: return "Tilde";
    case Kind::Number: return "Number";
    case Kind::Comma: return "Comma";
    case Kind::Arrow: return "Arrow";
    case Kind::Bang: return "Bang";
    case Kind::PercentIgnore: return "PercentIgnore";
  }
  // Reached only by a value outside the enumeration.
  return "Unknown";
}

std::string render_lark_token(const LarkToken& token) {
  std::string out(lark_token_kind_name(token.kind));
  switch (token.kind) {
    case Kind::Ident:
    case Kind::Terminal:
    case Kind::Literal:
    case Kind::Regex:
      out += "(" + grammar::debug_quote(token.text) + ")";
      break;
    case Kind::SpecialToken:
    case Kind::Number:
      out += "(" + std::to_string(token.value) + ")";
      break;
    default:
      break;
  }
  return out;
}

std::string render_optional_lark_token(const LarkToken* token) {
  // The null test comes first, so a parser at the end of its tokens can pass its pointer straight
  // in.
  return token ? "Some(" + render_lark_token(*token) + ")" : "None";
}

std::string scan_lark_string(std::string_view source, std::size_t& pos, char quote) {
  // Binds the shared scanner to this front-end's messages; the escape rules are the shared ones.
  return scan_quoted_text(source, pos, static_cast<unsigned char>(quote), LARK_STRING_MESSAGES);
}

std::vector<LarkToken> tokenize_lark(std::string_view source) {
  std::vector<LarkToken> tokens;
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto c = static_cast<unsigned char>(source[pos]);
    // Captures `pos` by reference and includes the bounds check, so it answers false on the last
    // byte.
    auto next_is = [&](char expected) { return pos + 1 < source.size() && source[pos + 1] == expected; };
    Kind kind;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      tokens.push_back({Kind::Newline, {}, 0});
      ++pos;
    } else if (c == '#' || (c == '/' && next_is('/'))) {
      // Tested ahead of the regex branch, so two slashes start a comment and an empty regex cannot
      // be written.
      skip_to_line_end(source, pos);
    } else if (c == '/') {
      ++pos;
      tokens.push_back({Kind::Regex, scan_regex(source, pos), 0});
    } else if (c == '%') {
      if (is_percent_ignore(source, pos)) {
        tokens.push_back({Kind::PercentIgnore, {}, 0});
        // The percent sign plus the six letters of `ignore`. The rest of the line is then lexed as
        // usual, unlike that of other directives.
        pos += 7;
      } else {
        skip_to_line_end(source, pos);
      }
    } else if (c == '"' || c == '\'') {
      ++pos;
      // `pos` is already past the opening quote, as the scanner expects, and comes back past the
      // closing one.
      tokens.push_back({Kind::Literal, scan_lark_string(source, pos, static_cast<char>(c)), 0});
    } else if (single_byte_kind(c, kind)) {
      tokens.push_back({kind, {}, 0});
      ++pos;
    } else if (c == '-') {
      // A minus has no meaning of its own, so it must begin `->`.
      if (!next_is('>')) fail_grammar_parse("unexpected '-'");
      tokens.push_back({Kind::Arrow, {}, 0});
      pos += 2;
    } else if (c == '@') {
      std::uint32_t id = scan_special_token_reference(source, pos);
      tokens.push_back({Kind::SpecialToken, {}, id});
    } else if (is_ascii_letter(c) || c == '_') {
      tokens.push_back(scan_identifier(source, pos));
    } else if (is_ascii_digit(c)) {
      // Stops at the first non-digit, so `12ab` becomes a Number and then an Ident.
      tokens.push_back(scan_number(source, pos));
    } else {
      // The position is a byte offset from 0, not a line or a character count.
      fail_grammar_parse("unexpected character '" + source_byte_text(c) + "' at position " + std::to_string(pos));
    }
  }
  return tokens;
}

}  // namespace quarvel::import::lark
