// The one walk over the direct sub-expressions of a grammar expression that
// factoring and subtraction lowering share: Group, Seq items, Choice
// alternatives, both operands of Subtract and Intersect, the Repeat inner
// expression, separated-sequence items then separator, and ExprNFA symbols.
// Works on const and mutable expressions alike.
#pragma once

#include "grammar/expr_nfa.hpp"
#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

template <typename Expr, typename Visit>
void for_each_child_expr(Expr& expr, Visit&& visit) {
  if (auto* e = expr.template as<GrammarExpr::Group>()) {
    visit(*e->inner);
  } else if (auto* e = expr.template as<GrammarExpr::Seq>()) {
    for (auto& item : e->items) visit(item);
  } else if (auto* e = expr.template as<GrammarExpr::Choice>()) {
    for (auto& alt : e->alternatives) visit(alt);
  } else if (auto* e = expr.template as<GrammarExpr::Subtract>()) {
    visit(*e->left);
    visit(*e->right);
  } else if (auto* e = expr.template as<GrammarExpr::Intersect>()) {
    visit(*e->left);
    visit(*e->right);
  } else if (auto* e = expr.template as<GrammarExpr::Repeat>()) {
    visit(*e->inner);
  } else if (auto* e = expr.template as<GrammarExpr::SeparatedSequence>()) {
    for (auto& item : e->items) visit(item.expr);
    visit(*e->separator);
  } else if (auto* e = expr.template as<GrammarExpr::ExprNFA>()) {
    for (auto& symbol : e->nfa->symbols) visit(symbol);
  }
}

}  // namespace quarvel::grammar
