// The qvel scanner: splits qvel grammar text (UTF-8 bytes) into tokens,
// skipping white space and comments, and always ends the list with one Eof.
//
// Values: identifiers are ASCII; string literals are bytes after escape
// processing; regex and class texts keep escapes verbatim (except an escaped
// slash in a regex) and carry every source byte from 0x80 up as the
// character of that code point (U+0080..U+00FF, UTF-8 encoded); numbers are
// unsigned 64-bit and a digit run that does not fit is refused.
//
// Tokens carry no positions: messages name the offending token in the form
// of `qvel_token_message_form`. Every failure is a GrammarParse
// `ConstraintError`. Called by `parse_qvel`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::grammar {

enum class QvelTokenKind : std::uint8_t {
  Ident,
  StringLit,
  RegexLit,
  CharClass,
  Int,
  DeclEq,
  Semi,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Pipe,
  Amp,
  Minus,
  Dashes,
  Arrow,
  Tilde,
  Star,
  At,
  Plus,
  Quest,
  Comma,
  Dot,
  Eof,
};

struct QvelToken {
  QvelTokenKind kind = QvelTokenKind::Eof;
  std::string text;          // Ident name, StringLit bytes, RegexLit / CharClass text
  std::uint64_t number = 0;  // Int
  bool utf8 = false;         // CharClass followed by /utf8

  bool operator==(const QvelToken& other) const = default;
};

std::vector<QvelToken> scan_qvel(std::string_view text);

// The token as messages show it: Ident("name"), StringLit([104, 105]),
// RegexLit("a+"), CharClass("^a-z", false), Int(42), or the bare kind name.
std::string qvel_token_message_form(const QvelToken& token);

}  // namespace quarvel::grammar
