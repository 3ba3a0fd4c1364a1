/*
 * Decides whether a grammar's start symbol can derive a finite text. It first walks the lexer
 * expressions to mark the terminals that are not plainly empty, then spreads that knowledge from
 * rules to the nonterminals they define, using a worklist, until the start is reached or nothing
 * new is found.
 */
#include "grammar/language_check.hpp"

#include <algorithm>
#include <vector>

#include "platform/flat_hash.hpp"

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
  // A choice without items falls through the loop and counts as empty.
  if (const auto* choice = expr.as<Expr::Choice>()) {
    for (const Expr& item : choice->items) {
      if (!plainly_empty(item)) return false;
    }
    return true;
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    if (repeat->max && *repeat->max < repeat->min) return true;
    // Zero repetitions give the empty text, so a minimum of 0 is non-empty even around an empty
    // expression.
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

bool start_derives_text_over(const GrammarDef& grammar, const std::function<bool(std::uint32_t)>& terminal_counts) {
  std::vector<std::uint32_t> open(grammar.rules.size(), 0);
  platform::FlatHashMap<std::uint32_t, std::vector<std::uint32_t>> uses;
  platform::FlatHashSet<std::uint32_t> derives;
  std::vector<std::uint32_t> work;
  auto found = [&](std::uint32_t nonterminal) {
    // Queues a nonterminal on its first discovery only; a second pass over its uses would
    // decrement the counts twice.
    if (derives.insert(nonterminal).second) work.push_back(nonterminal);
  };
  for (std::size_t r = 0; r < grammar.rules.size(); ++r) {
    const Rule& rule = grammar.rules[r];
    const bool blocked = std::any_of(rule.rhs.begin(), rule.rhs.end(),
                                     [&](const Symbol& s) { return s.is_terminal() && !terminal_counts(s.id); });
    // A blocked rule registers no uses, so the worklist cannot reach it although its count stays
    // 0.
    if (blocked) continue;
    for (const Symbol& s : rule.rhs) {
      if (!s.is_nonterminal()) continue;
      // Occurrences are counted, not distinct symbols: A -> B B gets count 2 and two entries under
      // B, which bring it to 0 together.
      ++open[r];
      uses[s.id].push_back(static_cast<std::uint32_t>(r));
    }
    if (open[r] == 0) found(rule.lhs);
  }
  while (!work.empty() && !derives.contains(grammar.start)) {
    const std::uint32_t n = work.back();
    work.pop_back();
    auto it = uses.find(n);
    if (it == uses.end()) continue;
    for (std::uint32_t r : it->second)
      if (--open[r] == 0) found(grammar.rules[r].lhs);
  }
  return derives.contains(grammar.start);
}

bool start_derives_text(const GrammarDef& grammar) {
  std::vector<bool> terminal_ok;
  for (const Terminal& terminal : grammar.terminals) {
    const std::uint32_t id = terminal.id();
    if (id == END_OF_INPUT_TERMINAL) continue;
    // Gaps between ids are filled with false, so a rule using an id without a terminal is blocked.
    if (id >= terminal_ok.size()) terminal_ok.resize(static_cast<std::size_t>(id) + 1, false);
    terminal_ok[id] = terminal_derives_text(terminal);
  }
  return start_derives_text_over(grammar, [&](std::uint32_t id) {
    return id == END_OF_INPUT_TERMINAL || (id < terminal_ok.size() && terminal_ok[id]);
  });
}

}  // namespace quarvel::grammar
