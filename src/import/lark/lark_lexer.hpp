// The Lark grammar lexer: cuts the whole grammar text into `LarkToken`s in
// one pass before any parsing starts, so a lexical error anywhere in the
// text is the one reported. Tokens carry their final texts (string literals
// after escape processing, regex bodies as written, non-ASCII source bytes
// stored as the characters U+0080..U+00FF), so the parser never looks at the
// source again.
//
// `%` directives other than `%ignore` are skipped to the end of their line;
// a flag letter behind a closing regex slash is lexed as an identifier of
// its own.
//
// Called by `parse_lark_grammar`; failures throw a GrammarParse
// `ConstraintError` with the first error's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::import::lark {

// In this order; the names are also what messages print.
enum class LarkTokenKind : std::uint8_t {
  Ident,
  Terminal,
  Literal,
  SpecialToken,
  Regex,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Pipe,
  Star,
  Plus,
  Question,
  Colon,
  Newline,
  Dot,
  Tilde,
  Number,
  Comma,
  Arrow,
  Bang,
  PercentIgnore,
};

struct LarkToken {
  LarkTokenKind kind;
  // Ident, Terminal, Literal and Regex.
  std::string text;
  // SpecialToken (a 32-bit id) and Number.
  std::uint64_t value = 0;

  bool operator==(const LarkToken& other) const = default;
};

std::string_view lark_token_kind_name(LarkTokenKind kind);
// The kind name, with the payload in parentheses for the kinds that have one.
std::string render_lark_token(const LarkToken& token);
// "None" for a missing token, otherwise "Some(" + rendering + ")".
std::string render_optional_lark_token(const LarkToken* token);

std::vector<LarkToken> tokenize_lark(std::string_view source);

// Reads a string literal whose opening `quote` is already consumed; leaves
// `pos` after the closing quote and gives the stored text.
std::string scan_lark_string(std::string_view source, std::size_t& pos, char quote);

}  // namespace quarvel::import::lark
