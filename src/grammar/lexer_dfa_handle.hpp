// The handle by which a `GrammarExpr::LexerDfa` holds a compiled lexer
// automaton: shared, immutable, reference counted; copies of an expression
// share the automaton, equality compares the automata state by state.
//
// This is the single seam between the grammar model and the lexer compiler.
// Until the lexer compiler exists, `LexerDfaAutomaton` is a placeholder
// holding an opaque per-state description; the lexer compiler replaces this
// header's type and the two functions below, and nothing else in the grammar
// model changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::grammar {

struct LexerDfaAutomaton {
  // Placeholder content: one opaque description per state.
  std::vector<std::string> states;
};

using LexerDfaHandle = std::shared_ptr<const LexerDfaAutomaton>;

// True when both handles hold automata with equal states (or both are empty).
bool lexer_dfa_states_equal(const LexerDfaHandle& a, const LexerDfaHandle& b);
// A hash that agrees with `lexer_dfa_states_equal`.
std::uint64_t lexer_dfa_hash(const LexerDfaHandle& dfa);

}  // namespace quarvel::grammar
