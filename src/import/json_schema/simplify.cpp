#include "import/json_schema/simplify.hpp"

#include <cstring>

#include "grammar/expr_nfa.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::GrammarExprKind;
using Kind = grammar::RepeatQuantifier::Kind;
using grammar::RepeatQuantifier;

bool is_never_expr(const GrammarExpr& expr) {
  const auto* choice = expr.as<GrammarExpr::Choice>();
  return choice && choice->alternatives.empty();
}
bool is_epsilon(const GrammarExpr& expr) { return expr.kind() == GrammarExprKind::Epsilon; }
GrammarExpr never_expr() { return grammar::choice_expr({}); }

bool is_ascii_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A regex that stands for exactly one byte written plainly, or a
// backslash-escaped punctuation character.
GrammarExpr simplify_regex(GrammarExpr expr) {
  const std::string& t = expr.as<GrammarExpr::Regex>()->text;
  if (t.size() == 1) {
    auto c = static_cast<unsigned char>(t[0]);
    if (c >= 0x20 && c <= 0x7F && !std::strchr("$()*+.?[\\]^{|}", c)) return grammar::literal_expr(t);
  } else if (t.size() == 2 && t[0] == '\\') {
    auto c = static_cast<unsigned char>(t[1]);
    if (c >= 0x20 && c <= 0x7E && !is_ascii_letter_or_digit(c)) return grammar::literal_expr(t.substr(1));
  }
  return expr;
}

// Collects sequence members, joining literals into a pending buffer.
struct TerminalSeqCollector {
  std::vector<GrammarExpr> members;
  std::string pending;

  void add(GrammarExpr member) {
    if (is_epsilon(member)) return;
    if (auto* literal = member.as<GrammarExpr::Literal>()) {
      pending += literal->bytes;
      return;
    }
    flush();
    members.push_back(std::move(member));
  }
  void flush() {
    if (!pending.empty()) members.push_back(grammar::literal_expr(std::move(pending)));
    pending.clear();
  }
  GrammarExpr finish() {
    flush();
    if (members.empty()) return grammar::epsilon_expr();
    if (members.size() == 1) return std::move(members.front());
    return grammar::seq_expr(std::move(members));
  }
};

GrammarExpr simplify_terminal_seq(std::vector<GrammarExpr> items) {
  TerminalSeqCollector collector;
  for (auto& item : items) {
    GrammarExpr member = simplify_terminal_expr(std::move(item));
    if (auto* seq = member.as<GrammarExpr::Seq>()) {
      for (auto& inner : seq->items) collector.add(std::move(inner));
    } else {
      collector.add(std::move(member));
    }
  }
  return collector.finish();
}

GrammarExpr simplify_seq(std::vector<GrammarExpr> items) {
  std::vector<GrammarExpr> out;
  for (auto& item : items) {
    GrammarExpr e = simplify_grammar_expr(std::move(item));
    if (is_never_expr(e)) return never_expr();
    if (is_epsilon(e)) continue;
    if (auto* seq = e.as<GrammarExpr::Seq>()) {
      for (auto& inner : seq->items) out.push_back(std::move(inner));
    } else {
      out.push_back(std::move(e));
    }
  }
  if (out.empty()) return grammar::epsilon_expr();
  if (out.size() == 1) return std::move(out.front());
  return grammar::seq_expr(std::move(out));
}

GrammarExpr simplify_choice(std::vector<GrammarExpr> alternatives) {
  std::vector<GrammarExpr> out;
  for (auto& alt : alternatives) {
    GrammarExpr e = simplify_grammar_expr(std::move(alt));
    if (auto* choice = e.as<GrammarExpr::Choice>()) {
      for (auto& inner : choice->alternatives) out.push_back(std::move(inner));
    } else {
      out.push_back(std::move(e));
    }
  }
  if (out.size() == 1) return std::move(out.front());
  return grammar::choice_expr(std::move(out));
}

GrammarExpr::Repeat* repeat_of(GrammarExpr& e, std::initializer_list<Kind> kinds) {
  auto* repeat = e.as<GrammarExpr::Repeat>();
  if (!repeat) return nullptr;
  for (Kind kind : kinds) {
    if (repeat->quantifier.kind == kind) return repeat;
  }
  return nullptr;
}

GrammarExpr repeated_expr(Kind kind, GrammarExpr inner) { return grammar::repeat_expr({kind, 0, std::nullopt}, std::move(inner)); }

GrammarExpr simplify_repeat(RepeatQuantifier q, GrammarExpr inner) {
  if (q.kind == Kind::Optional) return simplify_optional(std::move(inner));
  GrammarExpr e = simplify_grammar_expr(std::move(inner));
  switch (q.kind) {
    case Kind::ZeroOrMore:
      if (is_never_expr(e) || is_epsilon(e)) return grammar::epsilon_expr();
      if (auto* r = repeat_of(e, {Kind::Optional, Kind::ZeroOrMore, Kind::OneOrMore})) {
        return repeated_expr(Kind::ZeroOrMore, std::move(*r->inner));
      }
      return repeated_expr(Kind::ZeroOrMore, std::move(e));
    case Kind::OneOrMore:
      if (is_never_expr(e)) return never_expr();
      if (is_epsilon(e)) return grammar::epsilon_expr();
      if (auto* r = repeat_of(e, {Kind::Optional, Kind::ZeroOrMore})) {
        return repeated_expr(Kind::ZeroOrMore, std::move(*r->inner));
      }
      if (auto* r = repeat_of(e, {Kind::OneOrMore})) {
        return repeated_expr(Kind::OneOrMore, std::move(*r->inner));
      }
      return repeated_expr(Kind::OneOrMore, std::move(e));
    case Kind::Counted:
      if (is_never_expr(e)) return q.min > 0 ? never_expr() : grammar::epsilon_expr();
      if (q.min == 0 && q.max == 1u) return simplify_optional(std::move(e));
      if (q.min == 0 && q.max == 0u) return grammar::epsilon_expr();
      if (q.min == 1 && q.max == 1u) return e;
      return grammar::repeat_expr(q, std::move(e));
    case Kind::Optional: break;
  }
  return e;
}

// Both operands of a Subtract or Intersect rewritten in place.
template <typename Node, typename Rewrite>
GrammarExpr rewrite_operands(GrammarExpr expr, Rewrite rewrite) {
  auto& node = *expr.template as<Node>();
  *node.left = rewrite(std::move(*node.left));
  *node.right = rewrite(std::move(*node.right));
  return expr;
}

// Every item expression and the separator rewritten; quantifiers and the
// flag stay.
template <typename Rewrite>
GrammarExpr rewrite_separated_sequence(GrammarExpr expr, Rewrite rewrite) {
  auto& node = *expr.as<GrammarExpr::SeparatedSequence>();
  for (auto& item : node.items) item.expr = rewrite(std::move(item.expr));
  *node.separator = rewrite(std::move(*node.separator));
  return expr;
}

}  // namespace

GrammarExpr simplify_terminal_expr(GrammarExpr expr) {
  switch (expr.kind()) {
    case GrammarExprKind::Group: {
      auto& group = *expr.as<GrammarExpr::Group>();
      *group.inner = simplify_terminal_expr(std::move(*group.inner));
      return expr;
    }
    case GrammarExprKind::Seq: return simplify_terminal_seq(std::move(expr.as<GrammarExpr::Seq>()->items));
    case GrammarExprKind::Choice: {
      std::vector<GrammarExpr> alternatives;
      for (auto& alt : expr.as<GrammarExpr::Choice>()->alternatives) {
        alternatives.push_back(simplify_terminal_expr(std::move(alt)));
      }
      return json_schema::choice_expr(std::move(alternatives));
    }
    case GrammarExprKind::Subtract: return rewrite_operands<GrammarExpr::Subtract>(std::move(expr), simplify_terminal_expr);
    case GrammarExprKind::Intersect: return rewrite_operands<GrammarExpr::Intersect>(std::move(expr), simplify_terminal_expr);
    case GrammarExprKind::Repeat: {
      auto& node = *expr.as<GrammarExpr::Repeat>();
      *node.inner = simplify_terminal_expr(std::move(*node.inner));
      return expr;
    }
    case GrammarExprKind::SeparatedSequence: return rewrite_separated_sequence(std::move(expr), simplify_terminal_expr);
    case GrammarExprKind::Regex: return simplify_regex(std::move(expr));
    default: return expr;
  }
}

GrammarExpr simplify_grammar_expr(GrammarExpr expr) {
  switch (expr.kind()) {
    case GrammarExprKind::Seq: return simplify_seq(std::move(expr.as<GrammarExpr::Seq>()->items));
    case GrammarExprKind::Choice: return simplify_choice(std::move(expr.as<GrammarExpr::Choice>()->alternatives));
    case GrammarExprKind::Subtract: return rewrite_operands<GrammarExpr::Subtract>(std::move(expr), simplify_grammar_expr);
    case GrammarExprKind::Intersect: return rewrite_operands<GrammarExpr::Intersect>(std::move(expr), simplify_grammar_expr);
    case GrammarExprKind::Repeat: {
      auto& node = *expr.as<GrammarExpr::Repeat>();
      return simplify_repeat(node.quantifier, std::move(*node.inner));
    }
    case GrammarExprKind::SeparatedSequence: return rewrite_separated_sequence(std::move(expr), simplify_grammar_expr);
    case GrammarExprKind::ExprNFA: {
      for (auto& symbol : expr.as<GrammarExpr::ExprNFA>()->nfa->symbols) {
        symbol = simplify_grammar_expr(std::move(symbol));
      }
      return expr;
    }
    default: return expr;
  }
}

GrammarExpr simplify_optional(GrammarExpr expr) {
  GrammarExpr e = simplify_grammar_expr(std::move(expr));
  if (is_never_expr(e) || is_epsilon(e)) return grammar::epsilon_expr();
  if (repeat_of(e, {Kind::Optional})) return e;
  if (auto* r = repeat_of(e, {Kind::ZeroOrMore, Kind::OneOrMore})) {
    return repeated_expr(Kind::ZeroOrMore, std::move(*r->inner));
  }
  return repeated_expr(Kind::Optional, std::move(e));
}

}  // namespace quarvel::import::json_schema
