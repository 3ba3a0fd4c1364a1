#include "compiler/pipeline/terminal_expr_factoring.hpp"

#include <optional>
#include <utility>

namespace quarvel::compiler::pipeline {
namespace {

using automata::lexer::Expr;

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
  if (alt.as<Expr::Epsilon>() != nullptr) return nullptr;
  return &alt;
}

// The byte all alternatives begin with, when every one is a non-empty literal.
std::optional<char> common_first_byte(const std::vector<Expr>& alternatives) {
  std::optional<char> byte;
  for (const Expr& alternative : alternatives) {
    const auto* literal = through_shared(alternative).as<Expr::U8Seq>();
    if (literal == nullptr || literal->bytes.empty()) return std::nullopt;
    if (byte && *byte != literal->bytes.front()) return std::nullopt;
    byte = literal->bytes.front();
  }
  return byte;
}

bool edge_items_agree(const std::vector<Expr>& alternatives, bool first) {
  const Expr* common = edge_item(alternatives.front(), first);
  if (common == nullptr) return false;
  for (std::size_t i = 1; i < alternatives.size(); ++i) {
    const Expr* item = edge_item(alternatives[i], first);
    if (item == nullptr || !automata::lexer::lexer_expr_eq(*item, *common)) return false;
  }
  return true;
}

Expr factor_seq(Expr::Seq seq) {
  std::vector<Expr> items;
  for (Expr& item : seq.items) {
    Expr rewritten = factor_lexer_expr(std::move(item));
    if (auto* inner = rewritten.as<Expr::Seq>()) {
      for (Expr& spliced : inner->items) items.push_back(std::move(spliced));
    } else if (rewritten.as<Expr::Epsilon>() == nullptr) {
      items.push_back(std::move(rewritten));
    }
  }
  return seq_from_items(std::move(items));
}

Expr factor_choice(Expr::Choice choice) {
  std::vector<Expr> alternatives;
  alternatives.reserve(choice.items.size());
  for (Expr& alternative : choice.items) alternatives.push_back(factor_lexer_expr(std::move(alternative)));
  if (alternatives.empty()) return Expr::choice({});
  if (alternatives.size() == 1) return std::move(alternatives.front());

  if (auto byte = common_first_byte(alternatives)) {
    Expr rest = factor_lexer_expr(Expr::choice(automata::lexer::strip_first_literal_byte(alternatives)));
    std::vector<Expr> items;
    items.push_back(Expr::u8_seq(std::string(1, *byte)));
    items.push_back(std::move(rest));
    return seq_from_items(std::move(items));
  }
  for (bool first : {true, false}) {
    if (!edge_items_agree(alternatives, first)) continue;
    Expr common = *edge_item(alternatives.front(), first);
    Expr rest = factor_lexer_expr(Expr::choice(first ? automata::lexer::strip_first_items(alternatives)
                                                     : automata::lexer::strip_last_items(alternatives)));
    std::vector<Expr> items;
    items.push_back(first ? std::move(common) : std::move(rest));
    items.push_back(first ? std::move(rest) : std::move(common));
    return Expr::seq(std::move(items));
  }
  return Expr::choice(std::move(alternatives));
}

}  // namespace

Expr seq_from_items(std::vector<Expr> items) {
  if (items.empty()) return Expr::epsilon();
  if (items.size() == 1) return std::move(items.front());
  return Expr::seq(std::move(items));
}

Expr factor_lexer_expr(Expr expr) {
  switch (expr.kind()) {
    case automata::lexer::ExprKind::U8Seq:
    case automata::lexer::ExprKind::U8Class:
    case automata::lexer::ExprKind::Dfa:
    case automata::lexer::ExprKind::Epsilon:
      return expr;
    case automata::lexer::ExprKind::Shared: {
      Expr copy = *expr.as<Expr::Shared>()->expr;
      expr = Expr::epsilon();  // release the reference before rewriting
      return factor_lexer_expr(std::move(copy));
    }
    case automata::lexer::ExprKind::Intersect: {
      auto& node = *expr.as<Expr::Intersect>();
      Expr left = factor_lexer_expr(std::move(*node.expr));
      Expr right = factor_lexer_expr(std::move(*node.intersect));
      return Expr::intersect(std::move(left), std::move(right));
    }
    case automata::lexer::ExprKind::Exclude: {
      auto& node = *expr.as<Expr::Exclude>();
      Expr left = factor_lexer_expr(std::move(*node.expr));
      Expr right = factor_lexer_expr(std::move(*node.exclude));
      return Expr::exclude(std::move(left), std::move(right));
    }
    case automata::lexer::ExprKind::Repeat: {
      auto& node = *expr.as<Expr::Repeat>();
      return Expr::repeat(factor_lexer_expr(std::move(*node.expr)), node.min, node.max);
    }
    case automata::lexer::ExprKind::Seq:
      return factor_seq(std::move(*expr.as<Expr::Seq>()));
    case automata::lexer::ExprKind::Choice:
      return factor_choice(std::move(*expr.as<Expr::Choice>()));
  }
  return expr;
}

}  // namespace quarvel::compiler::pipeline
