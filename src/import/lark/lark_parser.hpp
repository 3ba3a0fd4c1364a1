// The Lark grammar parser: `parse_lark_grammar` is the parse callback of the
// "lark" source format. It tokenizes the whole text (`tokenize_lark`), reads
// rules and `%ignore` lines by recursive descent with one token of
// look-ahead, unites the ignored atoms into the terminal rule `__IGNORE`,
// picks the start rule (`start` when defined, else the first rule) and hands
// the rule list to the terminal resolution pass.
//
// Decorations that Lark allows but that change nothing here are dropped: the
// rule prefixes `?` and `!`, priorities (`name.2`) and aliases (`-> name`).
// Parentheses make no group node; brackets are an optional repeat.
//
// The result has no lexer groups; its ignore terminal is `__IGNORE` when the
// text has `%ignore` lines. Every failure throws a GrammarParse
// `ConstraintError`; nothing of a partial grammar escapes. Group nesting is
// bounded by `MAX_EXPRESSION_NESTING` levels.
#pragma once

#include <string_view>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::lark {

inline constexpr char LARK_IGNORE_TERMINAL[] = "__IGNORE";

grammar::NamedGrammar parse_lark_grammar(std::string_view text);

}  // namespace quarvel::import::lark
