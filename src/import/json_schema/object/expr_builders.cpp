/*
 * Normalizes expression lists before they become grammar nodes and answers structural questions
 * about finished expressions. The builders take over their lists and unwrap a single element, so
 * callers need no special case for short lists.
 */
#include "import/json_schema/object/expr_builders.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

namespace quarvel::import::json_schema {
namespace {

struct ExprEq {
  bool operator()(const GrammarExpr& a, const GrammarExpr& b) const { return grammar::grammar_expr_eq(a, b); }
};

}  // namespace

bool is_ref_to(const GrammarExpr& expr, std::string_view name) {
  const auto* ref = expr.as<GrammarExpr::Ref>();
  return ref && ref->name == name;
}

GrammarExpr seq_expr(std::vector<GrammarExpr> items) {
  if (items.empty()) return grammar::epsilon_expr();
  if (items.size() == 1) return std::move(items.front());
  // The qualifier selects the node constructor in grammar instead of calling back into this
  // function.
  return grammar::seq_expr(std::move(items));
}

GrammarExpr choice_expr(std::vector<GrammarExpr> alternatives) {
  bool has_number = std::any_of(alternatives.begin(), alternatives.end(),
                                [](const GrammarExpr& alt) { return is_ref_to(alt, "JSON_NUMBER"); });
  // Dropping comes before the size test: JSON_NUMBER with JSON_INTEGER shrinks to one alternative
  // and is returned as the bare ref.
  if (has_number) drop_integer_alternatives(alternatives);
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return grammar::choice_expr(std::move(alternatives));
}

// Drops these refs without looking for JSON_NUMBER; the caller must have made sure that one is
// present, or the integers are lost.
void drop_integer_alternatives(std::vector<GrammarExpr>& alternatives) {
  std::erase_if(alternatives, [](const GrammarExpr& alt) { return is_ref_to(alt, "JSON_INTEGER"); });
}

void dedup_exprs(std::vector<GrammarExpr>& exprs) {
  platform::FlatHashSet<GrammarExpr, grammar::GrammarExprHash, ExprEq> seen;
  std::vector<GrammarExpr> kept;
  kept.reserve(exprs.size());
  for (auto& expr : exprs) {
    if (seen.contains(expr)) continue;
    // The set holds a clone because the original is moved into the kept list. A, B, A becomes A,
    // B.
    seen.insert(grammar::grammar_expr_clone(expr));
    kept.push_back(std::move(expr));
  }
  exprs = std::move(kept);
}

bool expr_references_name(const GrammarExpr& expr, std::string_view name) {
  // A ref is compared by name and not followed into its rule, so recursive rules cannot make this
  // loop.
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) return ref->name == name;
  if (const auto* group = expr.as<GrammarExpr::Group>()) return expr_references_name(*group->inner, name);
  if (const auto* repeat = expr.as<GrammarExpr::Repeat>()) return expr_references_name(*repeat->inner, name);
  if (const auto* seq = expr.as<GrammarExpr::Seq>()) {
    return std::any_of(seq->items.begin(), seq->items.end(),
                       [&](const GrammarExpr& item) { return expr_references_name(item, name); });
  }
  if (const auto* choice = expr.as<GrammarExpr::Choice>()) {
    return std::any_of(choice->alternatives.begin(), choice->alternatives.end(),
                       [&](const GrammarExpr& alt) { return expr_references_name(alt, name); });
  }
  return false;
}

}  // namespace quarvel::import::json_schema
