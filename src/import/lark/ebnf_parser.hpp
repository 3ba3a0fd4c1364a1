// The EBNF front-end: `parse_ebnf_grammar` is the parse callback of the
// "ebnf" source format. The notation is line oriented: one rule per line,
// a name, a separator (`:`, `:=` or `::=`) and a body of alternatives (`|`),
// groups, postfix `*` `+` `?`, string literals, bracketed character classes,
// the any-character dot and `@token(<id>)` references.
//
// The whole text is tokenized before parsing, so a lexical error anywhere
// is the one reported. Names are passed on unchecked (the pipeline deals
// with undefined ones); the start rule is the first rule. Stored texts keep
// non-ASCII source bytes as the characters U+0080..U+00FF.
//
// Every failure throws a GrammarParse `ConstraintError`; nothing of a
// partial grammar escapes. Group nesting is bounded by
// `MAX_EXPRESSION_NESTING` levels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::lark {

// In this order; the names are also what messages print.
enum class EbnfTokenKind : std::uint8_t {
  Ident,
  Literal,
  SpecialToken,
  CharClass,
  LParen,
  RParen,
  Pipe,
  Star,
  Plus,
  Question,
  Separator,
  Newline,
  Dot,
};

struct EbnfToken {
  EbnfTokenKind kind;
  // Ident and Literal text, CharClass definition.
  std::string text;
  // SpecialToken id.
  std::uint32_t token_id = 0;
  // CharClass negation.
  bool negate = false;

  bool operator==(const EbnfToken& other) const = default;
};

std::string_view ebnf_token_kind_name(EbnfTokenKind kind);
std::string render_ebnf_token(const EbnfToken& token);

std::vector<EbnfToken> tokenize_ebnf(std::string_view source);

grammar::NamedGrammar parse_ebnf_grammar(std::string_view text);

}  // namespace quarvel::import::lark
