/*
 * Turns a grammar into text by appending to one output string that the printing helpers share. The
 * header comes first. For its lexer groups, the literals of the non-terminal rules are collected,
 * one group is chosen for the shorthand, and the members of each group are gathered and written as
 * one line. The rules follow, each as a `t`, `nt` or `fa` declaration, and nothing is kept between
 * calls.
 */
#include "grammar/qvel_printer.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "grammar/expr_nfa.hpp"
#include "grammar/format_expr.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {

namespace {

std::string quoted_literal(const std::string& bytes) { return "\"" + escape_qvel_literal(bytes) + "\""; }

// Terminal bodies are skipped, so only literals used directly in the other rules count as
// anonymous.
LiteralSet anonymous_literals(const NamedGrammar& grammar) {
  LiteralSet literals;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) collect_expr_literals(rule.body, literals);
  }
  return literals;
}

// The group that `@literals` stands for: only when every anonymous literal
// has a group; then the best by name containing "literal", count, name.
std::optional<std::string> choose_literals_group(const NamedGrammar& grammar, const LiteralSet& anonymous) {
  if (anonymous.empty()) return std::nullopt;
  std::map<std::string, std::size_t> counts;
  for (const auto& literal : anonymous) {
    auto entry = grammar.literal_groups.find(literal);
    // One literal without a group rules the shorthand out, because `@literals` stands for all of
    // them at once.
    if (entry == grammar.literal_groups.end()) return std::nullopt;
    ++counts[entry->second];
  }
  const std::string* best = nullptr;
  std::size_t best_count = 0;
  bool best_named = false;
  for (const auto& [group, count] : counts) {  // ascending names: ties keep the first
    bool named = group.find("literal") != std::string::npos;
    // A name containing "literal" beats any count, and the count decides only between equals. With
    // ops = 5 and my_literals = 1, my_literals wins; with a = 2 and b = 2, a stays.
    if (!best || named > best_named || (named == best_named && count > best_count)) {
      best = &group;
      best_count = count;
      best_named = named;
    }
  }
  if (!best) internal_stop("all anonymous literals checked above");
  return *best;
}

void print_lexer_groups(std::string& out, const NamedGrammar& grammar) {
  LiteralSet anonymous = anonymous_literals(grammar);
  std::optional<std::string> literals_group = choose_literals_group(grammar, anonymous);
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [terminal, group] : grammar.terminal_groups) members[group].push_back(terminal);
  for (const auto& [literal, group] : grammar.literal_groups) {
    // Only literals that `@literals` covers are dropped. One that has this group but occurs in no
    // non-terminal rule is still listed by itself.
    if (literals_group && group == *literals_group && anonymous.count(literal)) continue;
    members[group].push_back(quoted_literal(literal));
  }
  if (literals_group) members[*literals_group].push_back("@literals");
  if (grammar.catch_all_group) members[*grammar.catch_all_group].push_back("*");
  for (auto& [group, list] : members) {
    // Sorting the finished spellings makes the line independent of the order of the group tables.
    // By byte value, quoted literals come before `*`, then `@literals`, then terminal names.
    std::sort(list.begin(), list.end());
    out += "lexer group " + group + " ::= ";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += list[i];
    }
    out += ";\n";
  }
}

template <typename Numbers>
std::string join_numbers(const Numbers& numbers) {
  std::string out;
  bool first = true;
  for (auto n : numbers) {
    if (!first) out += ", ";
    out += std::to_string(n);
    first = false;
  }
  return out;
}

void print_fa_block(std::string& out, const std::string& name, const ExprNFA& record) {
  const auto& nfa = record.nfa;
  out += "fa " + name + " ::= {\n";
  out += "  start " + join_numbers(nfa.starts) + ";\n";
  std::vector<std::size_t> accepting;
  // State numbers in the text are the indices into `nfa.states`, so the order of that vector must
  // not change between this pass and the transition pass.
  for (std::size_t s = 0; s < nfa.states.size(); ++s) {
    if (nfa.states[s].is_final) accepting.push_back(s);
  }
  out += "  accept " + join_numbers(accepting) + ";\n\n";
  for (std::size_t s = 0; s < nfa.states.size(); ++s) {
    const auto& state = nfa.states[s];
    for (auto target : state.epsilon) out += "  " + std::to_string(s) + " --> " + std::to_string(target) + ";\n";
    for (const auto& [label, targets] : state.transitions) {
      std::string symbol = label < record.symbols.size()
                               ? format_grammar_expr(record.symbols[label])
                               : "/*invalid-symbol-" + std::to_string(static_cast<std::int32_t>(label)) + "*/ eps";
      // Each target gets its own line: a label leading from state 0 to 1 and 2 prints two lines
      // with the same symbol.
      for (auto target : targets) {
        out += "  " + std::to_string(s) + " -- " + symbol + " --> " + std::to_string(target) + ";\n";
      }
    }
  }
  out += "};\n";
}

void print_rule(std::string& out, const NamedRule& rule) {
  // The terminal test comes first, so only a non-terminal rule with an `ExprNFA` body becomes an
  // `fa` block. That branch returns early because the block writes its own ending.
  if (rule.terminal) {
    out += rule.internal ? "internal t " : "t ";
  } else if (const auto* nfa = rule.body.as<GrammarExpr::ExprNFA>()) {
    print_fa_block(out, rule.name, *nfa->nfa);
    return;
  } else {
    out += "nt ";
  }
  out += rule.name + " ::= " + format_grammar_expr(rule.body) + ";\n";
}

}  // namespace

std::string print_named_grammar_qvel(const NamedGrammar& grammar) {
  std::string out = "start " + grammar.start + ";\n";
  if (grammar.ignore) out += "ignore " + *grammar.ignore + ";\n";
  print_lexer_groups(out, grammar);
  out += "\n";
  for (const auto& rule : grammar.rules) print_rule(out, rule);
  return out;
}

}  // namespace quarvel::grammar
