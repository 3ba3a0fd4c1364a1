#include "compiler/glr/analysis/analyzed_grammar.hpp"

#include <algorithm>

#include "compiler/possible_matches/terminal_display_name.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

using grammar::Rule;
using grammar::Symbol;

void check_start_symbol(const grammar::GrammarDef& grammar, std::uint32_t count) {
  // A rule-less grammar has the documented form <augmented-start> -> N0,
  // where N0 is the augmented start itself (the empty language).
  if (grammar.rules.empty() && grammar.start == 0) return;
  if (grammar.start >= count) {
    internal_stop("grammar start symbol " + std::to_string(grammar.start) +
                  " is not below the nonterminal count " + std::to_string(count) + " of its rules");
  }
}

absl::btree_set<std::uint32_t> nullable_nonterminals(const std::vector<Rule>& rules) {
  absl::btree_set<std::uint32_t> nullable;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& rule : rules) {
      if (nullable.contains(rule.lhs)) continue;
      bool all_nullable = true;
      for (const Symbol& s : rule.rhs) {
        if (!s.is_nonterminal() || !nullable.contains(s.id)) {
          all_nullable = false;
          break;
        }
      }
      if (all_nullable) {
        nullable.insert(rule.lhs);
        changed = true;
      }
    }
  }
  return nullable;
}

// Adds FIRST of rhs[from..] into `into`; returns whether the walk ran off the
// end (the suffix derives the empty string). `changed` notes new bits.
bool add_suffix_first(const std::vector<Symbol>& rhs, std::size_t from, const AnalyzedGrammar& g, BitSet& into,
                      bool& changed) {
  for (std::size_t i = from; i < rhs.size(); ++i) {
    const Symbol& s = rhs[i];
    if (s.is_terminal()) {
      changed |= into.insert_new(terminal_bit(s.id, g.num_terminals));
      return false;
    }
    changed |= into.union_with(g.first_sets[s.id]);
    if (!g.nullable.contains(s.id)) return false;
  }
  return true;
}

void compute_first_sets(AnalyzedGrammar& g) {
  bool changed = true;
  while (changed) {
    changed = false;
    // A left-recursive rule unites a set into itself: no new bits, no aliasing harm.
    for (const Rule& rule : g.rules) add_suffix_first(rule.rhs, 0, g, g.first_sets[rule.lhs], changed);
  }
}

void compute_follow_sets(AnalyzedGrammar& g) {
  g.follow_sets[g.augmented_start()].set_bit(g.num_terminals);
  bool changed = true;
  BitSet suffix = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  while (changed) {
    changed = false;
    for (const Rule& rule : g.rules) {
      for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
        const Symbol& b = rule.rhs[i];
        if (!b.is_nonterminal()) continue;
        std::fill(suffix.words.begin(), suffix.words.end(), 0);
        bool ignored = false;
        if (add_suffix_first(rule.rhs, i + 1, g, suffix, ignored)) suffix.union_with(g.follow_sets[rule.lhs]);
        changed |= g.follow_sets[b.id].union_with(suffix);
      }
    }
  }
}

}  // namespace

AnalyzedGrammar analyze_grammar(const grammar::GrammarDef& grammar) {
  const std::uint32_t count = grammar::nonterminal_count(grammar.rules);
  check_start_symbol(grammar, count);
  if (grammar.terminals.size() >= 0xFFFFFFFFu) internal_stop("too many terminals for 32-bit terminal ids");

  AnalyzedGrammar g;
  g.num_nonterminals = count + 1;
  g.num_terminals = static_cast<std::uint32_t>(grammar.terminals.size());
  g.requires_global_terminal_observation = grammar.requires_global_terminal_observation;

  g.rules.reserve(grammar.rules.size() + 1);
  g.rules.push_back(Rule{count, {Symbol::nonterminal(grammar.start)}});
  g.rules.insert(g.rules.end(), grammar.rules.begin(), grammar.rules.end());

  g.nullable = nullable_nonterminals(g.rules);
  const BitSet empty = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  g.first_sets.assign(g.num_nonterminals, empty);
  g.follow_sets.assign(g.num_nonterminals, empty);
  compute_first_sets(g);
  compute_follow_sets(g);

  g.rules_by_lhs.resize(g.num_nonterminals);
  for (std::size_t i = 0; i < g.rules.size(); ++i) g.rules_by_lhs[g.rules[i].lhs].push_back(static_cast<std::uint32_t>(i));

  g.nonterminal_names.reserve(g.num_nonterminals);
  for (std::uint32_t n = 0; n < g.num_nonterminals; ++n) {
    if (n == g.augmented_start()) {
      g.nonterminal_names.emplace_back(AUGMENTED_START_NAME);
    } else if (auto it = grammar.nonterminal_names.find(n); it != grammar.nonterminal_names.end()) {
      g.nonterminal_names.push_back(it->second);
    } else {
      g.nonterminal_names.push_back("N" + std::to_string(n));
    }
  }
  g.terminal_names = possible_matches::terminal_display_names(grammar, 0, g.num_terminals);
  return g;
}

}  // namespace quarvel::compiler::glr
