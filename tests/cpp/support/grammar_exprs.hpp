// Short builders of grammar expressions for tests that write them by hand.
#pragma once

#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::test_support {

inline grammar::GrammarExpr seq(std::vector<grammar::GrammarExpr> items) { return grammar::seq_expr(std::move(items)); }

}  // namespace quarvel::test_support
