#include "import/json_schema/mod.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

#include "grammar/exact_subtraction.hpp"
#include "grammar/internal/utf8_text.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using automata::lexer::Expr;
using grammar::NamedGrammar;
using grammar::NamedRule;

template <typename V>
using ExprMap = platform::FlatHashMap<Expr, V, automata::lexer::LexerExprHash, automata::lexer::LexerExprEq>;

bool is_emitting(const NamedRule& rule) { return rule.terminal && !rule.internal; }

const Expr& resolved_expr_of(const ResolvedTerminalExprs& resolved, const std::string& name) {
  auto it = resolved.find(name);
  if (it == resolved.end()) internal_stop("resolved emitting JSON terminal expression");
  return it->second;
}

// Classes and families merged over terminals with equal expressions.
struct ExprGroupMerge {
  ExprMap<std::uint8_t> classes;
  ExprMap<std::string> families;

  void merge(const Expr& expr, std::uint8_t lexer_class, const std::optional<std::string>& family) {
    auto [entry, inserted] = classes.emplace(expr, lexer_class);
    if (!inserted) entry->second = std::max(entry->second, lexer_class);
    if (family) {
      auto [fam, added] = families.emplace(expr, *family);
      if (!added && *family < fam->second) fam->second = *family;
    }
  }
  std::uint8_t class_of(const Expr& expr) const {
    auto it = classes.find(expr);
    if (it == classes.end()) internal_stop("no entry found for key");
    return it->second;
  }
  const std::string* family_of(const Expr& expr) const {
    auto it = families.find(expr);
    return it == families.end() ? nullptr : &it->second;
  }
};

std::uint8_t class_from_old_group(const std::string* group) {
  if (!group) return 0;
  if (*group == "json_literals") return 1;
  if (*group == "json_patterns" || (group->size() >= 13 && group->starts_with("json_pattern_"))) return 2;
  return 0;
}

bool pattern_singletons_on() {
  const char* name = "QUARVEL_JSON_PATTERN_SINGLETONS";
  std::optional<std::string> value = platform::read_setting_fresh(name);
  if (!value || !grammar::is_valid_utf8(*value)) return true;
  return platform::parse_strict_bool(name, value, true);
}

}  // namespace

ResolvedTerminalExprs resolve_emitting_terminal_exprs(const NamedGrammar& grammar) {
  grammar::TerminalBodies bodies;
  bodies.reserve(grammar.rules.size());
  for (const auto& rule : grammar.rules) {
    if (rule.terminal) bodies.insert_or_assign(rule.name, &rule.body);
  }
  grammar::TerminalRuleConverter converter(bodies);
  ResolvedTerminalExprs resolved;
  resolved.reserve(bodies.size());
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule) || rule.body.kind() == grammar::GrammarExprKind::SpecialToken) continue;
    resolved.insert_or_assign(rule.name, converter.convert(rule.body));
  }
  return resolved;
}

void assign_first_json_lexer_groups(NamedGrammar& grammar, const ResolvedTerminalExprs& resolved,
                                    const std::map<std::string, TerminalGroupInput>& inputs) {
  static const TerminalGroupInput other;
  auto input_of = [&](const std::string& name) -> const TerminalGroupInput& {
    auto it = inputs.find(name);
    return it == inputs.end() ? other : it->second;
  };
  ExprGroupMerge merge;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const auto& input = input_of(rule.name);
    merge.merge(resolved_expr_of(resolved, rule.name), input.lexer_class, input.family);
  }
  std::map<std::string, std::string> groups;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const Expr& expr = resolved_expr_of(resolved, rule.name);
    switch (merge.class_of(expr)) {
      case 0: groups[rule.name] = "json_other"; break;
      case 1: groups[rule.name] = "json_literals"; break;
      default: {
        const std::string* family = merge.family_of(expr);
        groups[rule.name] = family ? *family : "json_patterns";
      }
    }
  }
  grammar.terminal_groups = std::move(groups);
}

void assign_literals_to_group(NamedGrammar& grammar, const std::string& group, grammar::LiteralSet literals) {
  for (const auto& literal : literals) grammar.literal_groups.insert_or_assign(literal, group);
}

void assign_json_literal_groups(NamedGrammar& grammar) {
  grammar::LiteralSet literals;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) grammar::collect_expr_literals(rule.body, literals);
  }
  assign_literals_to_group(grammar, "json_literals", std::move(literals));
}

void assign_json_lexer_families(NamedGrammar& grammar) {
  const bool singletons = pattern_singletons_on();
  std::map<std::string, std::string> old_groups = std::move(grammar.terminal_groups);
  grammar.terminal_groups.clear();
  ResolvedTerminalExprs resolved = resolve_emitting_terminal_exprs(grammar);

  ExprGroupMerge merge;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    auto old = old_groups.find(rule.name);
    const std::string* group = old == old_groups.end() ? nullptr : &old->second;
    std::optional<std::string> family;
    if (group && group->size() >= 20 && group->starts_with("json_pattern_family_")) family = *group;
    merge.merge(resolved_expr_of(resolved, rule.name), class_from_old_group(group), family);
  }

  grammar.catch_all_group.reset();
  ExprMap<std::string> singleton_groups;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const Expr& expr = resolved_expr_of(resolved, rule.name);
    std::string group;
    switch (merge.class_of(expr)) {
      case 0: group = "json_other"; break;
      case 1: group = "json_literals"; break;
      default:
        if (!singletons) {
          group = "json_patterns";
        } else if (const std::string* family = merge.family_of(expr)) {
          group = *family;
        } else {
          group = singleton_groups.try_emplace(expr, "json_pattern_" + rule.name).first->second;
        }
    }
    grammar.terminal_groups.insert_or_assign(rule.name, std::move(group));
  }
  assign_json_literal_groups(grammar);
}

void lower_exact_subtractions(NamedGrammar& grammar) {
  if (grammar::exact_subtraction_switch_on(
          platform::read_setting_fresh("QUARVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS"))) {
    grammar::lower_exact_subtraction_rules(grammar);
  }
  assign_json_lexer_families(grammar);
}

}  // namespace quarvel::import::json_schema
