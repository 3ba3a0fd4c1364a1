#include "import/json_schema/mod.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "grammar/exact_subtraction.hpp"
#include "grammar/internal/utf8_text.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using automata::lexer::Expr;
using automata::lexer::PrehashedExpr;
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

// Classes and families merged over terminals with equal expressions. Keys come
// prehashed: a terminal's expression is looked up several times, and a hash
// walks the whole tree.
struct ExprGroupMerge {
  ExprMap<std::uint8_t> classes;
  ExprMap<std::string> families;

  void merge(const PrehashedExpr& key, std::uint8_t lexer_class, const std::string* family) {
    auto entry = classes.find(key);
    if (entry == classes.end()) {
      classes.emplace(key.expr, lexer_class);
    } else {
      entry->second = std::max(entry->second, lexer_class);
    }
    if (family) {
      auto fam = families.find(key);
      if (fam == families.end()) {
        families.emplace(key.expr, *family);
      } else if (*family < fam->second) {
        fam->second = *family;
      }
    }
  }
  std::uint8_t class_of(const PrehashedExpr& key) const {
    auto it = classes.find(key);
    if (it == classes.end()) internal_stop("no entry found for key");
    return it->second;
  }
  const std::string* family_of(const PrehashedExpr& key) const {
    auto it = families.find(key);
    return it == families.end() ? nullptr : &it->second;
  }
};

// The prehashed resolved expression of every emitting terminal, in rule order.
std::vector<PrehashedExpr> emitting_exprs(const NamedGrammar& grammar, const ResolvedTerminalExprs& resolved) {
  std::vector<PrehashedExpr> exprs;
  for (const auto& rule : grammar.rules) {
    if (is_emitting(rule)) exprs.emplace_back(resolved_expr_of(resolved, rule.name));
  }
  return exprs;
}

std::uint8_t class_from_old_group(const std::string* group) {
  if (!group) return 0;
  if (*group == "json_literals") return 1;
  if (*group == "json_patterns" || (group->size() >= 13 && group->starts_with("json_pattern_"))) return 2;
  return 0;
}

// What an import resolved, with a copy of the terminal rules it read: the
// resolution is a function of exactly those rules in their order (a later
// rule of a repeated name wins), so equal rules give equal expressions.
struct HandedOnExprs {
  std::vector<NamedRule> terminal_rules;
  ResolvedTerminalExprs resolved;
};

// One slot per thread: an import and the transform after it run on one
// thread, one compile at a time. The next reassignment takes it whatever it
// finds, and in a compile that is the transform right after the import, so
// a compile that gets that far leaves nothing behind.
thread_local std::optional<HandedOnExprs> t_handed_on;

std::vector<NamedRule> terminal_rules_of(const NamedGrammar& grammar) {
  std::vector<NamedRule> rules;
  for (const auto& rule : grammar.rules) {
    if (rule.terminal) rules.push_back(rule);
  }
  return rules;
}

bool same_terminal_rules(const NamedGrammar& grammar, const std::vector<NamedRule>& rules) {
  std::size_t index = 0;
  for (const auto& rule : grammar.rules) {
    if (!rule.terminal) continue;
    if (index == rules.size() || !(rule == rules[index])) return false;
    ++index;
  }
  return index == rules.size();
}

ResolvedTerminalExprs take_or_resolve_terminal_exprs(const NamedGrammar& grammar) {
  std::optional<HandedOnExprs> handed_on = std::exchange(t_handed_on, std::nullopt);
  if (handed_on && same_terminal_rules(grammar, handed_on->terminal_rules)) return std::move(handed_on->resolved);
  return resolve_emitting_terminal_exprs(grammar);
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

void hand_on_resolved_terminal_exprs(const NamedGrammar& grammar, ResolvedTerminalExprs resolved) {
  t_handed_on.reset();
  t_handed_on.emplace(HandedOnExprs{terminal_rules_of(grammar), std::move(resolved)});
}

void assign_first_json_lexer_groups(NamedGrammar& grammar, const ResolvedTerminalExprs& resolved,
                                    const std::map<std::string, TerminalGroupInput>& inputs) {
  static const TerminalGroupInput other;
  auto input_of = [&](const std::string& name) -> const TerminalGroupInput& {
    auto it = inputs.find(name);
    return it == inputs.end() ? other : it->second;
  };
  const std::vector<PrehashedExpr> exprs = emitting_exprs(grammar, resolved);
  ExprGroupMerge merge;
  std::size_t index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const auto& input = input_of(rule.name);
    merge.merge(exprs[index++], input.lexer_class, input.family ? &*input.family : nullptr);
  }
  std::map<std::string, std::string> groups;
  index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const PrehashedExpr& expr = exprs[index++];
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
  const ResolvedTerminalExprs resolved = take_or_resolve_terminal_exprs(grammar);
  const std::vector<PrehashedExpr> exprs = emitting_exprs(grammar, resolved);

  // The group map is rewritten in place, its nodes found by name through a
  // hash index: a map rebuilt from scratch would search the tree once for
  // every old group read and once more for every new group written.
  using GroupNode = std::map<std::string, std::string>::iterator;
  struct OldGroup {
    GroupNode node;
    bool kept = false;
  };
  auto& groups = grammar.terminal_groups;
  platform::FlatHashMap<std::string_view, OldGroup> old_groups;
  old_groups.reserve(groups.size());
  for (auto node = groups.begin(); node != groups.end(); ++node) old_groups.try_emplace(node->first, OldGroup{node});

  ExprGroupMerge merge;
  std::size_t index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    auto old = old_groups.find(std::string_view(rule.name));
    const std::string* group = old == old_groups.end() ? nullptr : &old->second.node->second;
    const bool in_family = group && group->size() >= 20 && group->starts_with("json_pattern_family_");
    merge.merge(exprs[index++], class_from_old_group(group), in_family ? group : nullptr);
  }

  grammar.catch_all_group.reset();
  ExprMap<std::string> singleton_groups;
  index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const PrehashedExpr& expr = exprs[index++];
    std::string group;
    switch (merge.class_of(expr)) {
      case 0: group = "json_other"; break;
      case 1: group = "json_literals"; break;
      default:
        if (!singletons) {
          group = "json_patterns";
        } else if (const std::string* family = merge.family_of(expr)) {
          group = *family;
        } else if (auto single = singleton_groups.find(expr); single != singleton_groups.end()) {
          group = single->second;
        } else {
          group = singleton_groups.emplace(expr.expr, "json_pattern_" + rule.name).first->second;
        }
    }
    auto old = old_groups.find(std::string_view(rule.name));
    if (old == old_groups.end()) {
      groups.insert_or_assign(rule.name, std::move(group));
    } else {
      old->second.node->second = std::move(group);
      old->second.kept = true;
    }
  }
  for (const auto& [name, old] : old_groups) {
    if (!old.kept) groups.erase(old.node);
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
