// Conversions into the lexer expression (`automata::lexer::Expr`) that the
// lowering into the compiler grammar and the tokenizer build share.
//
// - `regex_tree_to_lexer_expr`: a regular-expression parse tree to the same
//   language over bytes. Byte classes become one `U8Class`; code-point classes
//   become the choice of their UTF-8 byte-range sequences. The text anchors
//   (^ $ \A \z without multi-line) become the empty string, because a terminal
//   is always matched as a whole token; every other assertion has no lexer
//   form and gives no result.
// - `parse_char_class_text`: the expression of a Pattern terminal. The text is
//   read by the regex parser (byte mode, or Unicode mode when `utf8` is set);
//   when it cannot be read as a whole, the text stands for its own bytes with
//   \t \r \n decoded. Never fails.
// - `pattern_text_refusal`: why a Pattern terminal's text would take that
//   fallback (the regex parser's message, or its assertion), or nothing.
//   Readers of caller-given terminals refuse such a text instead of
//   compiling its bytes.
// - `source_byte_pattern`: decision for regex and class texts of the grammar
//   front ends, whose scanners turn every source byte 0x80-0xFF into the
//   character U+0080-U+00FF: such a character stands for that one source byte.
//   In byte mode it is written back as \xHH (one byte in byte mode). In
//   Unicode mode (classes marked utf8) the source bytes are restored and, when
//   they form valid UTF-8, read as that text; otherwise the text is kept.
// - `any_character_expr`: the unit of `Any` is one UTF-8 encoded character
//   (a scalar value), in terminals and in parser rules alike.
// - `terminal_to_lexer_expr`: the tokenizer's view of a `Terminal`.
//
// Callers: ast_lower and validate_terminal_rules, the tokenizer build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automata/lexer/expr.hpp"
#include "grammar/grammar_def.hpp"
#include "platform/regex/parse_tree.hpp"

namespace quarvel::grammar {

std::optional<automata::lexer::Expr> regex_tree_to_lexer_expr(const platform::regex::Node& tree);

automata::lexer::Expr parse_char_class_text(std::string_view text, bool utf8);
std::optional<std::string> pattern_text_refusal(std::string_view text, bool utf8);

// The pattern text to hand to the regex parser for a front-end text.
std::string source_byte_pattern(std::string_view text, bool unicode_mode);

automata::lexer::Expr any_character_expr();

automata::lexer::Expr terminal_to_lexer_expr(const Terminal& terminal);

}  // namespace quarvel::grammar
