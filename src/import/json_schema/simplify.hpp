// The two local rewrites of the finish pass. Both keep the language of the
// expression and work bottom-up.
//
// `simplify_terminal_expr` (terminal bodies, run first): one-character
// regexes become literals, sequences are flattened, Epsilon members dropped
// and adjacent literals joined; a Group is never removed; alternations are
// rebuilt by `choice_expr` (so JSON_INTEGER beside JSON_NUMBER goes).
//
// `simplify_grammar_expr` (every body): flat Seq and Choice lists, one-element
// lists unwrapped, "never" (the empty Choice) absorbing a Seq, repeats of
// repeats folded where the language stays the same. The inside of a Group is
// left alone; equal alternatives are not merged; an open-ended count is never
// turned into * or +.
#pragma once

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::json_schema {

grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr);
grammar::GrammarExpr simplify_grammar_expr(grammar::GrammarExpr expr);
grammar::GrammarExpr simplify_optional(grammar::GrammarExpr expr);

}  // namespace quarvel::import::json_schema
