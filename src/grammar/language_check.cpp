#include "grammar/language_check.hpp"

#include <vector>

namespace quarvel::grammar {
namespace {

using automata::lexer::Expr;

bool plainly_empty(const Expr& expr) {
  if (const auto* seq = expr.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) {
      if (plainly_empty(item)) return true;
    }
    return false;
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    for (const Expr& item : choice->items) {
      if (!plainly_empty(item)) return false;
    }
    return true;
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    if (repeat->max && *repeat->max < repeat->min) return true;
    return repeat->min > 0 && plainly_empty(*repeat->expr);
  }
  if (const auto* klass = expr.as<Expr::U8Class>()) return klass->set.empty();
  if (const auto* both = expr.as<Expr::Intersect>()) return plainly_empty(*both->expr) || plainly_empty(*both->intersect);
  if (const auto* minus = expr.as<Expr::Exclude>()) return plainly_empty(*minus->expr);
  if (const auto* shared = expr.as<Expr::Shared>()) return shared->expr && plainly_empty(*shared->expr);
  return false;
}

bool terminal_derives_text(const Terminal& terminal) {
  if (const auto* expr = std::get_if<Terminal::Expr>(&terminal.kind)) return !plainly_empty(expr->expr);
  return true;
}

}  // namespace

bool start_derives_text(const GrammarDef& grammar) {
  std::vector<bool> terminal_ok;
  for (const Terminal& terminal : grammar.terminals) {
    const std::uint32_t id = terminal.id();
    if (id == END_OF_INPUT_TERMINAL) continue;
    if (id >= terminal_ok.size()) terminal_ok.resize(static_cast<std::size_t>(id) + 1, false);
    terminal_ok[id] = terminal_derives_text(terminal);
  }
  const std::uint32_t count = nonterminal_count(grammar.rules);
  if (grammar.start >= count) return false;
  std::vector<bool> derives(count, false);
  auto symbol_ok = [&](const Symbol& symbol) {
    if (symbol.is_nonterminal()) return static_cast<bool>(derives[symbol.id]);
    if (symbol.id == END_OF_INPUT_TERMINAL) return true;
    return symbol.id < terminal_ok.size() && terminal_ok[symbol.id];
  };
  for (bool changed = true; changed && !derives[grammar.start];) {
    changed = false;
    for (const Rule& rule : grammar.rules) {
      if (derives[rule.lhs]) continue;
      bool all = true;
      for (const Symbol& symbol : rule.rhs) {
        if (!symbol_ok(symbol)) {
          all = false;
          break;
        }
      }
      if (all) {
        derives[rule.lhs] = true;
        changed = true;
      }
    }
  }
  return derives[grammar.start];
}

}  // namespace quarvel::grammar
