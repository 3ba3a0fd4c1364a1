// The grammar-expression builders of the JSON Schema lowering. Every lowering
// step builds its expressions through these, so that an empty or one-element
// list means the same thing everywhere and an alternation that offers
// JSON_NUMBER never also offers JSON_INTEGER (the integers are numbers).
//
// - `seq_expr`: no items -> Epsilon, one item -> that item, else a Seq; nested
//   sequences are not spliced and Epsilon items stay.
// - `choice_expr`: top-level refs to JSON_INTEGER are dropped when a top-level
//   ref to JSON_NUMBER is present; then one alternative -> itself, none -> the
//   empty Choice (matches nothing, not Epsilon), else a Choice. Nothing is
//   flattened or merged.
// - `dedup_exprs`: keeps the first of structurally equal expressions, order
//   kept.
// - `expr_references_name`: looks through Group, Repeat, Seq and Choice only.
// - `is_ref_to`: the expression itself is a ref to the name (no looking
//   inside).
// - `seq_of`: `seq_expr` of its arguments; `dq` the double quote, `braced` a
//   body between braces.
//
// The builders consume their lists; none of them fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::json_schema {

using grammar::GrammarExpr;
using grammar::literal_expr;
using grammar::ref_expr;

GrammarExpr seq_expr(std::vector<GrammarExpr> items);
GrammarExpr choice_expr(std::vector<GrammarExpr> alternatives);
void drop_integer_alternatives(std::vector<GrammarExpr>& alternatives);
void dedup_exprs(std::vector<GrammarExpr>& exprs);
bool expr_references_name(const GrammarExpr& expr, std::string_view name);
bool is_ref_to(const GrammarExpr& expr, std::string_view name);

template <typename... E>
GrammarExpr seq_of(E... e) {
  std::vector<GrammarExpr> items;
  (items.push_back(std::move(e)), ...);
  return json_schema::seq_expr(std::move(items));
}
inline GrammarExpr dq() { return literal_expr("\""); }
inline GrammarExpr braced(GrammarExpr body) {
  return grammar::seq_expr({literal_expr("{"), std::move(body), literal_expr("}")});
}

}  // namespace quarvel::import::json_schema
