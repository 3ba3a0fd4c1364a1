#include "compiler/glr/table/lalr_table.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "platform/flat_hash.hpp"

#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

using grammar::Rule;
using grammar::Symbol;

struct Lr0State {
  std::vector<LR1ItemCore> closure;
  std::vector<LR1ItemCore> kernel;
};

struct Lr0Automaton {
  std::vector<Lr0State> states;
  std::vector<StateTransitions> transitions;
};

std::uint32_t rhs_length(const AnalyzedGrammar& g, std::uint32_t rule) {
  if (rule >= g.rules.size()) internal_stop("LALR item names a rule outside the rule list");
  return static_cast<std::uint32_t>(g.rules[rule].rhs.size());
}

Lr0Automaton build_lr0(const AnalyzedGrammar& g) {
  Lr0Automaton a;
  std::map<std::vector<LR1ItemCore>, std::uint32_t> kernels;
  const std::vector<LR1ItemCore> start{{0, 0, rhs_length(g, 0)}};
  a.states.push_back({core_closure(g, start), start});
  a.transitions.emplace_back();
  kernels.emplace(start, 0);
  std::deque<std::uint32_t> queue{0};
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // The advanced items grouped by the symbol they pass, in symbol order,
    // each group ascending without repeats: sorted pairs rather than a tree
    // of trees.
    std::vector<std::pair<Symbol, LR1ItemCore>> advanced;
    for (const LR1ItemCore& item : a.states[s].closure) {
      const Rule& rule = g.rules[item.rule];
      if (item.dot < rule.rhs.size()) advanced.push_back({rule.rhs[item.dot], {item.rule, item.dot + 1, item.stack_depth}});
    }
    std::sort(advanced.begin(), advanced.end());
    advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
    for (std::size_t first = 0, last = 0; first < advanced.size(); first = last) {
      const Symbol symbol = advanced[first].first;
      for (last = first; last < advanced.size() && advanced[last].first == symbol; ++last) {}
      const bool replace =
          std::none_of(advanced.begin() + first, advanced.begin() + last, [](const auto& c) { return c.second.dot == 1; });
      std::vector<LR1ItemCore> kernel;
      kernel.reserve(last - first);
      for (std::size_t i = first; i < last; ++i) {
        const LR1ItemCore& c = advanced[i].second;
        kernel.push_back(replace ? LR1ItemCore{c.rule, c.dot, c.stack_depth > 0 ? c.stack_depth - 1 : 0} : c);
      }
      std::sort(kernel.begin(), kernel.end());
      kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
      auto [it, inserted] = kernels.try_emplace(kernel, static_cast<std::uint32_t>(a.states.size()));
      if (inserted) {
        a.states.push_back({core_closure(g, kernel), kernel});
        a.transitions.emplace_back();
        queue.push_back(it->second);
      }
      a.transitions[s][symbol] = StateTarget{it->second, replace};
    }
  }
  return a;
}

// One node per (state, closure item); lookaheads flow along the edges. A
// state's closure ascends without repeats, so an item's node is found by
// binary search in it.
struct ItemGraph {
  const Lr0Automaton* automaton = nullptr;
  std::vector<std::size_t> offsets;
  std::vector<BitSet> lookaheads;
  std::vector<std::vector<std::size_t>> edges;
  std::vector<bool> queued;
  std::deque<std::size_t> queue;

  std::optional<std::size_t> node(std::uint32_t state, const LR1ItemCore& item) const {
    if (state >= offsets.size()) internal_stop("LALR state index out of range");
    const std::vector<LR1ItemCore>& closure = automaton->states[state].closure;
    auto it = std::lower_bound(closure.begin(), closure.end(), item);
    if (it == closure.end() || *it != item) return std::nullopt;
    return offsets[state] + static_cast<std::size_t>(it - closure.begin());
  }
  void add_bits(std::size_t m, const BitSet& bits) {
    if (lookaheads[m].union_with(bits) && !queued[m]) {
      queued[m] = true;
      queue.push_back(m);
    }
  }
};

ItemGraph index_items(const Lr0Automaton& a, std::uint32_t num_terminals) {
  ItemGraph graph;
  graph.automaton = &a;
  std::size_t total = 0;
  for (const Lr0State& state : a.states) {
    graph.offsets.push_back(total);
    total += state.closure.size();
  }
  graph.lookaheads.assign(total, bitset_new_zeroed(std::uint64_t{num_terminals} + 1));
  graph.edges.resize(total);
  graph.queued.assign(total, false);
  return graph;
}

// FIRST of rhs[from..] and whether it is nullable.
std::pair<BitSet, bool> suffix_first(const AnalyzedGrammar& g, const Rule& rule, std::size_t from) {
  BitSet first = bitset_new_zeroed(std::uint64_t{g.num_terminals} + 1);
  for (std::size_t i = from; i < rule.rhs.size(); ++i) {
    const Symbol& s = rule.rhs[i];
    if (s.is_terminal()) {
      first.insert_new(terminal_bit(s.id, g.num_terminals));
      return {first, false};
    }
    if (s.id >= g.first_sets.size()) internal_stop("nonterminal outside the FIRST sets");
    first.union_with(g.first_sets[s.id]);
    if (!g.nullable.contains(s.id)) return {first, false};
  }
  return {first, true};
}

void add_edges_and_spontaneous(const AnalyzedGrammar& g, const Lr0Automaton& a, ItemGraph& graph) {
  // The nodes of the items a nonterminal predicts in one state, looked up
  // once per state and nonterminal however many items stand before it.
  platform::FlatHashMap<std::uint32_t, std::vector<std::size_t>> predicted;
  for (std::uint32_t s = 0; s < a.states.size(); ++s) {
    const std::vector<LR1ItemCore>& closure = a.states[s].closure;
    predicted.clear();
    for (std::size_t i = 0; i < closure.size(); ++i) {
      const LR1ItemCore& item = closure[i];
      const Rule& rule = g.rules[item.rule];
      if (item.dot >= rule.rhs.size()) continue;
      const std::size_t n = graph.offsets[s] + i;
      const Symbol& x = rule.rhs[item.dot];
      if (auto t = a.transitions[s].find(x); t != a.transitions[s].end()) {
        const bool lowered = t->second.replace && item.stack_depth > 0;
        const LR1ItemCore next{item.rule, item.dot + 1, lowered ? item.stack_depth - 1 : item.stack_depth};
        if (auto m = graph.node(t->second.target, next)) graph.edges[n].push_back(*m);
      }
      if (!x.is_nonterminal()) continue;
      if (x.id >= g.rules_by_lhs.size()) internal_stop("nonterminal outside rules_by_lhs");
      auto [first, nullable] = suffix_first(g, rule, item.dot + 1);
      auto [found, fresh] = predicted.try_emplace(x.id);
      if (fresh)
        for (std::uint32_t q : g.rules_by_lhs[x.id])
          if (auto m = graph.node(s, LR1ItemCore{q, 0, rhs_length(g, q)})) found->second.push_back(*m);
      for (std::size_t m : found->second) {
        graph.add_bits(m, first);
        if (nullable) graph.edges[n].push_back(m);
      }
    }
  }
}

void propagate(ItemGraph& graph) {
  while (!graph.queue.empty()) {
    const std::size_t n = graph.queue.front();
    graph.queue.pop_front();
    graph.queued[n] = false;
    const BitSet source = graph.lookaheads[n];
    for (std::size_t m : graph.edges[n]) {
      const BitSet missing = bitset_difference(source, graph.lookaheads[m]);
      if (missing.any()) graph.add_bits(m, missing);
    }
  }
}

}  // namespace

GLRTable lalr_table(const AnalyzedGrammar& g) {
  if (g.rules.empty()) internal_stop("analysed grammar has no augmented start rule");
  const Lr0Automaton a = build_lr0(g);
  ItemGraph graph = index_items(a, g.num_terminals);
  if (auto seed = graph.node(0, LR1ItemCore{0, 0, rhs_length(g, 0)})) {
    graph.lookaheads[*seed].set_bit(g.num_terminals);
    graph.queued[*seed] = true;
    graph.queue.push_back(*seed);
  }
  add_edges_and_spontaneous(g, a, graph);
  propagate(graph);

  PendingTable pending = seed_pending_rows(a.transitions);
  for (std::uint32_t s = 0; s < a.states.size(); ++s) {
    const std::vector<LR1ItemCore>& closure = a.states[s].closure;
    for (std::size_t i = 0; i < closure.size(); ++i) {
      const LR1ItemCore& item = closure[i];
      if (item.dot != g.rules[item.rule].rhs.size()) continue;
      graph.lookaheads[graph.offsets[s] + i].for_each(
          [&](std::uint64_t bit) { add_reduction_cell(pending.rows[s], item.rule, item.stack_depth, bit, g); });
    }
  }
  return new_glr_table(g, std::move(pending), TableConstruction::Lalr, RowPresence::Inexact);
}

}  // namespace quarvel::compiler::glr
