/*
 * Rewrites a lexer expression from the leaves up. `factor_node` picks the case by node kind and
 * sends sequences to `factor_seq` and choices to `factor_choice`, which factor their children
 * first and then rebuild the node. After pulling something out of a choice, `factor_choice` sends
 * the remaining choice through `factor_lexer_expr` again, so further common parts are found there.
 * The same templates serve owned and read-only trees: the constness of the node type decides
 * whether leaves are moved or copied.
 */
#include "compiler/pipeline/terminal_expr_factoring.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace quarvel::compiler::pipeline {
namespace {

using automata::lexer::Expr;

// Loops because a Shared body may itself be Shared. The result refers into the given tree and
// lives only as long as that tree.
const Expr& through_shared(const Expr& expr) {
  const Expr* e = &expr;
  while (const auto* shared = e->as<Expr::Shared>()) e = shared->expr.get();
  return *e;
}

// The first (or last) item of an alternative: its first Seq item, or the
// alternative itself; none for Epsilon and the empty Seq.
const Expr* edge_item(const Expr& alternative, bool first) {
  const Expr& alt = through_shared(alternative);
  if (const auto* seq = alt.as<Expr::Seq>()) {
    if (seq->items.empty()) return nullptr;
    return &through_shared(first ? seq->items.front() : seq->items.back());
  }
  // Epsilon has no item to pull out, and the null result makes `edge_items_agree` refuse the whole
  // choice.
  if (alt.as<Expr::Epsilon>() != nullptr) return nullptr;
  return &alt;
}

// The byte all alternatives begin with, when every one is a non-empty literal.
std::optional<char> common_first_byte(const std::vector<Expr>& alternatives) {
  // For "foo" and "fa" this yields 'f'. A single alternative that is empty or not a literal ends
  // the search, since no byte could then be stripped from all of them.
  std::optional<char> byte;
  for (const Expr& alternative : alternatives) {
    const auto* literal = through_shared(alternative).as<Expr::U8Seq>();
    if (literal == nullptr || literal->bytes.empty()) return std::nullopt;
    if (byte && *byte != literal->bytes.front()) return std::nullopt;
    byte = literal->bytes.front();
  }
  return byte;
}

// Needs at least one alternative, because it compares the others with the front one.
// `factor_choice` calls it with two or more.
bool edge_items_agree(const std::vector<Expr>& alternatives, bool first) {
  const Expr* common = edge_item(alternatives.front(), first);
  if (common == nullptr) return false;
  for (std::size_t i = 1; i < alternatives.size(); ++i) {
    const Expr* item = edge_item(alternatives[i], first);
    if (item == nullptr || !automata::lexer::lexer_expr_eq(*item, *common)) return false;
  }
  return true;
}

// Owned operands are moved from; read-only ones (`E` const: a Shared body,
// or a tree the caller keeps) are read in place, and only their leaves are
// copied into the result.
template <typename E>
Expr take(E& expr) {
  if constexpr (std::is_const_v<E>) {
    return expr;
  } else {
    return std::move(expr);
  }
}

// Declared ahead because `factor_seq` and `factor_choice` recurse through it while it calls them.
template <typename E>
Expr factor_node(E& expr);

template <typename Items>
Expr factor_seq(Items& seq_items) {
  std::vector<Expr> items;
  for (auto& item : seq_items) {
    Expr rewritten = factor_node(item);
    // Splicing happens after the child is factored, so Seq("a", Seq("b", Epsilon)) first turns its
    // inner part into "b" and ends as Seq("a", "b").
    if (auto* inner = rewritten.as<Expr::Seq>()) {
      for (Expr& spliced : inner->items) items.push_back(std::move(spliced));
    } else if (rewritten.as<Expr::Epsilon>() == nullptr) {
      items.push_back(std::move(rewritten));
    }
  }
  return seq_from_items(std::move(items));
}

template <typename Items>
Expr factor_choice(Items& choice_items) {
  std::vector<Expr> alternatives;
  alternatives.reserve(choice_items.size());
  for (auto& alternative : choice_items) alternatives.push_back(factor_node(alternative));
  // An empty choice stays a choice; turning it into Epsilon would make it accept the empty string.
  if (alternatives.empty()) return Expr::choice({});
  if (alternatives.size() == 1) return std::move(alternatives.front());

  // For "foo" and "fa" the byte 'f' comes out and "oo" and "a" remain as the choice behind it.
  // This runs before the item comparison because differing literals can share a byte without being
  // equal items.
  if (auto byte = common_first_byte(alternatives)) {
    Expr rest = factor_lexer_expr(Expr::choice(automata::lexer::strip_first_literal_byte(alternatives)));
    std::vector<Expr> items;
    items.push_back(Expr::u8_seq(std::string(1, *byte)));
    items.push_back(std::move(rest));
    return seq_from_items(std::move(items));
  }
  for (bool first : {true, false}) {
    if (!edge_items_agree(alternatives, first)) continue;
    // Copied because the item lies inside `alternatives`, while the result needs a node of its
    // own.
    Expr common = *edge_item(alternatives.front(), first);
    Expr rest = factor_lexer_expr(Expr::choice(first ? automata::lexer::strip_first_items(alternatives)
                                                     : automata::lexer::strip_last_items(alternatives)));
    std::vector<Expr> items;
    // Order matters here: a common first item goes before the rest, a common last item after it.
    // Seq("x", ";") and Seq("y", ";") become Seq(Choice("x", "y"), ";").
    items.push_back(first ? std::move(common) : std::move(rest));
    items.push_back(first ? std::move(rest) : std::move(common));
    return Expr::seq(std::move(items));
  }
  return Expr::choice(std::move(alternatives));
}

template <typename E>
Expr factor_node(E& expr) {
  switch (expr.kind()) {
    case automata::lexer::ExprKind::U8Seq:
    case automata::lexer::ExprKind::U8Class:
    case automata::lexer::ExprKind::Dfa:
    case automata::lexer::ExprKind::Epsilon:
      return take(expr);
    case automata::lexer::ExprKind::Shared: {
      // The body is read where it is: other holders keep it, and a copy
      // would be rewritten and dropped.
      const Expr& body = *expr.template as<Expr::Shared>()->expr;
      // `body` is const, so the whole subtree runs in the copying form even when the outer tree is
      // owned.
      return factor_node(body);
    }
    case automata::lexer::ExprKind::Intersect: {
      auto& node = *expr.template as<Expr::Intersect>();
      Expr left = factor_node(*node.expr);
      Expr right = factor_node(*node.intersect);
      return Expr::intersect(std::move(left), std::move(right));
    }
    case automata::lexer::ExprKind::Exclude: {
      auto& node = *expr.template as<Expr::Exclude>();
      Expr left = factor_node(*node.expr);
      Expr right = factor_node(*node.exclude);
      return Expr::exclude(std::move(left), std::move(right));
    }
    case automata::lexer::ExprKind::Repeat: {
      auto& node = *expr.template as<Expr::Repeat>();
      // Only the body is rewritten; the bounds pass through unchanged.
      return Expr::repeat(factor_node(*node.expr), node.min, node.max);
    }
    case automata::lexer::ExprKind::Seq:
      return factor_seq(expr.template as<Expr::Seq>()->items);
    case automata::lexer::ExprKind::Choice:
      return factor_choice(expr.template as<Expr::Choice>()->items);
  }
  return take(expr);
}

}  // namespace

Expr seq_from_items(std::vector<Expr> items) {
  if (items.empty()) return Expr::epsilon();
  if (items.size() == 1) return std::move(items.front());
  return Expr::seq(std::move(items));
}

// The by-value parameter is a non-const object, so `factor_node` moves leaves out of it.
Expr factor_lexer_expr(Expr expr) { return factor_node(expr); }

Expr factored_lexer_expr(const Expr& expr) { return factor_node(expr); }

}  // namespace quarvel::compiler::pipeline
