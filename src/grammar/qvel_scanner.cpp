/*
 * Cuts the text into tokens in a single forward pass. The main loop skips space and comments, then
 * picks a reader by the first byte at the shared position; each reader moves that position past
 * what it consumed. Only a character class looks further ahead, for its suffix, and it leaves the
 * position alone when there is none. The first failure throws, so a caller gets either the whole
 * list or nothing. A separate function spells a token for messages.
 */
#include "grammar/qvel_scanner.hpp"

#include <cstdio>

#include "grammar/internal/utf8_text.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {

namespace {

[[noreturn]] void fail_scan(std::string message) { throw ConstraintError::grammar_parse(std::move(message)); }

// A byte as the character of that code point (bytes from 0x80 become
// U+0080..U+00FF).
void append_byte_as_char(std::string& out, unsigned char byte) { append_code_point(out, byte); }

std::string byte_as_char(unsigned char byte) {
  std::string out;
  append_byte_as_char(out, byte);
  return out;
}

// The ranges are written out, so the locale has no influence. Bytes from 0x80 up match none of
// these tests and are accepted only inside comments, strings, regexes and classes.
bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || is_digit(c); }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns -1 for a byte that is no hex digit, which the caller must test before using the value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::vector<QvelToken> run() {
    std::vector<QvelToken> tokens;
    while (true) {
      skip_space_and_comments();
      if (pos_ >= s_.size()) break;
      tokens.push_back(next_token());
    }
    // A default token has the kind Eof, so even an empty text gives a list of one token.
    tokens.push_back(QvelToken{});
    return tokens;
  }

 private:
  // False past the end, so look-ahead through this needs no bounds check. `byte` below has none:
  // its callers must know that `i` is inside the text.
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // Skips from `from`; returns the position after the skipped text. An
  // unclosed block comment is an error only when `strict` (the look-ahead
  // after a class leaves it for the main loop to report).
  std::size_t skip_from(std::size_t from, bool strict) const {
    std::size_t i = from;
    while (i < s_.size()) {
      if (is_space(byte(i))) {
        ++i;
      } else if (at(i, '/') && at(i + 1, '/')) {
        while (i < s_.size() && s_[i] != '\n') ++i;
      } else if (at(i, '/') && at(i + 1, '*')) {
        std::size_t close = s_.find("*/", i + 2);
        if (close == std::string_view::npos) {
          if (strict) fail_scan("unterminated block comment");
          // The returned position is at the slash of the open comment. The suffix test finds no
          // `utf8` there, and the next strict skip then raises the error.
          return i;
        }
        i = close + 2;
      } else {
        break;
      }
    }
    return i;
  }

  void skip_space_and_comments() { pos_ = skip_from(pos_, true); }

  QvelToken simple(QvelTokenKind kind, std::size_t width) {
    pos_ += width;
    return QvelToken{kind, {}, 0, false};
  }

  // Needs a position inside the text with space and comments already skipped. Every path consumes
  // at least one byte or throws, which is what ends the loop in `run`.
  QvelToken next_token() {
    unsigned char c = byte(pos_);
    if (is_ident_start(c)) return identifier();
    if (is_digit(c)) return number();
    switch (c) {
      case '"':
      case '\'':
        return string_literal(static_cast<char>(c));
      case '/':
        // Comments are gone by now, so this slash opens a regex. It also means that `//` can never
        // be an empty regex.
        return regex_literal();
      case '[':
        return char_class();
      case ':': {
        // The second colon and the equals sign are both optional: `::=`, `:=`, `::` and `:` all
        // give DeclEq, with widths 3, 2, 2 and 1.
        std::size_t width = 1;
        if (at(pos_ + width, ':')) ++width;
        if (at(pos_ + width, '=')) ++width;
        return simple(QvelTokenKind::DeclEq, width);
      }
      case '-':
        // The longest form wins: `-->` is an Arrow, `--` without the `>` is Dashes, and a lone `-`
        // is Minus.
        if (at(pos_ + 1, '-')) {
          return at(pos_ + 2, '>') ? simple(QvelTokenKind::Arrow, 3) : simple(QvelTokenKind::Dashes, 2);
        }
        return simple(QvelTokenKind::Minus, 1);
      case ';': return simple(QvelTokenKind::Semi, 1);
      case '(': return simple(QvelTokenKind::LParen, 1);
      case ')': return simple(QvelTokenKind::RParen, 1);
      case '{': return simple(QvelTokenKind::LBrace, 1);
      case '}': return simple(QvelTokenKind::RBrace, 1);
      case '|': return simple(QvelTokenKind::Pipe, 1);
      case '&': return simple(QvelTokenKind::Amp, 1);
      case '~': return simple(QvelTokenKind::Tilde, 1);
      case '*': return simple(QvelTokenKind::Star, 1);
      case '@': return simple(QvelTokenKind::At, 1);
      case '+': return simple(QvelTokenKind::Plus, 1);
      case '?': return simple(QvelTokenKind::Quest, 1);
      case ',': return simple(QvelTokenKind::Comma, 1);
      case '.': return simple(QvelTokenKind::Dot, 1);
      default: break;
    }
    // A lone `=` ends up here and is reported with 0x3D. A byte needs two hex digits, so the
    // buffer has room to spare.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", c);
    fail_scan("unexpected character '" + byte_as_char(c) + "' (0x" + hex + ")");
  }

  QvelToken identifier() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_ident_char(byte(pos_))) ++pos_;
    return QvelToken{QvelTokenKind::Ident, std::string(s_.substr(start, pos_ - start)), 0, false};
  }

  QvelToken number() {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (pos_ < s_.size() && is_digit(byte(pos_))) {
      std::uint64_t digit = byte(pos_) - '0';
      // Tests before multiplying whether value * 10 + digit stays within 64 bits. For
      // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10, which
      // is equal and passes; with a final 6 the bound drops by one and the flag is set. The loop
      // runs on so that the message can show the whole digit run.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
    // A wrapped value would silently name another token id, count or state.
    if (overflow) {
      fail_scan("integer literal " + std::string(s_.substr(start, pos_ - start)) + " does not fit in 64 bits");
    }
    return QvelToken{QvelTokenKind::Int, {}, value, false};
  }

  QvelToken string_literal(char quote) {
    ++pos_;
    std::string bytes;
    while (true) {
      if (pos_ >= s_.size()) fail_scan("unterminated string literal");
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      // Any other byte is taken as it stands, including a line break or the other kind of quote.
      if (c != '\\') {
        bytes.push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) fail_scan("unexpected EOF in string escape");
      char e = s_[pos_ + 1];
      // Steps over the backslash and the escape letter before the switch, so `hex_escape` starts
      // at its first digit.
      pos_ += 2;
      switch (e) {
        case 'n': bytes.push_back('\n'); break;
        case 'r': bytes.push_back('\r'); break;
        case 't': bytes.push_back('\t'); break;
        case '\\': bytes.push_back('\\'); break;
        case 'x': bytes.push_back(hex_escape()); break;
        default:
          if (e == quote) {
            bytes.push_back(quote);
          } else {
            // An unknown escape keeps its backslash: `\d` gives two bytes. The same holds for `\'`
            // inside a double-quoted string, because only the string's own quote is unescaped.
            bytes.push_back('\\');
            bytes.push_back(e);
          }
      }
    }
    return QvelToken{QvelTokenKind::StringLit, std::move(bytes), 0, false};
  }

  char hex_escape() {
    // Guarantees that both digit reads below are inside the text. In `\x4"` the length is enough,
    // and the quote then fails as a digit.
    if (pos_ + 2 > s_.size()) fail_scan("incomplete hex escape in string");
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      int digit = hex_value(byte(pos_ + k));
      if (digit < 0) fail_scan("invalid hex digit '" + byte_as_char(byte(pos_ + k)) + "'");
      // `\x4a` gives 4 * 16 + 10 = 74. Two digits reach at most 255, so the result is always a
      // single byte.
      value = value * 16 + digit;
    }
    pos_ += 2;
    return static_cast<char>(value);
  }

  QvelToken regex_literal() {
    ++pos_;
    std::string text;
    while (true) {
      if (pos_ >= s_.size()) fail_scan("unterminated regex literal");
      unsigned char c = byte(pos_);
      if (c == '/') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) fail_scan("unexpected EOF in regex escape");
        unsigned char e = byte(pos_ + 1);
        // Only `\/` loses its backslash: `a\/b` becomes `a/b`, while `\d` stays whole. Taking the
        // pair together also means that in `\\/` the second backslash is used up and the slash
        // closes the regex.
        if (e != '/') append_byte_as_char(text, c);
        append_byte_as_char(text, e);
        pos_ += 2;
        continue;
      }
      append_byte_as_char(text, c);
      ++pos_;
    }
    return QvelToken{QvelTokenKind::RegexLit, std::move(text), 0, false};
  }

  QvelToken char_class() {
    ++pos_;
    std::string text;
    while (true) {
      if (pos_ >= s_.size()) fail_scan("unterminated char class");
      unsigned char c = byte(pos_);
      // The first unescaped `]` closes the class, even directly after the bracket, so `[]` has an
      // empty text. An escaped `\]` is consumed as a pair below and stays in the text with its
      // backslash.
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) fail_scan("unterminated char class escape");
        append_byte_as_char(text, c);
        append_byte_as_char(text, byte(pos_ + 1));
        pos_ += 2;
        continue;
      }
      append_byte_as_char(text, c);
      ++pos_;
    }
    // The suffix test must run after the closing bracket is consumed, as it starts at the current
    // position.
    return QvelToken{QvelTokenKind::CharClass, std::move(text), 0, utf8_suffix()};
  }

  // Consumes "/utf8" (after spaces and comments) following a class.
  bool utf8_suffix() {
    std::size_t i = skip_from(pos_, false);
    if (!at(i, '/')) return false;
    std::size_t run = i + 1;
    while (run < s_.size() && is_ident_char(byte(run))) ++run;
    // The whole identifier run is compared, so `/utf8x` is no suffix. On a mismatch the position
    // is unchanged, and the slash is scanned again as the start of a regex or comment.
    if (s_.substr(i + 1, run - i - 1) != "utf8") return false;
    pos_ = run;
    return true;
  }

  // A view, not a copy: the text must outlive the scanner. The tokens own their strings and do not
  // depend on it.
  std::string_view s_;
  std::size_t pos_ = 0;
};

const char* kind_name(QvelTokenKind kind) {
  switch (kind) {
    case QvelTokenKind::Ident: return "Ident";
    case QvelTokenKind::StringLit: return "StringLit";
    case QvelTokenKind::RegexLit: return "RegexLit";
    case QvelTokenKind::CharClass: return "CharClass";
    case QvelTokenKind::Int: return "Int";
    case QvelTokenKind::DeclEq: return "DeclEq";
    case QvelTokenKind::Semi: return "Semi";
    case QvelTokenKind::LParen: return "LParen";
    case QvelTokenKind::RParen: return "RParen";
    case QvelTokenKind::LBrace: return "LBrace";
    case QvelTokenKind::RBrace: return "RBrace";
    case QvelTokenKind::Pipe: return "Pipe";
    case QvelTokenKind::Amp: return "Amp";
    case QvelTokenKind::Minus: return "Minus";
    case QvelTokenKind::Dashes: return "Dashes";
    case QvelTokenKind::Arrow: return "Arrow";
    case QvelTokenKind::Tilde: return "Tilde";
    case QvelTokenKind::Star: return "Star";
    case QvelTokenKind::At: return "At";
    case QvelTokenKind::Plus: return "Plus";
    case QvelTokenKind::Quest: return "Quest";
    case QvelTokenKind::Comma: return "Comma";
    case QvelTokenKind::Dot: return "Dot";
    case QvelTokenKind::Eof: return "Eof";
  }
  return "Eof";
}

}  // namespace

std::vector<QvelToken> scan_qvel(std::string_view text) { return Scanner(text).run(); }

std::string qvel_token_message_form(const QvelToken& token) {
  std::string name = kind_name(token.kind);
  switch (token.kind) {
    case QvelTokenKind::Ident:
    case QvelTokenKind::RegexLit:
      return name + "(" + debug_quote(token.text) + ")";
    case QvelTokenKind::CharClass:
      return name + "(" + debug_quote(token.text) + ", " + (token.utf8 ? "true" : "false") + ")";
    case QvelTokenKind::Int:
      return name + "(" + std::to_string(token.number) + ")";
    case QvelTokenKind::StringLit: {
      std::string out = name + "([";
      for (std::size_t i = 0; i < token.text.size(); ++i) {
        if (i > 0) out += ", ";
        // String bytes need not be valid UTF-8, so they are shown as numbers. The cast keeps 0xE9
        // at 233 where a signed char would give -23.
        out += std::to_string(static_cast<unsigned char>(token.text[i]));
      }
      return out + "])";
    }
    default:
      return name;
  }
}

}  // namespace quarvel::grammar
