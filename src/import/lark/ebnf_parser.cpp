/*
 * Turns EBNF text into a named grammar in two stages. The tokenizer cuts the text into a flat
 * vector, and a recursive-descent parser then walks that vector with one cursor, looking a single
 * token ahead. A rule body passes through alternatives, sequence, atom and postfix, and a
 * parenthesised group re-enters at alternatives. A body has no end marker of its own: it stops at
 * the first token that neither starts an atom nor is a pipe, and the rule loop then demands a rule
 * name after any line feeds.
 */
#include "import/lark/ebnf_parser.hpp"

#include <optional>

#include "grammar/internal/utf8_text.hpp"
#include "import/lark/internal/grammar_text.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::lark {

namespace {

using grammar::GrammarExpr;
using grammar::NamedRule;
using grammar::RepeatQuantifier;
using EbnfKind = EbnfTokenKind;

bool ebnf_single_byte_kind(unsigned char c, EbnfKind& kind) {
  switch (c) {
    case '(': kind = EbnfKind::LParen; return true;
    case ')': kind = EbnfKind::RParen; return true;
    case '|': kind = EbnfKind::Pipe; return true;
    case '*': kind = EbnfKind::Star; return true;
    case '+': kind = EbnfKind::Plus; return true;
    case '?': kind = EbnfKind::Question; return true;
    case '.': kind = EbnfKind::Dot; return true;
    default: return false;
  }
}

EbnfToken plain_token(EbnfKind kind) { return EbnfToken{kind, {}, 0, false}; }

// The first of the two bytes after `\x` that is not a hexadecimal digit.
std::string invalid_hex_digit_message(unsigned char high, unsigned char low) {
  // At least one of the two bytes is bad when this runs, so a valid `high` means `low` is the
  // culprit: `\xz1` names `z` and `\x1g` names `g`.
  return "invalid hex digit '" + source_byte_text(is_ascii_hex_digit(high) ? low : high) + "'";
}

constexpr QuotedTextMessages EBNF_STRING_MESSAGES = {"unterminated string literal",
                                                     "unexpected end of input in string escape",
                                                     "incomplete hex escape", invalid_hex_digit_message};

// `pos` is on the opening bracket.
EbnfToken scan_char_class(std::string_view source, std::size_t& pos) {
  EbnfToken token = plain_token(EbnfKind::CharClass);
  ++pos;
  // The caret negates only directly after the bracket; in `[^^]` the second one is an ordinary
  // member.
  if (pos < source.size() && source[pos] == '^') {
    token.negate = true;
    ++pos;
  }
  while (true) {
    if (pos >= source.size()) fail_grammar_parse("unterminated char class");
    auto c = static_cast<unsigned char>(source[pos]);
    // Tested before anything else, so `[]` is a class with empty text and not an error.
    if (c == ']') {
      ++pos;
      return token;
    }
    if (c == '\\') {
      if (pos + 1 >= source.size()) fail_grammar_parse("unterminated char class escape");
      // The backslash stays in the text and the byte after it is consumed with it, so an escaped
      // bracket does not close the class: `[a\]b]` stores `a\]b`.
      token.text += '\\';
      append_source_byte(token.text, static_cast<unsigned char>(source[pos + 1]));
      pos += 2;
      continue;
    }
    append_source_byte(token.text, c);
    ++pos;
  }
}

// `pos` is on the first colon; `:`, `:=` and `::=` are one token each.
void scan_separator(std::string_view source, std::size_t& pos) {
  ++pos;
  // `substr` gives an empty view when `pos` equals the source size, so a colon as the last byte
  // needs no separate bounds check.
  if (source.substr(pos, 1) == "=") {
    ++pos;
  } else if (source.substr(pos, 2) == ":=") {
    pos += 2;
  }
}

// Must list the same kinds as the switch in `parse_atom`: a kind added here alone would run into
// that function's internal stop.
bool ebnf_starts_atom(EbnfKind kind) {
  switch (kind) {
    case EbnfKind::Ident:
    case EbnfKind::Literal:
    case EbnfKind::SpecialToken:
    case EbnfKind::CharClass:
    case EbnfKind::LParen:
    case EbnfKind::Dot:
      return true;
    default:
      return false;
  }
}

class EbnfParser {
 public:
  explicit EbnfParser(std::vector<EbnfToken> tokens) : tokens_(std::move(tokens)) {}

  grammar::NamedGrammar parse_grammar() {
    grammar::NamedGrammar result;
    skip_newlines();
    while (cursor_ < tokens_.size()) {
      EbnfToken name = *next_ebnf_token();
      // Leftovers of the previous body surface here. In `a: b**` the second star belongs to no
      // atom, so the message is about a missing rule name, found Star.
      if (name.kind != EbnfKind::Ident) fail_grammar_parse("expected rule name, found " + render_ebnf_token(name));
      expect_ebnf_token(EbnfKind::Separator);
      GrammarExpr body = parse_ebnf_alternatives();
      // Computed before `name.text` is moved from; the initializer list is evaluated left to
      // right, so asking inside it would read a moved-from string.
      bool terminal = is_terminal_rule_name(name.text);
      result.rules.push_back(NamedRule{std::move(name.text), std::move(body), terminal, false});
      skip_newlines();
    }
    if (result.rules.empty()) fail_grammar_parse("empty grammar");
    result.start = result.rules.front().name;
    return result;
  }

 private:
  // Points into `tokens_`, which does not change after construction, so the pointer outlives
  // cursor moves.
  const EbnfToken* peek() const { return cursor_ < tokens_.size() ? &tokens_[cursor_] : nullptr; }
  bool peek_is(EbnfKind kind) const { return peek() && peek()->kind == kind; }
  std::optional<EbnfToken> next_ebnf_token() {
    if (cursor_ >= tokens_.size()) return std::nullopt;
    return tokens_[cursor_++];
  }
  void skip_newlines() {
    while (peek_is(EbnfKind::Newline)) ++cursor_;
  }

  void expect_ebnf_token(EbnfKind expected) {
    std::optional<EbnfToken> token = next_ebnf_token();
    if (!token) fail_grammar_parse("unexpected end of input");
    if (token->kind != expected) {
      fail_grammar_parse("expected " + std::string(ebnf_token_kind_name(expected)) + ", found " +
                         render_ebnf_token(*token));
    }
  }

  GrammarExpr parse_ebnf_alternatives() {
    // Held until this call returns or throws, so `depth_` counts the open calls. The rule body
    // itself takes the first level: parsing `a: (b)` reaches depth 2.
    GroupNesting level(depth_);
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(parse_ebnf_sequence());
    while (peek_is(EbnfKind::Pipe)) {
      ++cursor_;
      alternatives.push_back(parse_ebnf_sequence());
    }
    // A lone alternative is handed back unwrapped, so a Choice built here has at least two
    // branches.
    if (alternatives.size() == 1) return std::move(alternatives.front());
    return grammar::choice_expr(std::move(alternatives));
  }

  GrammarExpr parse_ebnf_sequence() {
    std::vector<GrammarExpr> items;
    while (peek() && ebnf_starts_atom(peek()->kind)) items.push_back(parse_postfix(parse_atom()));
    // No items is legal: `a: | b` yields an empty sequence as its first branch. A line feed also
    // ends the sequence, so a group cannot continue on the next line.
    if (items.size() == 1) return std::move(items.front());
    return grammar::seq_expr(std::move(items));
  }

  // Takes at most one operator, and it binds to the atom just parsed: `a b+` repeats `b`, while
  // `(a b)+` repeats the whole sequence.
  GrammarExpr parse_postfix(GrammarExpr atom) {
    if (peek_is(EbnfKind::Star)) {
      ++cursor_;
      return grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(atom));
    }
    if (peek_is(EbnfKind::Plus)) {
      ++cursor_;
      return grammar::repeat_expr(RepeatQuantifier::one_or_more(), std::move(atom));
    }
    if (peek_is(EbnfKind::Question)) {
      ++cursor_;
      return grammar::repeat_expr(RepeatQuantifier::optional(), std::move(atom));
    }
    return atom;
  }

  // Called only on an atom starter.
  GrammarExpr parse_atom() {
    // Dereferencing is fine because the caller has already peeked at this token. It is a copy, so
    // moving its text out leaves `tokens_` intact.
    EbnfToken token = *next_ebnf_token();
    switch (token.kind) {
      case EbnfKind::Ident: return grammar::ref_expr(std::move(token.text));
      case EbnfKind::Literal: return grammar::literal_expr(std::move(token.text));
      case EbnfKind::SpecialToken: return grammar::special_token_expr(token.token_id);
      case EbnfKind::CharClass: return grammar::char_class_expr(std::move(token.text), token.negate, true);
      case EbnfKind::LParen: {
        GrammarExpr inner = parse_ebnf_alternatives();
        expect_ebnf_token(EbnfKind::RParen);
        // The group leaves no node of its own; its parentheses matter only for what the following
        // postfix operator or neighbour applies to.
        return inner;
      }
      case EbnfKind::Dot: return grammar::any_expr();
      default: internal_stop("the EBNF atom parser was called on a token that starts no atom");
    }
  }

  std::vector<EbnfToken> tokens_;
  std::size_t cursor_ = 0;
  // Shared by the nested `GroupNesting` guards, and back at 0 between rules.
  std::uint32_t depth_ = 0;
};

}  // namespace

std::string_view ebnf_token_kind_name(EbnfTokenKind kind) {
  switch (kind) {
    case EbnfKind::Ident: return "Ident";
    case EbnfKind::Literal: return "Literal";
    case EbnfKind::SpecialToken: return "SpecialToken";
    case EbnfKind::CharClass: return "CharClass";
    case EbnfKind::LParen: return "LParen";
    case EbnfKind::RParen: return "RParen";
    case EbnfKind::Pipe: return "Pipe";
    case EbnfKind::Star: return "Star";
    case EbnfKind::Plus: return "Plus";
    case EbnfKind::Question: return "Question";
    case EbnfKind::Separator: return "Separator";
    case EbnfKind::Newline: return "Newline";
    case EbnfKind::Dot: return "Dot";
  }
  // Reached only by a value outside the enumeration, since the switch covers the declared kinds.
  return "Unknown";
}

std::string render_ebnf_token(const EbnfToken& token) {
  std::string out(ebnf_token_kind_name(token.kind));
  switch (token.kind) {
    case EbnfKind::Ident:
    case EbnfKind::Literal:
      out += "(" + grammar::debug_quote(token.text) + ")";
      break;
    case EbnfKind::SpecialToken:
      // For example, id 7 renders as `SpecialToken(7)`.
      out += "(" + std::to_string(token.token_id) + ")";
      break;
    case EbnfKind::CharClass:
      out += " { def: " + grammar::debug_quote(token.text) + ", negate: " + (token.negate ? "true" : "false") + " }";
      break;
    default:
      break;
  }
  return out;
}

std::vector<EbnfToken> tokenize_ebnf(std::string_view source) {
  std::vector<EbnfToken> tokens;
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto c = static_cast<unsigned char>(source[pos]);
    // Left unset here; it is read only after `ebnf_single_byte_kind` has returned true and filled
    // it.
    EbnfKind kind;
    // Dropping the carriage return makes CRLF and LF texts give the same tokens.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      // Line feeds are kept as tokens because the parser ends a rule body on them. A `#` comment
      // stops short of its line feed, so a rule with a trailing comment still ends properly.
      tokens.push_back(plain_token(EbnfKind::Newline));
      ++pos;
    } else if (c == '#') {
      while (pos < source.size() && source[pos] != '\n') ++pos;
    } else if (c == '"' || c == '\'') {
      ++pos;
      EbnfToken token = plain_token(EbnfKind::Literal);
      token.text = scan_quoted_text(source, pos, c, EBNF_STRING_MESSAGES);
      tokens.push_back(std::move(token));
    } else if (ebnf_single_byte_kind(c, kind)) {
      tokens.push_back(plain_token(kind));
      ++pos;
    } else if (c == ':') {
      scan_separator(source, pos);
      tokens.push_back(plain_token(EbnfKind::Separator));
    } else if (c == '@') {
      EbnfToken token = plain_token(EbnfKind::SpecialToken);
      token.token_id = scan_special_token_reference(source, pos);
      tokens.push_back(std::move(token));
    } else if (c == '[') {
      tokens.push_back(scan_char_class(source, pos));
    } else if (is_ascii_letter(c) || c == '_') {
      std::size_t begin = pos;
      while (pos < source.size() && is_identifier_byte(static_cast<unsigned char>(source[pos]))) ++pos;
      EbnfToken token = plain_token(EbnfKind::Ident);
      // The first byte was a letter or underscore, so the text is never empty, and a digit may
      // appear only after it.
      token.text = std::string(source.substr(begin, pos - begin));
      tokens.push_back(std::move(token));
    } else {
      // Shows one byte, not a whole UTF-8 character: a source `é` (bytes C3 A9) is reported as
      // `Ã`, U+00C3.
      fail_grammar_parse("unexpected character '" + source_byte_text(c) + "'");
    }
  }
  return tokens;
}

grammar::NamedGrammar parse_ebnf_grammar(std::string_view text) {
  return EbnfParser(tokenize_ebnf(text)).parse_grammar();
}

}  // namespace quarvel::import::lark
