/*
 * Adds named rules to the shared lowering context and keeps its name and mode tables in step with
 * them. Callers pick a name, often through the shared counter, and pass a body to one of the add
 * functions, which append to the rule list. Raw regexes inside an expression automaton are first
 * pulled out into terminals of their own, so its symbols refer to them by name. That extraction
 * and the add functions call each other's helpers and all write to the same context, so the order
 * of calls decides both rule order and generated names.
 */
#include "import/json_schema/lowerer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "grammar/expr_nfa.hpp"

namespace quarvel::import::json_schema {
namespace {

// A name added under mode 2 and later under mode 0 stays at 2: `emplace` leaves an existing entry
// alone, and the maximum is then taken.
void record_terminal_mode(SchemaLowerer& lowerer, const std::string& name) {
  auto [entry, inserted] = lowerer.terminal_modes.emplace(name, lowerer.terminal_mode);
  if (!inserted) entry->second = std::max(entry->second, lowerer.terminal_mode);
}


// Symbols only refer to terminals and rules afterwards; a cached automaton
// survives only when no symbol changed. The automaton itself is untouched,
// so whether it is minimal stays known.
void hoist_expr_nfa_symbols(SchemaLowerer& lowerer, grammar::ExprNFA& nfa) {
  // Must be asked before the loop below, which replaces each regex with a reference and so leaves
  // none to find.
  bool had_regex = std::any_of(nfa.symbols.begin(), nfa.symbols.end(),
                               [](const GrammarExpr& symbol) { return expr_contains_regex(symbol); });
  for (auto& symbol : nfa.symbols) symbol = hoist_regex_symbols(lowerer, std::move(symbol));
  // The cached DFA was built over the old symbols, so it is dropped once one of them was replaced.
  // An automaton not marked minimized has any leftover cache cleared too.
  if (!nfa.minimized || had_regex) {
    nfa.minimized = false;
    nfa.minimized_dfa.reset();
  }
}

}  // namespace

std::string fresh_name(SchemaLowerer& lowerer, const std::string& prefix) {
  // Built in one allocation: a large schema names thousands of rules.
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  // With prefix "r" and the counter at 12, a taken "r_12" leads to "r_13", and the counter is left
  // at 14.
  for (;;) {
    // The buffer holds 20 characters, the length of the largest 64-bit value, so the conversion
    // cannot run out of room. No terminator is written, hence the use of the returned end pointer.
    const auto end = std::to_chars(digits, digits + sizeof digits, lowerer.name_counter).ptr;
    std::string name;
    name.reserve(prefix.size() + 1 + static_cast<std::size_t>(end - digits));
    name.append(prefix).append(1, '_').append(digits, end);
    // Advancing before the test matters: a taken name would otherwise be tried forever, and a
    // returned one could be handed out again.
    ++lowerer.name_counter;
    if (!lowerer.used_names.contains(name)) return name;
  }
}

void add_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body) {
  // Recording the name keeps `fresh_name` from generating it later. A repeated name is not
  // rejected; a second rule is appended.
  lowerer.used_names.insert(name);
  record_terminal_mode(lowerer, name);
  lowerer.rules.push_back(NamedRule{name, std::move(body), true, false});
}

void add_rule(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body) {
  // Looks at the top of the body alone: a regex inside, say, a plain sequence stays where it is.
  // Hoisted terminals are appended during this call, so they precede the rule that uses them.
  if (auto* nfa = body.as<GrammarExpr::ExprNFA>()) hoist_expr_nfa_symbols(lowerer, *nfa->nfa);
  lowerer.used_names.insert(name);
  lowerer.rules.push_back(NamedRule{name, std::move(body), false, false});
}

void add_internal_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body) {
  lowerer.used_names.insert(name);
  // The last flag marks the rule internal, which keeps it out of the terminals that get expression
  // numbers and lexer groups.
  lowerer.rules.push_back(NamedRule{name, std::move(body), true, true});
}

void add_pattern_terminal(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body,
                          PatternPartitionKey key) {
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, name, std::move(body)); });
  // Runs after the terminal was added, so an exception there leaves no key behind. For a repeated
  // name the latest key wins.
  lowerer.pattern_families.insert_or_assign(name, std::move(key));
}

// Gives a reference and adds no rule, so the grammar must get a rule of that name elsewhere.
GrammarExpr item_separator_expr() { return grammar::ref_expr("JSON_ITEM_SEPARATOR"); }

// Has to descend into the same node kinds as `hoist_regex_symbols`. If that one replaced a regex
// this one overlooks, an automaton would keep a cached DFA that no longer fits its symbols.
bool expr_contains_regex(const GrammarExpr& expr) {
  return std::visit(
      [](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Regex>) {
          return true;
        } else if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          return expr_contains_regex(*node.inner);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          return expr_contains_regex(*node.inner);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          return expr_contains_regex(*node.left) || expr_contains_regex(*node.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Seq>) {
          return std::any_of(node.items.begin(), node.items.end(), expr_contains_regex);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          return std::any_of(node.alternatives.begin(), node.alternatives.end(), expr_contains_regex);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          return expr_contains_regex(*node.separator) ||
                 std::any_of(node.items.begin(), node.items.end(),
                             [](const grammar::SeparatedItem& item) { return expr_contains_regex(item.expr); });
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          return std::any_of(node.nfa->symbols.begin(), node.nfa->symbols.end(), expr_contains_regex);
        } else {
          // References end here as well: they are not followed, so a regex behind a named rule
          // does not count.
          return false;
        }
      },
      expr.node);
}

// Works from the leaves up, rebuilding children in place before looking at the node itself. With
// the counter at 7, a sequence of a literal and two regexes keeps the literal and gets references
// to json_fa_regex_symbol_7 and json_fa_regex_symbol_8. Equal regexes are not merged; each
// occurrence gets its own terminal.
GrammarExpr hoist_regex_symbols(SchemaLowerer& lowerer, GrammarExpr expr) {
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          *node.inner = hoist_regex_symbols(lowerer, std::move(*node.inner));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          *node.inner = hoist_regex_symbols(lowerer, std::move(*node.inner));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          *node.left = hoist_regex_symbols(lowerer, std::move(*node.left));
          *node.right = hoist_regex_symbols(lowerer, std::move(*node.right));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Seq>) {
          for (auto& item : node.items) item = hoist_regex_symbols(lowerer, std::move(item));
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (auto& alt : node.alternatives) alt = hoist_regex_symbols(lowerer, std::move(alt));
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          // Items go before the separator, and since each hoist takes the next counter value,
          // swapping the two would change the generated names.
          for (auto& item : node.items) item.expr = hoist_regex_symbols(lowerer, std::move(item.expr));
          *node.separator = hoist_regex_symbols(lowerer, std::move(*node.separator));
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          // A nested automaton is altered through its pointer and has its own cached DFA checked
          // the same way.
          hoist_expr_nfa_symbols(lowerer, *node.nfa);
        }
      },
      expr.node);
  // The node itself is replaced out here because the visitor holds a reference into `expr`, which
  // moving the whole expression away would leave hollow.
  if (expr.kind() != grammar::GrammarExprKind::Regex) return expr;
  // The name is fresh, so it needs no entry in `used_names`, and under mode
  // 0 none in `terminal_modes` either: an absent name reads as mode 0.
  // Schemas hoist thousands of these.
  std::string name = fresh_name(lowerer, "json_fa_regex_symbol");
  if (lowerer.terminal_mode != TERMINAL_MODE_OTHER) record_terminal_mode(lowerer, name);
  // Copies the name, since the reference returned below takes the original by move.
  lowerer.rules.push_back(NamedRule{name, std::move(expr), true, false});
  return grammar::ref_expr(std::move(name));
}

}  // namespace quarvel::import::json_schema
