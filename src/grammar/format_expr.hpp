// The text form of grammar expressions, in the syntax the qvel parser reads:
// `format_grammar_expr` writes an expression (used by the qvel printer and
// in messages), `escape_qvel_literal` the bytes of a literal between its
// double quotes.
//
// Forms that cannot be carried by the text (a nested ExprNFA, a LexerDfa,
// a Subtract whose right side is a Seq, ...) are still written, in a form
// that reads back differently or not at all; the qvel printer documents them.
#pragma once

#include <string>
#include <string_view>

#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

std::string format_grammar_expr(const GrammarExpr& expr);

// \t \n \r \" \\ escaped, 0x20..0x7E as itself, every other byte as \xHH
// with upper-case hex digits.
std::string escape_qvel_literal(std::string_view bytes);

}  // namespace quarvel::grammar
