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

bool is_emitting(const NamedRule& rule) { return rule.terminal && !rule.internal; }

const Expr& resolved_expr_of(const ResolvedTerminalExprs& resolved, const std::string& name) {
  auto it = resolved.find(name);
  if (it == resolved.end()) internal_stop("resolved emitting JSON terminal expression");
  return it->second;
}

// Classes and families merged over the terminals of one expression number.
// A family name is never empty, so an empty one stands for none.
struct ExprGroupMerge {
  std::vector<std::uint8_t> classes;
  std::vector<std::string> families;

  explicit ExprGroupMerge(std::uint32_t count) : classes(count, 0), families(count) {}

  void merge(std::uint32_t number, std::uint8_t lexer_class, const std::string* family) {
    classes[number] = std::max(classes[number], lexer_class);
    if (family && (families[number].empty() || *family < families[number])) families[number] = *family;
  }
  const std::string* family_of(std::uint32_t number) const {
    return families[number].empty() ? nullptr : &families[number];
  }
};

std::uint8_t class_from_old_group(const std::string* group) {
  if (!group) return 0;
  if (*group == "json_literals") return 1;
  if (*group == "json_patterns" || (group->size() >= 13 && group->starts_with("json_pattern_"))) return 2;
  return 0;
}

// What an import numbered, with a copy of the terminal rules it read: the
// resolution is a function of exactly those rules in their order (a later
// rule of a repeated name wins), so equal rules give equal numbers.
struct HandedOnNumbers {
  std::vector<NamedRule> terminal_rules;
  TerminalExprNumbers numbers;
};

// One slot per thread: an import and the transform after it run on one
// thread, one compile at a time. The next reassignment takes it whatever it
// finds, and in a compile that is the transform right after the import, so
// a compile that gets that far leaves nothing behind.
thread_local std::optional<HandedOnNumbers> t_handed_on;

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

TerminalExprNumbers take_or_number_terminal_exprs(const NamedGrammar& grammar) {
  std::optional<HandedOnNumbers> handed_on = std::exchange(t_handed_on, std::nullopt);
  if (handed_on && same_terminal_rules(grammar, handed_on->terminal_rules)) return std::move(handed_on->numbers);
  return number_terminal_exprs(grammar, resolve_emitting_terminal_exprs(grammar));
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

TerminalExprNumbers number_terminal_exprs(const NamedGrammar& grammar, const ResolvedTerminalExprs& resolved) {
  // Keys borrow the expressions of `resolved`, each hashed once.
  platform::FlatHashMap<PrehashedExpr, std::uint32_t, automata::lexer::LexerExprHash, automata::lexer::LexerExprEq> first_seen;
  TerminalExprNumbers numbers;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const PrehashedExpr key(resolved_expr_of(resolved, rule.name));
    auto [entry, inserted] = first_seen.try_emplace(key, numbers.count);
    if (inserted) ++numbers.count;
    numbers.of_terminal.push_back(entry->second);
  }
  return numbers;
}

void hand_on_terminal_expr_numbers(const NamedGrammar& grammar, TerminalExprNumbers numbers) {
  t_handed_on.reset();
  t_handed_on.emplace(HandedOnNumbers{terminal_rules_of(grammar), std::move(numbers)});
}

void assign_first_json_lexer_groups(NamedGrammar& grammar, const TerminalExprNumbers& numbers,
                                    const TerminalGroupInputs& inputs) {
  static const std::string json_other = "json_other";
  static const std::string json_literals = "json_literals";
  static const std::string json_patterns = "json_patterns";
  ExprGroupMerge merge(numbers.count);
  std::size_t index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    auto lexer_class = inputs.lexer_classes.find(rule.name);
    auto family = inputs.families.find(rule.name);
    merge.merge(numbers.of_terminal[index++], lexer_class == inputs.lexer_classes.end() ? 0 : lexer_class->second,
                family == inputs.families.end() ? nullptr : &family->second);
  }
  // (name, group) in rule order, sorted by name before the map is built: one
  // search of the tree per terminal would compare names that share long
  // prefixes ("json_fa_regex_symbol_") at every level, where building from
  // sorted entries appends at the end.
  std::vector<std::pair<const std::string*, const std::string*>> entries;
  index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const std::uint32_t number = numbers.of_terminal[index++];
    const std::string* group = &json_patterns;
    switch (merge.classes[number]) {
      case 0: group = &json_other; break;
      case 1: group = &json_literals; break;
      default:
        if (const std::string* family = merge.family_of(number)) group = family;
    }
    entries.emplace_back(&rule.name, group);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::map<std::string, std::string> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A name given twice keeps the group of its last rule.
    if (i + 1 < entries.size() && *entries[i + 1].first == *entries[i].first) continue;
    groups.emplace_hint(groups.end(), *entries[i].first, *entries[i].second);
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
  const TerminalExprNumbers numbers = take_or_number_terminal_exprs(grammar);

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

  ExprGroupMerge merge(numbers.count);
  std::size_t index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    auto old = old_groups.find(std::string_view(rule.name));
    const std::string* group = old == old_groups.end() ? nullptr : &old->second.node->second;
    const bool in_family = group && group->size() >= 20 && group->starts_with("json_pattern_family_");
    merge.merge(numbers.of_terminal[index++], class_from_old_group(group), in_family ? group : nullptr);
  }

  grammar.catch_all_group.reset();
  // Per expression number, the singleton group its first pattern terminal
  // named (empty until then).
  std::vector<std::string> singleton_groups(numbers.count);
  index = 0;
  for (const auto& rule : grammar.rules) {
    if (!is_emitting(rule)) continue;
    const std::uint32_t number = numbers.of_terminal[index++];
    std::string group;
    switch (merge.classes[number]) {
      case 0: group = "json_other"; break;
      case 1: group = "json_literals"; break;
      default:
        if (!singletons) {
          group = "json_patterns";
        } else if (const std::string* family = merge.family_of(number)) {
          group = *family;
        } else if (!singleton_groups[number].empty()) {
          group = singleton_groups[number];
        } else {
          group = singleton_groups[number] = "json_pattern_" + rule.name;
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
