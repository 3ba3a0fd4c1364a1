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
// end (the suffix derives the empty string).
bool add_suffix_first(const std::vector<Symbol>& rhs, std::size_t from, const AnalyzedGrammar& g,
                      const std::vector<char>& nullable, BitSet& into) {
  for (std::size_t i = from; i < rhs.size(); ++i) {
    const Symbol& s = rhs[i];
    if (s.is_terminal()) {
      into.insert_new(terminal_bit(s.id, g.num_terminals));
      return false;
    }
    into.union_with(g.first_sets[s.id]);
    if (!nullable[s.id]) return false;
  }
  return true;
}

// Each set becomes the least one holding its own bits and every set that
// flows into it (`flows` holds (from, into) pairs): the fixpoint that rounds
// over every rule reach, found by a worklist that revisits only the sets
// that grew, so the result is the same whatever the order.
void close_over_flows(std::vector<BitSet>& sets, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& flows) {
  const std::size_t n = sets.size();
  std::vector<std::uint32_t> begin(n + 1, 0);
  for (const auto& flow : flows) ++begin[flow.first + 1];
  for (std::size_t i = 0; i < n; ++i) begin[i + 1] += begin[i];
  std::vector<std::uint32_t> into(flows.size());
  {
    std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
    for (const auto& [from, to] : flows) into[fill[from]++] = to;
  }
  std::vector<std::uint32_t> work(n);
  std::vector<char> queued(n, 1);
  for (std::size_t i = 0; i < n; ++i) work[i] = static_cast<std::uint32_t>(n - 1 - i);
  while (!work.empty()) {
    const std::uint32_t from = work.back();
    work.pop_back();
    queued[from] = 0;
    for (std::uint32_t e = begin[from]; e < begin[from + 1]; ++e) {
      const std::uint32_t to = into[e];
      if (to == from || !sets[to].union_with(sets[from]) || queued[to]) continue;
      queued[to] = 1;
      work.push_back(to);
    }
  }
}

std::vector<char> nullable_marks(const AnalyzedGrammar& g) {
  std::vector<char> marks(g.num_nonterminals, 0);
  for (std::uint32_t n : g.nullable)
    if (n < marks.size()) marks[n] = 1;
  return marks;
}

// FIRST(lhs) holds the first terminal of each rule and FIRST of each
// nonterminal the rule can begin with.
void compute_first_sets(AnalyzedGrammar& g, const std::vector<char>& nullable) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> flows;
  for (const Rule& rule : g.rules) {
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        g.first_sets[rule.lhs].insert_new(terminal_bit(s.id, g.num_terminals));
        break;
      }
      flows.emplace_back(s.id, rule.lhs);
      if (!nullable[s.id]) break;
    }
  }
  close_over_flows(g.first_sets, flows);
}

// FOLLOW(b) holds FIRST of what follows each occurrence of b, and FOLLOW of
// the rule's left-hand side where that rest derives the empty string.
void compute_follow_sets(AnalyzedGrammar& g, const std::vector<char>& nullable) {
  g.follow_sets[g.augmented_start()].set_bit(g.num_terminals);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> flows;
  for (const Rule& rule : g.rules) {
    for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
      const Symbol& b = rule.rhs[i];
      if (!b.is_nonterminal()) continue;
      if (add_suffix_first(rule.rhs, i + 1, g, nullable, g.follow_sets[b.id])) flows.emplace_back(rule.lhs, b.id);
    }
  }
  close_over_flows(g.follow_sets, flows);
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
  const std::vector<char> nullable = nullable_marks(g);
  compute_first_sets(g, nullable);
  compute_follow_sets(g, nullable);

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
