/*
 * Turns construction keys into states and lists of grammar expressions into chains of labelled
 * transitions, then reduces the finished automaton to its minimal form. A path passes through up
 * to two expansions: split_key_alternatives may turn it into several whole chains, and
 * symbol_labels may turn one step into parallel transitions. Expressions are interned in the
 * builder, so transitions carry symbol ids and the symbol list has to travel with the automaton.
 */
#include "import/json_schema/object/automaton_helpers.hpp"

#include "grammar/expr_nfa_dfa.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr std::size_t MAX_OPENED_KEY_ALTERNATIVES = 32;

bool is_split_literal_key(const GrammarExpr& expr) {
  return expr_references_name(expr, "JSON_QUOTE") && expr_references_name(expr, "JSON_KEY_SUFFIX");
}

// The shared key counts when referenced directly under either name, or as the left side of a
// subtraction; in a subtraction only the excluded form is recognised.
bool offers_shared_key(const GrammarExpr& alternative) {
  if (is_ref_to(alternative, "JSON_ADDITIONAL_KEY_COLON_SHARED")) return true;
  if (is_ref_to(alternative, "json_additional_excluded_key_colon_shared")) return true;
  const auto* minus = alternative.as<GrammarExpr::Subtract>();
  return minus && is_ref_to(*minus->left, "json_additional_excluded_key_colon_shared");
}

using Alternatives = std::vector<std::vector<GrammarExpr>>;

// Every alternative followed by every sequence of `tails`, in order.
Alternatives product(const Alternatives& heads, const Alternatives& tails) {
  // Two heads and three tails give six sequences. A list holding one empty sequence is the neutral
  // start for repeated products, while an empty list on either side makes the result empty.
  Alternatives out;
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      std::vector<GrammarExpr> joined;
      for (const auto& e : head) joined.push_back(grammar::grammar_expr_clone(e));
      for (const auto& e : tail) joined.push_back(grammar::grammar_expr_clone(e));
      out.push_back(std::move(joined));
    }
  }
  return out;
}

Alternatives split_or_self(GrammarExpr expr) {
  // The attempt consumes its argument, so it gets a clone and the original remains for the unsplit
  // case.
  if (auto split = split_key_alternatives(grammar::grammar_expr_clone(expr))) return std::move(*split);
  Alternatives single(1);
  single.front().push_back(std::move(expr));
  return single;
}

// Uses one fresh state fewer than there are symbols, and the last step lands on the given target.
// An empty list adds nothing at all, so callers handle that case first.
void add_chain(ExprNFABuilder& builder, StateId from, std::vector<GrammarExpr> symbols, StateId to, bool open_labels) {
  StateId current = from;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    StateId next = i + 1 == symbols.size() ? to : add_expr_nfa_state(builder);
    std::vector<GrammarExpr> labels;
    if (open_labels) {
      labels = symbol_labels(std::move(symbols[i]));
    } else {
      labels.push_back(std::move(symbols[i]));
    }
    // All labels of a step join the same two states. A key opened into three labels and then a
    // value make three parallel transitions followed by one. If a step has no labels, the chain
    // cannot be passed.
    for (const auto& label : labels) {
      automata::nfa_add_transition(builder.nfa, current, grammar::intern_expr_nfa_symbol(builder, label), next);
    }
    current = next;
  }
}

}  // namespace

StateId add_expr_nfa_state(ExprNFABuilder& builder) { return automata::nfa_add_state(builder.nfa); }

// The id is the size of the state vector before it grows, so states added by other means in
// between do not disturb the numbering. The key is copied into the map before it is moved into the
// queue; the reverse order would store an emptied key.
StateId state_for_key(std::vector<automata::U32NfaState>& states, std::map<ConstructionKey, StateId>& keys,
                      std::deque<ConstructionKey>& worklist, ConstructionKey key) {
  if (auto found = keys.find(key); found != keys.end()) return found->second;
  const auto state = static_cast<StateId>(states.size());
  states.emplace_back();
  keys.emplace(key, state);
  worklist.push_back(std::move(key));
  return state;
}

ExprNFA minimize_expr_nfa(ExprNFA nfa) {
  automata::U32Dfa dfa = grammar::determinize_and_minimize_nfa(nfa);
  automata::U32Nfa minimal;
  minimal.states.resize(dfa.states.size());
  // An automaton without states gets no start either, as there is no state 0 to point to.
  if (!dfa.states.empty()) minimal.starts.push_back(dfa.start);
  for (std::size_t s = 0; s < dfa.states.size(); ++s) {
    minimal.states[s].is_final = dfa.states[s].is_final;
    for (const auto& [label, target] : dfa.states[s].transitions) minimal.states[s].transitions[label].push_back(target);
  }
  ExprNFA out;
  out.nfa = std::move(minimal);
  // The labels of the minimal automaton are still ids into this list, so dropping or reordering
  // symbols would change what the transitions read.
  out.symbols = std::move(nfa.symbols);
  out.minimized_dfa = std::move(dfa);
  out.minimized = true;
  out.minimal_automaton = true;
  return out;
}

void add_symbol_path(ExprNFABuilder& builder, StateId from, std::vector<GrammarExpr> symbols, StateId to) {
  if (symbols.empty()) {
    automata::nfa_add_epsilon(builder.nfa, from, to);
    return;
  }
  if (!platform::split_literal_terminals_enabled()) {
    add_chain(builder, from, std::move(symbols), to, true);
    return;
  }
  // Starts from one empty sequence and appends each symbol's alternatives. A path of a key with
  // two alternatives and a plain value becomes two chains of their own between the same end
  // states.
  Alternatives alternatives(1);
  for (auto& symbol : symbols) alternatives = product(alternatives, split_or_self(std::move(symbol)));
  for (auto& alternative : alternatives) {
    if (!alternative.empty()) add_chain(builder, from, std::move(alternative), to, true);
  }
}

void add_sequence_path(ExprNFABuilder& builder, StateId from, const std::vector<GrammarExpr>& symbols, StateId to) {
  if (symbols.empty()) {
    automata::nfa_add_epsilon(builder.nfa, from, to);
    return;
  }
  std::vector<GrammarExpr> copies;
  for (const auto& symbol : symbols) copies.push_back(grammar::grammar_expr_clone(symbol));
  // Labels stay unopened, so a choice is interned as a single symbol here.
  add_chain(builder, from, std::move(copies), to, false);
}

// A sequence gives the product of its items, a choice the alternatives of its branches one after
// another. For a sequence of a choice between two three-item keys and then X, the result is two
// sequences of four symbols. A nested choice that does not itself mention both names stays one
// symbol.
std::optional<Alternatives> split_key_alternatives(GrammarExpr expr) {
  if (!is_split_literal_key(expr)) return std::nullopt;
  if (auto* seq = expr.as<GrammarExpr::Seq>()) {
    Alternatives out(1);
    for (auto& item : seq->items) out = product(out, split_or_self(std::move(item)));
    return out;
  }
  if (auto* choice = expr.as<GrammarExpr::Choice>()) {
    Alternatives out;
    for (auto& alternative : choice->alternatives) {
      for (auto& sequence : split_or_self(std::move(alternative))) out.push_back(std::move(sequence));
    }
    return out;
  }
  Alternatives single(1);
  single.front().push_back(std::move(expr));
  return single;
}

std::vector<GrammarExpr> symbol_labels(GrammarExpr expr) {
  std::vector<GrammarExpr> labels;
  auto* choice = expr.as<GrammarExpr::Choice>();
  // A choice without alternatives matches nothing, and the empty label list expresses that by
  // adding no transition.
  if (choice && choice->alternatives.empty()) return labels;
  if (choice && std::any_of(choice->alternatives.begin(), choice->alternatives.end(), offers_shared_key)) {
    // At 32 alternatives each still becomes its own label; at 33 they stay together as one choice
    // label, which bounds the transitions per step.
    if (choice->alternatives.size() <= MAX_OPENED_KEY_ALTERNATIVES) return std::move(choice->alternatives);
    labels.push_back(json_schema::choice_expr(std::move(choice->alternatives)));
    return labels;
  }
  labels.push_back(std::move(expr));
  return labels;
}

// The result is a series of successive steps. A literal of two or more bytes is cut after its
// first byte, so "ab" in quotes gives the opening quote and then the remaining three bytes.
std::vector<GrammarExpr> key_symbols(GrammarExpr expr) {
  std::vector<GrammarExpr> symbols;
  if (is_split_literal_key(expr)) {
    flatten_seq_items(std::move(expr), symbols);
    return symbols;
  }
  if (const auto* literal = expr.as<GrammarExpr::Literal>(); literal && literal->bytes.size() >= 2) {
    symbols.push_back(literal_expr(literal->bytes.substr(0, 1)));
    symbols.push_back(literal_expr(literal->bytes.substr(1)));
    return symbols;
  }
  return symbol_labels(std::move(expr));
}

// Walks nested sequences depth first, which keeps reading order; an empty sequence contributes
// nothing.
void flatten_seq_items(GrammarExpr expr, std::vector<GrammarExpr>& out) {
  if (auto* seq = expr.as<GrammarExpr::Seq>()) {
    for (auto& item : seq->items) flatten_seq_items(std::move(item), out);
    return;
  }
  out.push_back(std::move(expr));
}

}  // namespace quarvel::import::json_schema
