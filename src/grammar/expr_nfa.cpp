/*
 * Compares, hashes and interns the parts of expression automata. Equality and hash read the same
 * fields, so equal records hash alike, and interning relies on that link for single symbols: the
 * hash picks a bucket, then equality decides.
 */
#include "grammar/expr_nfa.hpp"

#include <limits>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::grammar {

namespace {

bool nfa_states_equal(const automata::U32NfaState& a, const automata::U32NfaState& b) {
  return a.is_final == b.is_final && a.epsilon == b.epsilon && a.transitions == b.transitions;
}

}  // namespace

// States are compared index by index, so automata that differ only in state numbering are unequal.
bool expr_nfa_eq(const ExprNFA& a, const ExprNFA& b) {
  if (a.nfa.starts != b.nfa.starts || a.nfa.states.size() != b.nfa.states.size()) return false;
  for (std::size_t i = 0; i < a.nfa.states.size(); ++i) {
    if (!nfa_states_equal(a.nfa.states[i], b.nfa.states[i])) return false;
  }
  return a.symbols == b.symbols;
}

// Each list's length goes in before its elements, so a target that moves from one list to the next
// changes the words hashed.
std::uint64_t expr_nfa_hash(const ExprNFA& nfa) {
  platform::MultiplicativeHasher h;
  h.add_word(nfa.nfa.states.size());
  for (const auto& state : nfa.nfa.states) {
    h.add_word(state.is_final ? 1 : 0);
    h.add_word(state.epsilon.size());
    for (auto target : state.epsilon) h.add_word(target);
    h.add_word(state.transitions.size());
    for (const auto& [label, targets] : state.transitions) {
      h.add_word(label);
      h.add_word(targets.size());
      for (auto target : targets) h.add_word(target);
    }
  }
  h.add_word(nfa.nfa.starts.size());
  for (auto start : nfa.nfa.starts) h.add_word(start);
  h.add_word(nfa.symbols.size());
  for (const auto& symbol : nfa.symbols) h.add_word(grammar_expr_hash(symbol));
  return h.finish();
}

automata::Label intern_expr_nfa_symbol(ExprNFABuilder& builder, const GrammarExpr& symbol) {
  auto& labels = builder.symbol_index[grammar_expr_hash(symbol)];
  for (automata::Label label : labels) {
    if (builder.symbols[label] == symbol) return label;
  }
  // Labels are read as signed 32-bit values, so label 2^31 would be negative.
  if (builder.symbols.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
    internal_stop("ExprNFA symbol table exceeded i32 labels");
  }
  // Taken before the push, so the label equals the index the symbol is about to get.
  auto label = static_cast<automata::Label>(builder.symbols.size());
  builder.symbols.push_back(symbol);
  labels.push_back(label);
  return label;
}

// `minimal_automaton` keeps its default of false; a caller that knows better must set it
// afterwards.
ExprNFA finish_expr_nfa(ExprNFABuilder&& builder) {
  return ExprNFA{std::move(builder.nfa), std::move(builder.symbols), std::nullopt, false};
}

}  // namespace quarvel::grammar
