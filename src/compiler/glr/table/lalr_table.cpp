#include "compiler/glr/table/lalr_table.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

namespace {

using grammar::Rule;
using grammar::Symbol;

constexpr std::uint32_t NO_STATE = 0xFFFFFFFFu;

// Kernels and nonterminal lists hash by their bytes: both element types are
// plain 32-bit words without padding.
template <typename T>
std::uint64_t word_list_hash(const std::vector<T>& v) {
  static_assert(sizeof(T) % sizeof(std::uint32_t) == 0);
  return platform::hash_bytes({reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)});
}

// Dense ids of word lists found by the lists' hash, in an open-addressing
// table of ids that keeps each id's 64-bit hash beside it: a probe compares
// hashes and hands the caller only the lists of an equal one, and growing
// the table places ids again from their kept hashes, never reading a list.
class IdsByHash {
 public:
  // The id of hash h that `same` accepts, or NO_STATE.
  template <typename Same>
  std::uint32_t find(std::uint64_t h, Same&& same) const {
    if (slots_.empty()) return NO_STATE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = platform::fold_for_table(h) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == EMPTY) return NO_STATE;
      if (hashes_[slot - 1] == h && same(slot - 1)) return slot - 1;
    }
  }
  // Adds the next dense id, of hash h.
  void add(std::uint64_t h) {
    hashes_.push_back(h);
    // At most half full, so that probes stay short.
    if (hashes_.size() * 2 > slots_.size()) {
      slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), EMPTY);
      for (std::size_t id = 0; id < hashes_.size(); ++id) place(id);
    } else {
      place(hashes_.size() - 1);
    }
  }

 private:
  static constexpr std::uint32_t EMPTY = 0;  // slots hold id + 1

  void place(std::size_t id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = platform::fold_for_table(hashes_[id]) & mask;
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(id + 1);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> hashes_;
};

struct GrammarFacts {
  const AnalyzedGrammar& g;
  std::vector<char> nullable;  // by nonterminal
  std::size_t words = 0;       // words of one terminal set

  explicit GrammarFacts(const AnalyzedGrammar& grammar)
      : g(grammar),
        nullable(std::max(grammar.first_sets.size(), grammar.rules_by_lhs.size()), 0),
        words((std::size_t{grammar.num_terminals} + 64) / 64) {
    for (std::uint32_t n : grammar.nullable)
      if (n < nullable.size()) nullable[n] = 1;
  }

  const Rule& rule(std::uint32_t r) const {
    if (r >= g.rules.size()) internal_stop("LALR item names a rule outside the rule list");
    return g.rules[r];
  }
  const std::vector<std::uint32_t>& rules_of(std::uint32_t nonterminal) const {
    if (nonterminal >= g.rules_by_lhs.size()) internal_stop("nonterminal outside rules_by_lhs");
    return g.rules_by_lhs[nonterminal];
  }
  // ORs FIRST(rhs[from..]) into the terminal set at `into`; true when that
  // suffix derives the empty string.
  bool add_suffix_first(const Rule& r, std::size_t from, std::uint64_t* into) const {
    for (std::size_t i = from; i < r.rhs.size(); ++i) {
      const Symbol& s = r.rhs[i];
      if (s.is_terminal()) {
        const std::uint64_t bit = terminal_bit(s.id, g.num_terminals);
        if (bit <= g.num_terminals) into[bit / 64] |= std::uint64_t{1} << (bit % 64);
        return false;
      }
      if (s.id >= g.first_sets.size()) internal_stop("nonterminal outside the FIRST sets");
      const std::vector<std::uint64_t>& first = g.first_sets[s.id].words;
      for (std::size_t w = 0; w < std::min(words, first.size()); ++w) into[w] |= first[w];
      if (!nullable[s.id]) return false;
    }
    return true;
  }
};

// What a state's closure adds to its kernel depends only on the nonterminals
// after the kernel's dots, and few distinct such lists occur however many
// states there are: the predicted part of a closure, its successors and its
// share of the lookahead graph are worked out once per list and shared by
// every state that has it. No state stores its closure.
struct PredictionClass {
  std::vector<std::uint32_t> predicted;  // nonterminals, ascending
  // The predicted rules advanced over their first symbol, grouped by that
  // symbol in symbol order: group k is items[symbol_items[k] .. symbol_items[k + 1]).
  std::vector<Symbol> symbols;
  std::vector<std::uint32_t> symbol_items;
  std::vector<LR1ItemCore> items;
  // The state reached over symbols[k] when no kernel item passes that symbol
  // too (the same kernel whatever the state); NO_STATE until first needed.
  std::vector<std::uint32_t> targets;
  std::vector<LR1ItemCore> empty_items;  // predicted empty rules, ascending
  // Lookaheads that predicted rules give the nonterminals they start with,
  // words per predicted nonterminal in `predicted` order.
  std::vector<std::uint64_t> spontaneous;
  // (i, j): predicted[i] has a rule predicted[j] gamma with gamma nullable.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> nullable_edges;
  // (i, k): predicted[i] has a rule starting with symbols[k].
  std::vector<std::pair<std::uint32_t, std::uint32_t>> advance_edges;

  std::uint32_t index_of(std::uint32_t nonterminal) const {
    auto it = std::lower_bound(predicted.begin(), predicted.end(), nonterminal);
    if (it == predicted.end() || *it != nonterminal) internal_stop("LALR state lacks a predicted nonterminal");
    return static_cast<std::uint32_t>(it - predicted.begin());
  }
  std::pair<std::uint32_t, std::uint32_t> items_of(std::uint32_t k) const { return {symbol_items[k], symbol_items[k + 1]}; }
};

// A kernel item's successor: the state its transition reaches and the
// item's place in that state's kernel.
struct KernelSuccessor {
  std::uint32_t state = NO_STATE;  // NO_STATE for a complete item
  std::uint32_t place = 0;
};

// The LR(0) automaton over item cores that carry a stack depth; transitions
// of state s are [transition_begin[s], transition_begin[s + 1]) in symbol order.
// The kernel items of state s, one list for all states, and their successors
// start at kernel_begin[s] (one past the last state closes the last kernel
// once the automaton is built); successors are noted as the transitions are
// made so that the lookahead graph need not find them.
struct Lr0Automaton {
  std::vector<LR1ItemCore> kernel_items;
  std::vector<std::uint32_t> class_of;
  std::vector<PredictionClass> classes;
  std::vector<std::uint32_t> transition_begin;
  std::vector<Symbol> transition_symbols;
  std::vector<StateTarget> transition_targets;
  std::vector<std::uint32_t> kernel_begin;
  std::vector<KernelSuccessor> successors;

  const PredictionClass& class_of_state(std::uint32_t s) const { return classes[class_of[s]]; }
  std::uint32_t state_count() const { return static_cast<std::uint32_t>(class_of.size()); }
  // Valid until the next state is added.
  std::span<const LR1ItemCore> kernel(std::uint32_t s) const {
    const std::size_t end = s + 1 < kernel_begin.size() ? kernel_begin[s + 1] : kernel_items.size();
    return {kernel_items.data() + kernel_begin[s], end - kernel_begin[s]};
  }
};

// A predicted rule advanced over its first symbol, as (symbol, rule,
// predicted index) with the symbol packed kind first, so that sorting
// compares plain integers. The index follows from the rule and never
// decides the order.
struct PredictedAdvance {
  std::uint64_t symbol;
  std::uint32_t rule;
  std::uint32_t predicted;
  friend auto operator<=>(const PredictedAdvance&, const PredictedAdvance&) = default;
};

PredictionClass build_class(const GrammarFacts& f, std::vector<std::uint32_t> predicted,
                            std::vector<std::uint32_t>& marks, std::uint32_t epoch) {
  PredictionClass c;
  for (std::uint32_t n : predicted) {
    f.rules_of(n);
    marks[n] = epoch;
  }
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    for (std::uint32_t q : f.rules_of(predicted[i])) {
      const Rule& rule = f.rule(q);
      if (rule.rhs.empty() || !rule.rhs[0].is_nonterminal()) continue;
      const std::uint32_t b = rule.rhs[0].id;
      f.rules_of(b);
      if (marks[b] != epoch) {
        marks[b] = epoch;
        predicted.push_back(b);
      }
    }
  }
  std::sort(predicted.begin(), predicted.end());
  c.predicted = std::move(predicted);
  c.spontaneous.assign(c.predicted.size() * f.words, 0);

  std::vector<PredictedAdvance> advanced;
  for (std::uint32_t i = 0; i < c.predicted.size(); ++i) {
    for (std::uint32_t q : f.rules_of(c.predicted[i])) {
      const Rule& rule = f.rule(q);
      if (rule.rhs.empty()) {
        c.empty_items.push_back({q, 0, 0});
        continue;
      }
      const Symbol first = rule.rhs[0];
      advanced.push_back({(std::uint64_t{static_cast<std::uint32_t>(first.kind)} << 32) | first.id, q, i});
      if (!first.is_nonterminal()) continue;
      const std::uint32_t j = c.index_of(first.id);
      if (f.add_suffix_first(rule, 1, c.spontaneous.data() + std::size_t{j} * f.words)) c.nullable_edges.push_back({i, j});
    }
  }
  std::sort(advanced.begin(), advanced.end());
  advanced.erase(std::unique(advanced.begin(), advanced.end()), advanced.end());
  // advance_edges in (symbol, predicted index) order, without repeats.
  std::vector<std::uint32_t> advancing;
  for (std::size_t a = 0; a < advanced.size();) {
    const std::uint64_t packed = advanced[a].symbol;
    const auto k = static_cast<std::uint32_t>(c.symbols.size());
    c.symbols.push_back(Symbol{static_cast<grammar::SymbolKind>(packed >> 32), static_cast<std::uint32_t>(packed)});
    c.symbol_items.push_back(static_cast<std::uint32_t>(c.items.size()));
    advancing.clear();
    for (; a < advanced.size() && advanced[a].symbol == packed; ++a) {
      c.items.push_back({advanced[a].rule, 1, static_cast<std::uint32_t>(f.rule(advanced[a].rule).rhs.size())});
      advancing.push_back(advanced[a].predicted);
    }
    std::sort(advancing.begin(), advancing.end());
    advancing.erase(std::unique(advancing.begin(), advancing.end()), advancing.end());
    for (std::uint32_t i : advancing) c.advance_edges.push_back({i, k});
  }
  c.symbol_items.push_back(static_cast<std::uint32_t>(c.items.size()));
  c.targets.assign(c.symbols.size(), NO_STATE);
  std::sort(c.empty_items.begin(), c.empty_items.end());
  std::sort(c.nullable_edges.begin(), c.nullable_edges.end());
  c.nullable_edges.erase(std::unique(c.nullable_edges.begin(), c.nullable_edges.end()), c.nullable_edges.end());
  return c;
}

// Breadth-first from the start kernel, states numbered as found and each
// expanded in number order, successors in symbol order. A transition whose
// target kernel has no item at dot 1 replaces the stack top, and that
// kernel's items pop one entry fewer.
class Lr0Builder {
 public:
  explicit Lr0Builder(const GrammarFacts& f) : f_(f), marks_(f.nullable.size(), 0) {}

  Lr0Automaton build() && {
    state_of({{0, 0, length(0)}});
    for (std::uint32_t s = 0; s < a_.state_count(); ++s) {
      a_.transition_begin.push_back(static_cast<std::uint32_t>(a_.transition_symbols.size()));
      expand(s);
    }
    a_.transition_begin.push_back(static_cast<std::uint32_t>(a_.transition_symbols.size()));
    a_.kernel_begin.push_back(static_cast<std::uint32_t>(a_.kernel_items.size()));
    return std::move(a_);
  }

 private:
  std::uint32_t length(std::uint32_t rule) const { return static_cast<std::uint32_t>(f_.rule(rule).rhs.size()); }

  std::uint32_t class_for(const std::vector<LR1ItemCore>& kernel) {
    key_.clear();
    for (const LR1ItemCore& item : kernel) {
      const Rule& rule = f_.rule(item.rule);
      if (item.dot < rule.rhs.size() && rule.rhs[item.dot].is_nonterminal()) key_.push_back(rule.rhs[item.dot].id);
    }
    std::sort(key_.begin(), key_.end());
    key_.erase(std::unique(key_.begin(), key_.end()), key_.end());
    const std::uint64_t h = word_list_hash(key_);
    const std::uint32_t found = classes_by_key_.find(h, [&](std::uint32_t c) { return class_keys_[c] == key_; });
    if (found != NO_STATE) return found;
    const auto c = static_cast<std::uint32_t>(a_.classes.size());
    classes_by_key_.add(h);
    class_keys_.push_back(key_);
    a_.classes.push_back(build_class(f_, key_, marks_, ++epoch_));
    return c;
  }

  // One probe of the kernel index finds a state or places a new one.
  std::uint32_t state_of(const std::vector<LR1ItemCore>& kernel) {
    const std::uint64_t h = word_list_hash(kernel);
    const std::uint32_t found = states_by_kernel_.find(h, [&](std::uint32_t s) {
      const std::span<const LR1ItemCore> known = a_.kernel(s);
      return std::equal(known.begin(), known.end(), kernel.begin(), kernel.end());
    });
    if (found != NO_STATE) return found;
    const auto s = a_.state_count();
    if (s >= NO_STATE - 1) internal_stop("LALR state count exceeds 32-bit state ids");
    states_by_kernel_.add(h);
    const std::uint32_t c = class_for(kernel);
    a_.kernel_begin.push_back(static_cast<std::uint32_t>(a_.kernel_items.size()));
    a_.kernel_items.insert(a_.kernel_items.end(), kernel.begin(), kernel.end());
    a_.class_of.push_back(c);
    a_.successors.resize(a_.kernel_items.size());
    if (a_.successors.size() >= NO_STATE) internal_stop("LALR kernel items exceed 32-bit ids");
    return s;
  }

  void add_transition(const Symbol& symbol, StateTarget target) {
    a_.transition_symbols.push_back(symbol);
    a_.transition_targets.push_back(target);
  }

  void expand(std::uint32_t s) {
    advanced_.clear();
    // Read before any state is added.
    const std::span<const LR1ItemCore> own = a_.kernel(s);
    for (std::uint32_t i = 0; i < own.size(); ++i) {
      const LR1ItemCore& item = own[i];
      const Rule& rule = f_.rule(item.rule);
      if (item.dot < rule.rhs.size()) advanced_.push_back({rule.rhs[item.dot], {item.rule, item.dot + 1, item.stack_depth}, i});
    }
    // Distinct kernel items advance to distinct items: nothing repeats.
    std::sort(advanced_.begin(), advanced_.end());
    const std::uint32_t c = a_.class_of[s];
    const std::size_t class_symbols = a_.classes[c].symbols.size();
    std::size_t i = 0, k = 0;
    while (i < advanced_.size() || k < class_symbols) {
      const bool from_kernel = i < advanced_.size() && (k == class_symbols || advanced_[i].symbol <= a_.classes[c].symbols[k]);
      const Symbol symbol = from_kernel ? advanced_[i].symbol : a_.classes[c].symbols[k];
      const bool from_class = k < class_symbols && a_.classes[c].symbols[k] == symbol;
      if (!from_kernel) {
        add_transition(symbol, StateTarget{class_target(c, k), false});
        ++k;
        continue;
      }
      kernel_.clear();
      if (from_class) {
        const auto [first, last] = a_.classes[c].items_of(static_cast<std::uint32_t>(k));
        kernel_.insert(kernel_.end(), a_.classes[c].items.begin() + first, a_.classes[c].items.begin() + last);
        ++k;
      }
      bool replace = !from_class;
      const std::size_t first_advanced = i;
      for (; i < advanced_.size() && advanced_[i].symbol == symbol; ++i) {
        kernel_.push_back(advanced_[i].item);
        if (advanced_[i].item.dot == 1) replace = false;
      }
      if (replace)
        for (LR1ItemCore& item : kernel_) item.stack_depth = lowered(item.stack_depth);
      std::sort(kernel_.begin(), kernel_.end());
      kernel_.erase(std::unique(kernel_.begin(), kernel_.end()), kernel_.end());
      const std::uint32_t target = state_of(kernel_);
      add_transition(symbol, StateTarget{target, replace});
      for (std::size_t j = first_advanced; j < i; ++j) {
        LR1ItemCore next = advanced_[j].item;
        if (replace) next.stack_depth = lowered(next.stack_depth);
        const auto place = static_cast<std::uint32_t>(std::lower_bound(kernel_.begin(), kernel_.end(), next) - kernel_.begin());
        a_.successors[a_.kernel_begin[s] + advanced_[j].source] = {target, place};
      }
    }
  }

  static std::uint32_t lowered(std::uint32_t depth) { return depth > 0 ? depth - 1 : 0; }

  std::uint32_t class_target(std::uint32_t c, std::size_t k) {
    if (a_.classes[c].targets[k] != NO_STATE) return a_.classes[c].targets[k];
    const auto [first, last] = a_.classes[c].items_of(static_cast<std::uint32_t>(k));
    kernel_.assign(a_.classes[c].items.begin() + first, a_.classes[c].items.begin() + last);
    const std::uint32_t target = state_of(kernel_);
    a_.classes[c].targets[k] = target;  // after state_of, which may grow the class list
    return target;
  }

  const GrammarFacts& f_;
  Lr0Automaton a_;
  IdsByHash states_by_kernel_;
  IdsByHash classes_by_key_;
  std::vector<std::vector<std::uint32_t>> class_keys_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
  // A kernel item advanced over its symbol, with its place in the kernel.
  struct Advanced {
    Symbol symbol;
    LR1ItemCore item;
    std::uint32_t source;
    friend auto operator<=>(const Advanced&, const Advanced&) = default;
  };
  std::vector<Advanced> advanced_;
  std::vector<LR1ItemCore> kernel_;
  std::vector<std::uint32_t> key_;
};

// Lookaheads flow along a graph with three kinds of node per state: one per
// kernel item, one per predicted nonterminal (every rule it predicts there
// has the same lookahead), and one per nonterminal whose predicted rules
// were advanced into this state (a join, so that a predicting state feeds
// it once rather than once per rule). Node n reads the nodes
// reads[read_begin[n] .. read_begin[n + 1]).
struct LookaheadGraph {
  std::size_t words = 0;
  std::vector<std::uint32_t> base;        // first node of each state, one past the end last
  std::vector<std::uint32_t> group_base;  // first predicted node of each state
  std::vector<std::uint32_t> join_base;   // first join node of each state
  std::vector<std::uint32_t> join_begin;  // per state, into join_lhs
  std::vector<std::uint32_t> join_lhs;    // joins of a state, ascending
  std::vector<std::uint64_t> lookaheads;  // words per node
  std::vector<std::uint32_t> read_begin;
  std::vector<std::uint32_t> reads;

  std::uint64_t* lookahead(std::uint32_t node) { return lookaheads.data() + std::size_t{node} * words; }
};

struct StateNodes {
  std::uint32_t kernel, group, join;
};

StateNodes nodes_of(const LookaheadGraph& graph, std::uint32_t s) {
  return {graph.base[s], graph.group_base[s], graph.join_base[s]};
}

bool advanced_from_prediction(const GrammarFacts& f, const LR1ItemCore& item) {
  return item.dot == 1 && item.stack_depth == f.rule(item.rule).rhs.size();
}

LookaheadGraph lay_out_nodes(const GrammarFacts& f, const Lr0Automaton& a) {
  LookaheadGraph graph;
  graph.words = f.words;
  std::uint64_t total = 0;
  for (std::uint32_t s = 0; s < a.state_count(); ++s) {
    const std::span<const LR1ItemCore> kernel = a.kernel(s);
    graph.base.push_back(static_cast<std::uint32_t>(total));
    graph.group_base.push_back(static_cast<std::uint32_t>(total + kernel.size()));
    graph.join_base.push_back(static_cast<std::uint32_t>(total + kernel.size() + a.class_of_state(s).predicted.size()));
    graph.join_begin.push_back(static_cast<std::uint32_t>(graph.join_lhs.size()));
    const std::size_t first_join = graph.join_lhs.size();
    for (const LR1ItemCore& item : kernel)
      if (advanced_from_prediction(f, item)) graph.join_lhs.push_back(f.rule(item.rule).lhs);
    std::sort(graph.join_lhs.begin() + static_cast<std::ptrdiff_t>(first_join), graph.join_lhs.end());
    graph.join_lhs.erase(std::unique(graph.join_lhs.begin() + static_cast<std::ptrdiff_t>(first_join), graph.join_lhs.end()),
                         graph.join_lhs.end());
    total += kernel.size() + a.class_of_state(s).predicted.size() + (graph.join_lhs.size() - first_join);
    if (total >= NO_STATE) internal_stop("LALR lookahead graph exceeds 32-bit node ids");
  }
  graph.base.push_back(static_cast<std::uint32_t>(total));
  graph.join_begin.push_back(static_cast<std::uint32_t>(graph.join_lhs.size()));
  graph.lookaheads.assign(total * f.words, 0);
  return graph;
}

std::uint32_t join_node(const LookaheadGraph& graph, std::uint32_t s, std::uint32_t lhs) {
  const auto first = graph.join_lhs.begin() + graph.join_begin[s];
  const auto last = graph.join_lhs.begin() + graph.join_begin[s + 1];
  auto it = std::lower_bound(first, last, lhs);
  if (it == last || *it != lhs) internal_stop("LALR state lacks the join of an advanced prediction");
  return graph.join_base[s] + static_cast<std::uint32_t>(it - first);
}

// (reader, source) pairs of one state, with the spontaneous lookaheads.
void add_state_edges(const GrammarFacts& f, const Lr0Automaton& a, LookaheadGraph& graph, std::uint32_t s,
                     std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  const PredictionClass& c = a.class_of_state(s);
  const StateNodes nodes = nodes_of(graph, s);
  std::copy(c.spontaneous.begin(), c.spontaneous.end(), graph.lookahead(nodes.group));
  const std::span<const LR1ItemCore> kernel = a.kernel(s);
  for (std::uint32_t i = 0; i < kernel.size(); ++i) {
    const LR1ItemCore& item = kernel[i];
    const Rule& rule = f.rule(item.rule);
    if (item.dot >= rule.rhs.size()) continue;
    const Symbol& x = rule.rhs[item.dot];
    if (const KernelSuccessor next = a.successors[a.kernel_begin[s] + i]; next.state != NO_STATE)
      edges.push_back({graph.base[next.state] + next.place, nodes.kernel + i});
    if (!x.is_nonterminal()) continue;
    const std::uint32_t group = nodes.group + c.index_of(x.id);
    if (f.add_suffix_first(rule, item.dot + 1, graph.lookahead(group))) edges.push_back({group, nodes.kernel + i});
  }
  for (const auto& [from, to] : c.nullable_edges) edges.push_back({nodes.group + to, nodes.group + from});
  // advance_edges come grouped by symbol in symbol order, as the
  // transitions do: one walk along the transitions finds every group's.
  std::uint32_t looked_up = NO_STATE, target = 0;
  std::uint32_t t = a.transition_begin[s];
  const std::uint32_t t_end = a.transition_begin[s + 1];
  for (const auto& [i, k] : c.advance_edges) {
    if (k != looked_up) {
      while (t < t_end && a.transition_symbols[t] < c.symbols[k]) ++t;
      if (t == t_end || a.transition_symbols[t] != c.symbols[k])
        internal_stop("LALR state lacks the transition of a predicted rule");
      looked_up = k;
      target = a.transition_targets[t].target;
    }
    edges.push_back({join_node(graph, target, c.predicted[i]), nodes.group + i});
  }
  for (std::uint32_t i = 0; i < kernel.size(); ++i)
    if (advanced_from_prediction(f, kernel[i]))
      edges.push_back({nodes.kernel + i, join_node(graph, s, f.rule(kernel[i].rule).lhs)});
}

LookaheadGraph lookahead_graph(const GrammarFacts& f, const Lr0Automaton& a) {
  LookaheadGraph graph = lay_out_nodes(f, a);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (std::uint32_t s = 0; s < a.state_count(); ++s) add_state_edges(f, a, graph, s, edges);
  // The start item reads the end of input. Should the augmented start be
  // predicted in the start state, its item there and its group are one
  // closure item and share one lookahead.
  graph.lookahead(graph.base[0])[f.g.num_terminals / 64] |= std::uint64_t{1} << (f.g.num_terminals % 64);
  const PredictionClass& start = a.class_of_state(0);
  const std::uint32_t start_lhs = f.rule(0).lhs;
  if (std::binary_search(start.predicted.begin(), start.predicted.end(), start_lhs)) {
    const std::uint32_t group = nodes_of(graph, 0).group + start.index_of(start_lhs);
    edges.push_back({group, graph.base[0]});
    edges.push_back({graph.base[0], group});
  }
  if (edges.size() >= NO_STATE) internal_stop("LALR lookahead graph exceeds 32-bit edge ids");
  const std::uint32_t nodes = graph.base.back();
  graph.read_begin.assign(std::size_t{nodes} + 1, 0);
  for (const auto& edge : edges) ++graph.read_begin[edge.first + 1];
  for (std::uint32_t n = 0; n < nodes; ++n) graph.read_begin[n + 1] += graph.read_begin[n];
  graph.reads.resize(edges.size());
  std::vector<std::uint32_t> fill(graph.read_begin.begin(), graph.read_begin.end() - 1);
  for (const auto& [reader, source] : edges) graph.reads[fill[reader]++] = source;
  return graph;
}

// Each node's lookahead becomes the union of what it reads, transitively:
// one depth-first pass that unites the members of each strongly connected
// component, with an explicit stack so that deep graphs need no call stack.
void propagate(LookaheadGraph& graph) {
  constexpr std::uint32_t DONE = 0xFFFFFFFFu;
  const std::uint32_t nodes = graph.base.back();
  std::vector<std::uint32_t> depth(nodes, 0);
  std::vector<std::uint32_t> stack;
  struct Frame {
    std::uint32_t node, next_read, depth;
  };
  std::vector<Frame> frames;
  auto unite = [&](std::uint32_t into, std::uint32_t from) {
    std::uint64_t* a = graph.lookahead(into);
    const std::uint64_t* b = graph.lookahead(from);
    for (std::size_t w = 0; w < graph.words; ++w) a[w] |= b[w];
  };
  auto enter = [&](std::uint32_t n) {
    stack.push_back(n);
    depth[n] = static_cast<std::uint32_t>(stack.size());
    frames.push_back({n, graph.read_begin[n], depth[n]});
  };
  for (std::uint32_t root = 0; root < nodes; ++root) {
    if (depth[root] != 0) continue;
    enter(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const std::uint32_t x = frame.node;
      if (frame.next_read < graph.read_begin[x + 1]) {
        const std::uint32_t y = graph.reads[frame.next_read++];
        if (depth[y] == 0) {
          enter(y);
          continue;
        }
        depth[x] = std::min(depth[x], depth[y]);
        unite(x, y);
        continue;
      }
      if (depth[x] == frame.depth) {
        for (;;) {
          const std::uint32_t top = stack.back();
          stack.pop_back();
          depth[top] = DONE;
          if (top == x) break;
          std::copy_n(graph.lookahead(x), graph.words, graph.lookahead(top));
        }
      }
      frames.pop_back();
      if (!frames.empty()) {
        const std::uint32_t parent = frames.back().node;
        depth[parent] = std::min(depth[parent], depth[x]);
        unite(parent, x);
      }
    }
  }
}

// One reduction (or the accept, for rule 0) of a complete item on one terminal.
struct ReductionCell {
  std::uint32_t terminal;
  ReducePair reduce;
  bool accept;
  friend auto operator<=>(const ReductionCell&, const ReductionCell&) = default;
};

struct RowScratch {
  std::vector<std::pair<LR1ItemCore, std::uint32_t>> complete;
  std::vector<ReductionCell> reductions;
  std::vector<ReducePair> reduces;
};

void collect_reductions(const GrammarFacts& f, const Lr0Automaton& a, LookaheadGraph& graph, std::uint32_t s,
                        RowScratch& scratch) {
  std::vector<std::pair<LR1ItemCore, std::uint32_t>>& complete = scratch.complete;
  complete.clear();
  const StateNodes nodes = nodes_of(graph, s);
  const std::span<const LR1ItemCore> kernel = a.kernel(s);
  for (std::uint32_t i = 0; i < kernel.size(); ++i)
    if (kernel[i].dot == f.rule(kernel[i].rule).rhs.size()) complete.push_back({kernel[i], nodes.kernel + i});
  const PredictionClass& c = a.class_of_state(s);
  for (const LR1ItemCore& item : c.empty_items)
    complete.push_back({item, nodes.group + c.index_of(f.rule(item.rule).lhs)});
  std::sort(complete.begin(), complete.end());
  complete.erase(std::unique(complete.begin(), complete.end(),
                             [](const auto& x, const auto& y) { return x.first == y.first; }),
                 complete.end());
  scratch.reductions.clear();
  for (const auto& [item, node] : complete) {
    const ReducePair reduce{f.rule(item.rule).lhs, item.stack_depth};
    const std::uint64_t* bits = graph.lookahead(node);
    for (std::size_t w = 0; w < graph.words; ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
        const std::uint64_t bit = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(word));
        const std::uint32_t terminal = bit == f.g.num_terminals ? END_OF_INPUT : static_cast<std::uint32_t>(bit);
        scratch.reductions.push_back({terminal, item.rule == 0 ? ReducePair{} : reduce, item.rule == 0});
      }
    }
  }
  std::sort(scratch.reductions.begin(), scratch.reductions.end());
}

// The cells in terminal order (each terminal once), each the shift and the
// reductions of its terminal finished as the LR(1) builder finishes a pending cell. Filled in
// place: a row's first cells live inside it, and moving them costs a copy each.
// A cell's reductions gather in `reduces`, kept from cell to cell.
void fill_action_row(const Lr0Automaton& a, std::uint32_t s, const std::vector<ReductionCell>& reductions,
                     std::vector<ReducePair>& reduces, ActionMap& row) {
  std::uint32_t t = a.transition_begin[s];
  const std::uint32_t t_end = a.transition_begin[s + 1];
  row.reserve(std::size_t{t_end - t} + reductions.size());
  std::size_t r = 0;
  while (true) {
    const bool shifts = t < t_end && a.transition_symbols[t].is_terminal();
    if (!shifts && r == reductions.size()) break;
    const std::uint32_t terminal =
        shifts && (r == reductions.size() || a.transition_symbols[t].id <= reductions[r].terminal)
            ? a.transition_symbols[t].id
            : reductions[r].terminal;
    std::optional<StateTarget> shift;
    bool accept = false;
    reduces.clear();
    for (; t < t_end && a.transition_symbols[t].is_terminal() && a.transition_symbols[t].id == terminal; ++t)
      if (!shift) shift = a.transition_targets[t];
    // The reductions of one terminal come ascending, so dropping a repeat of
    // the last one leaves them without repeats.
    for (; r < reductions.size() && reductions[r].terminal == terminal; ++r) {
      if (reductions[r].accept) {
        accept = true;
      } else if (reduces.empty() || reduces.back() != reductions[r].reduce) {
        reduces.push_back(reductions[r].reduce);
      }
    }
    std::optional<Action> action = sorted_cell_action(shift, reduces, accept);
    if (!action) internal_stop("LALR cell has neither a shift nor a reduction");
    row.insert_absent(terminal, std::move(*action));
  }
}

GotoRow goto_row(const Lr0Automaton& a, std::uint32_t s) {
  GotoRow row;
  for (std::uint32_t t = a.transition_begin[s]; t < a.transition_begin[s + 1]; ++t) {
    const Symbol& symbol = a.transition_symbols[t];
    if (symbol.is_nonterminal()) row.insert_absent(symbol.id, StateTarget{a.transition_targets[t]});
  }
  return row;
}

}  // namespace

GLRTable lalr_table(const AnalyzedGrammar& g) {
  if (g.rules.empty()) internal_stop("analysed grammar has no augmented start rule");
  const GrammarFacts facts(g);
  const Lr0Automaton a = Lr0Builder(facts).build();
  LookaheadGraph graph = lookahead_graph(facts, a);
  propagate(graph);

  std::vector<ActionRow> action_rows;
  std::vector<GotoRow> goto_rows;
  action_rows.reserve(a.state_count());
  goto_rows.reserve(a.state_count());
  RowScratch scratch;
  for (std::uint32_t s = 0; s < a.state_count(); ++s) {
    collect_reductions(facts, a, graph, s, scratch);
    fill_action_row(a, s, scratch.reductions, scratch.reduces, std::get<ActionRow::Sparse>(action_rows.emplace_back().kind).map);
    goto_rows.push_back(goto_row(a, s));
  }
  return glr_table_of_rows(g, std::move(action_rows), std::move(goto_rows), TableConstruction::Lalr,
                           RowPresence::Inexact);
}

}  // namespace quarvel::compiler::glr
