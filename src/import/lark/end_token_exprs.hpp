// The end-token step of the import pipeline: the end token ids of a compile,
// as the special-token expressions that the start rule appends after the
// grammar's own start rule (one expression, or the Choice of several).
//
// The ids arrive as an ascending set, so the expressions come out in
// ascending id order, one per id. Called by the pipeline only when there are
// end tokens.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::lark {

std::vector<grammar::GrammarExpr> end_token_exprs(std::set<std::uint32_t> end_token_ids);

}  // namespace quarvel::import::lark
