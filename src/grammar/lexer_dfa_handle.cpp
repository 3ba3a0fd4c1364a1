#include "grammar/lexer_dfa_handle.hpp"

#include "platform/hash.hpp"

namespace quarvel::grammar {

bool lexer_dfa_states_equal(const LexerDfaHandle& a, const LexerDfaHandle& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->states == b->states;
}

std::uint64_t lexer_dfa_hash(const LexerDfaHandle& dfa) {
  platform::MultiplicativeHasher h;
  if (!dfa) return h.finish();
  h.add_word(dfa->states.size());
  for (const auto& state : dfa->states) h.add_word(platform::hash_bytes(state));
  return h.finish();
}

}  // namespace quarvel::grammar
