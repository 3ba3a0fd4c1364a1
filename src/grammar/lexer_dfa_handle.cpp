/*
 * Compares and hashes shared lexer automata by their states, with shortcuts for equal handles and
 * for an empty handle, which hashes to 0.
 */
#include "grammar/lexer_dfa_handle.hpp"

namespace quarvel::grammar {

bool lexer_dfa_states_equal(const LexerDfaHandle& a, const LexerDfaHandle& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->states.size() == b->states.size() &&
         automata::lexer::lexer_dfa_states_eq(a->states, b->states, a->states.size());
}

std::uint64_t lexer_dfa_hash(const LexerDfaHandle& dfa) {
  return dfa ? automata::lexer::hash_lexer_dfa_states(dfa->states) : 0;
}

}  // namespace quarvel::grammar
