// Naive recognizers used as oracles by the lowering tests: one over named
// grammars (GrammarExpr, by a fixpoint over rule/position tables), one over
// compiler grammars (rules plus terminal lexer expressions). Both take a
// string and say whether the start symbol derives it. Only for short strings
// over small alphabets.
#pragma once

#include <set>
#include <string>

#include "automata/lexer/expr.hpp"
#include "grammar/grammar_def.hpp"
#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar::testing {

using Ends = std::set<std::size_t>;

bool named_grammar_accepts(const NamedGrammar& grammar, const std::string& text);
bool grammar_def_accepts(const GrammarDef& grammar, const std::string& text);
// End positions of `expr` matched from `start` in `text`.
Ends lexer_expr_ends(const automata::lexer::Expr& expr, const std::string& text, std::size_t start);

}  // namespace quarvel::grammar::testing
