#include "compiler/grammar/single_use_inlining.hpp"

#include <algorithm>
#include <cctype>
#include <deque>

#include <absl/container/btree_map.h>

#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

// On unless the trimmed, lower-cased value is empty, 0, no, off or false.
bool protected_inlining_allowed() {
  const auto value = platform::read_setting_fresh("QUARVEL_INLINE_PROTECTED_NONTERMINALS");
  if (!value) return true;
  std::string text = *value;
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && blank(text[lead])) ++lead;
  text.erase(0, lead);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
}

bool contains_nonterminal(const SymbolList& rhs, std::uint32_t id) {
  return std::find(rhs.begin(), rhs.end(), Symbol::nonterminal(id)) != rhs.end();
}

bool makes_left_corner_cycle(const NonterminalUseCensus& census, std::uint32_t a, const SymbolList& rhs) {
  return !rhs.empty() && rhs.front().is_nonterminal() && census.left_corner_pairs.contains({a, rhs.front().id});
}

using Candidates = absl::btree_map<std::uint32_t, std::pair<std::size_t, SymbolList>>;

Candidates select_pre_bound_candidates(const RuleList& rules, const NonterminalUseCensus& census,
                                       const ProtectedSet& protected_set, bool protected_allowed) {
  Candidates candidates;
  for (std::uint32_t a = 0; a < census.defining_rule.size(); ++a) {
    if (census.several_definitions[a] || !census.defining_rule[a]) continue;
    const std::size_t r = *census.defining_rule[a];
    const SymbolList& rhs = rules[r].rhs;
    if (rhs.empty() || contains_nonterminal(rhs, a) || census.use_count[a] < 1) continue;
    if (!protected_allowed && protected_set.contains(a)) continue;
    if (rhs.size() != 1 && census.use_count[a] != 1) continue;
    if (makes_left_corner_cycle(census, a, rhs)) continue;
    candidates[a] = {r, rhs};
  }
  return candidates;
}

// Drops every candidate from which some candidate whose right-hand side
// mentions it can be reached: those lie on cycles and cannot be expanded.
void drop_cyclic_candidates(Candidates& candidates) {
  absl::btree_set<std::uint32_t> cyclic;
  for (const auto& [c, entry] : candidates) {
    absl::btree_set<std::uint32_t> visited;
    std::vector<std::uint32_t> stack{c};
    bool on_cycle = false;
    while (!stack.empty() && !on_cycle) {
      std::uint32_t d = stack.back();
      stack.pop_back();
      if (!visited.insert(d).second) continue;
      for (const Symbol& symbol : candidates.at(d).second) {
        if (!symbol.is_nonterminal()) continue;
        if (symbol.id == c) {
          on_cycle = true;
          break;
        }
        if (candidates.contains(symbol.id)) stack.push_back(symbol.id);
      }
    }
    if (on_cycle) cyclic.insert(c);
  }
  for (std::uint32_t c : cyclic) candidates.erase(c);
}

// Expands candidates after their candidate dependencies (the graph is
// acyclic once cyclic candidates are gone).
void expand_candidates(Candidates& candidates) {
  absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>> dependencies;
  absl::btree_map<std::uint32_t, std::vector<std::uint32_t>> dependents;
  for (const auto& [c, entry] : candidates) {
    auto& deps = dependencies[c];
    for (const Symbol& symbol : entry.second) {
      if (symbol.is_nonterminal() && symbol.id != c && candidates.contains(symbol.id)) deps.insert(symbol.id);
    }
    for (std::uint32_t d : deps) dependents[d].push_back(c);
  }
  absl::btree_map<std::uint32_t, std::size_t> pending;
  std::deque<std::uint32_t> ready;
  for (const auto& [c, deps] : dependencies) {
    pending[c] = deps.size();
    if (deps.empty()) ready.push_back(c);
  }
  absl::btree_map<std::uint32_t, SymbolList> expanded;
  while (!ready.empty()) {
    std::uint32_t c = ready.front();
    ready.pop_front();
    SymbolList out;
    for (const Symbol& symbol : candidates.at(c).second) {
      if (symbol.is_nonterminal() && symbol.id != c && candidates.contains(symbol.id)) {
        auto it = expanded.find(symbol.id);
        if (it == expanded.end()) internal_stop("dependency must be expanded before its dependent");
        out.insert(out.end(), it->second.begin(), it->second.end());
      } else {
        out.push_back(symbol);
      }
    }
    expanded[c] = std::move(out);
    for (std::uint32_t dependent : dependents[c]) {
      if (--pending[dependent] == 0) ready.push_back(dependent);
    }
  }
  if (expanded.size() != candidates.size()) internal_stop("all candidates must have expanded RHS");
  for (auto& [c, entry] : candidates) entry.second = std::move(expanded.at(c));
}

void rewrite_with_candidates(RuleList& rules, const Candidates& candidates) {
  absl::flat_hash_set<std::size_t> defining;
  for (const auto& [c, entry] : candidates) defining.insert(entry.first);
  RuleList rebuilt;
  rebuilt.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (defining.contains(i)) continue;
    Rule rule{rules[i].lhs, {}};
    for (const Symbol& symbol : rules[i].rhs) {
      auto it = symbol.is_nonterminal() ? candidates.find(symbol.id) : candidates.end();
      if (it == candidates.end()) {
        rule.rhs.push_back(symbol);
      } else {
        rule.rhs.insert(rule.rhs.end(), it->second.second.begin(), it->second.second.end());
      }
    }
    rebuilt.push_back(std::move(rule));
  }
  rules = std::move(rebuilt);
}

}  // namespace

NonterminalUseCensus count_nonterminal_uses(const RuleList& rules) {
  const std::uint32_t n = nonterminal_count_at_least_one(rules);
  NonterminalUseCensus census;
  census.defining_rule.assign(n, std::nullopt);
  census.several_definitions.assign(n, false);
  census.use_count.assign(n, 0);
  census.single_user.assign(n, std::nullopt);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (census.defining_rule[rule.lhs]) census.several_definitions[rule.lhs] = true;
    census.defining_rule[rule.lhs] = i;
    for (const Symbol& symbol : rule.rhs) {
      if (!symbol.is_nonterminal()) continue;
      census.single_user[symbol.id] = census.use_count[symbol.id] == 0 ? std::optional<std::size_t>(i) : std::nullopt;
      ++census.use_count[symbol.id];
    }
    if (!rule.rhs.empty() && rule.rhs.front().is_nonterminal()) {
      census.left_corner_pairs.insert({rule.rhs.front().id, rule.lhs});
    }
  }
  return census;
}

ProtectedSet collect_protected_nonterminals(const GrammarDef& grammar) {
  ProtectedSet set;
  for (const auto& [id, name] : grammar.nonterminal_names) set.insert(id);
  set.insert(grammar.start);
  return set;
}

void inline_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set) {
  const bool protected_allowed = protected_inlining_allowed();
  // Every round removes at least one rule, so the rule count bounds the rounds.
  for (;;) {
    const NonterminalUseCensus census = count_nonterminal_uses(grammar.rules);
    Candidates candidates = select_pre_bound_candidates(grammar.rules, census, protected_set, protected_allowed);
    if (candidates.empty()) return;
    drop_cyclic_candidates(candidates);
    if (candidates.empty()) return;
    expand_candidates(candidates);
    rewrite_with_candidates(grammar.rules, candidates);
  }
}

void inline_post_bound_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set,
                                               std::uint64_t max_reduction_length) {
  const bool protected_allowed = protected_inlining_allowed();
  RuleList& rules = grammar.rules;
  for (;;) {
    const NonterminalUseCensus census = count_nonterminal_uses(rules);
    std::optional<std::pair<std::size_t, std::size_t>> chosen;  // (defining rule, user rule)
    SymbolList new_rhs;
    for (std::uint32_t a = 0; a < census.defining_rule.size() && !chosen; ++a) {
      if (census.several_definitions[a] || !census.defining_rule[a] || census.use_count[a] != 1) continue;
      if (!protected_allowed && protected_set.contains(a)) continue;
      const std::size_t r = *census.defining_rule[a];
      const SymbolList& rhs = rules[r].rhs;
      if (rhs.empty() || contains_nonterminal(rhs, a) || makes_left_corner_cycle(census, a, rhs)) continue;
      if (!census.single_user[a]) internal_stop("one use must have a recorded user rule");
      const std::size_t u = *census.single_user[a];
      SymbolList candidate;
      for (const Symbol& symbol : rules[u].rhs) {
        if (symbol == Symbol::nonterminal(a)) {
          candidate.insert(candidate.end(), rhs.begin(), rhs.end());
        } else {
          candidate.push_back(symbol);
        }
      }
      if (candidate.size() > max_reduction_length) continue;
      chosen = {{r, u}};
      new_rhs = std::move(candidate);
    }
    if (!chosen) return;
    const auto [r, u] = *chosen;
    rules[u].rhs = std::move(new_rhs);
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(r));
  }
}

}  // namespace quarvel::compiler::grammar_transforms
