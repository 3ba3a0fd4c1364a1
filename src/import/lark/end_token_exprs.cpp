/*
 * Wraps each end token id in a special-token expression; an empty set gives an empty vector, not
 * an error.
 */
#include "import/lark/end_token_exprs.hpp"

namespace quarvel::import::lark {

std::vector<grammar::GrammarExpr> end_token_exprs(std::set<std::uint32_t> end_token_ids) {
  std::vector<grammar::GrammarExpr> exprs;
  exprs.reserve(end_token_ids.size());
  for (std::uint32_t id : end_token_ids) exprs.push_back(grammar::special_token_expr(id));
  return exprs;
}

}  // namespace quarvel::import::lark
