// Patterns as grammar expressions over JSON string characters: sequences,
// choices and repetitions of the characters' JSON forms, with the common
// shorthand classes kept as shared named terminals, so that many patterns
// using digits, non-digits, whitespace or non-whitespace lower to the same
// few terminals instead of each carrying a large byte-level class.
//
// `translate_pattern_node_expr` (also called `lower_pattern_tree`) answers
// an expression, nothing, or fails (the errors of pattern_translation.hpp).
// Nothing means "not expressible this way" and sends the caller to the
// regex road. It takes no flag: a class other than the four shorthand
// shapes gives nothing when compatibility is off; with compatibility on, the
// pattern dot is the shared dot terminal and any other class its regex text
// (mode 0, no full escape set), an empty class giving nothing.
//
// The shared terminals (JSON_STRING_PATTERN_DIGIT_CHAR, _WHITESPACE_CHAR,
// _NON_WHITESPACE_CHAR, _DOT_CHAR) are made on first use under terminal mode
// 2, at most once per lowering context: an existing rule of that name is
// reused.
//
// Callers: the constrained-string lowering (split pieces, pattern parts) and
// the string format chain.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "platform/regex/parse_tree.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> translate_pattern_node_expr(SchemaLowerer& lowerer, const platform::regex::Node& node);

struct PatternExprPart {
  GrammarExpr expr;
  bool anchored_start = false;
  bool anchored_end = false;
};
std::optional<PatternExprPart> pattern_to_grammar_expr(SchemaLowerer& lowerer, platform::regex::Node tree);
// One part per top-level alternative (captures unwrapped); nothing when any
// alternative gives nothing. Also reached as `split_pattern_alternatives`.
std::optional<std::vector<PatternExprPart>> pattern_expr_alternatives(SchemaLowerer& lowerer,
                                                                      const platform::regex::Node& tree);

GrammarExpr pattern_digit_char_terminal(SchemaLowerer& lowerer);
GrammarExpr pattern_whitespace_char_terminal(SchemaLowerer& lowerer);
GrammarExpr pattern_non_whitespace_char_terminal(SchemaLowerer& lowerer);
// JSON_STRING_PATTERN_DOT_CHAR: one JSON string character other than a line
// feed in any form.
GrammarExpr pattern_class_terminal(SchemaLowerer& lowerer);

// The written forms of one character as a regex text (the literal's text of
// the pattern translation).
std::string char_escape_regex_text(char32_t ch);

}  // namespace quarvel::import::json_schema
