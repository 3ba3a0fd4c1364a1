// The handle by which a `GrammarExpr::LexerDfa` holds a compiled lexer
// automaton: the lexer compiler's DFA, shared, immutable, reference counted;
// copies of an expression share the automaton, equality compares the
// automata state by state (transitions, finalizers, possible futures and
// epsilon targets), never by address alone.
//
// This is the single seam between the grammar model and the lexer compiler.
#pragma once

#include <cstdint>

#include "automata/lexer/dfa.hpp"

namespace quarvel::grammar {

using LexerDfaAutomaton = automata::lexer::DFA;
using LexerDfaHandle = automata::lexer::SharedDfa;

// True when both handles hold automata with equal states (or both are empty).
bool lexer_dfa_states_equal(const LexerDfaHandle& a, const LexerDfaHandle& b);
// A hash that agrees with `lexer_dfa_states_equal`.
std::uint64_t lexer_dfa_hash(const LexerDfaHandle& dfa);

}  // namespace quarvel::grammar
