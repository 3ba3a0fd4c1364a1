// Copy-on-change rewriting of lexer expressions: a rewrite returns none for
// an unchanged subtree, so unchanged (and shared) parts are never copied.
// Used by the nested group-op lowering and the lexer build's substitution of
// precompiled shared subexpressions.
#pragma once

#include <optional>
#include <vector>

#include "automata/lexer/expr.hpp"

namespace quarvel::automata::lexer::internal {

// A Seq, Choice or Repeat node rebuilt from `f` of its children (none when
// no child changes or `e` is another variant).
template <typename F>
std::optional<Expr> rewrite_children(const Expr& e, F&& f) {
  if (const auto* r = e.as<Expr::Repeat>()) {
    std::optional<Expr> inner = f(*r->expr);
    if (!inner) return std::nullopt;
    return Expr::repeat(std::move(*inner), r->min, r->max);
  }
  const std::vector<Expr>* items = nullptr;
  if (const auto* s = e.as<Expr::Seq>()) items = &s->items;
  if (const auto* c = e.as<Expr::Choice>()) items = &c->items;
  if (!items) return std::nullopt;
  std::optional<std::vector<Expr>> changed;
  for (std::size_t i = 0; i < items->size(); ++i) {
    std::optional<Expr> r = f((*items)[i]);
    if (!r) {
      if (changed) changed->push_back((*items)[i]);
      continue;
    }
    if (!changed) changed.emplace(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(i));
    changed->push_back(std::move(*r));
  }
  if (!changed) return std::nullopt;
  return e.kind() == ExprKind::Seq ? Expr::seq(std::move(*changed)) : Expr::choice(std::move(*changed));
}

}  // namespace quarvel::automata::lexer::internal
