// `hash_lexer_expr` for callers that keep the content hashes of the DFAs
// their expressions hold: the groups of a lexer build hold the DFAs of
// nested group operations, each compiled once but met in many groups, and
// hashing a DFA walks all its states.
#pragma once

#include <cstdint>
#include <functional>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"

namespace quarvel::automata::lexer::internal {

// `hash_lexer_expr(expr)`, a Dfa node's content hash taken from
// `dfa_hash(dfa)`, which must return `hash_lexer_dfa(*dfa)`.
std::uint64_t hash_lexer_expr_with(const Expr& expr, const std::function<std::uint64_t(const SharedDfa&)>& dfa_hash);

// An expression with a `hash_lexer_expr` its holder took some other way
// than `PrehashedExpr` does (with known DFA hashes, or once for several
// tables), as a key or a lookup in tables of `HashedExpr` keys.
struct ExprHashView {
  const Expr& expr;
  std::size_t hash;
};
struct ExprHashViewHash {
  using is_transparent = void;
  std::size_t operator()(const ExprHashView& e) const { return e.hash; }
  std::size_t operator()(const HashedExpr& e) const { return e.hash; }
  std::size_t operator()(const PrehashedExpr& e) const { return e.hash; }
};
struct ExprHashViewEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return LexerExprEq::same(a.expr, a.hash, b.expr, b.hash);
  }
};

}  // namespace quarvel::automata::lexer::internal
