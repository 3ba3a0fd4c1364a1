#include "runtime/commit/open_lexeme.hpp"

#include "compiler/glr/parser/row_presence.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::commit {

namespace {

const automata::lexer::DfaState& open_state(const Constraint& record, std::uint32_t f) {
  const auto& states = record.tokenizer->dfa().states;
  if (f >= states.size()) internal_stop("commit: final lexer state beyond the lexer DFA");
  return states[f];
}

bool lives_by_ignore(const Constraint& record, const automata::lexer::DfaState& state) {
  return record.ignore_terminal && state.possible_future.contains(*record.ignore_terminal);
}

}  // namespace

const ds::BitSet& open_lexeme_advance_set(const Constraint& record, const ds::gss::LeveledGss& gss,
                                          std::span<const std::uint32_t> finals, OpenLexemeScratch& scratch) {
  ds::BitSet& futures = scratch.futures;
  futures.words.clear();
  futures.len = 0;
  for (std::uint32_t f : finals) {
    if (f == 0) continue;
    const automata::lexer::DfaState& state = open_state(record, f);
    if (lives_by_ignore(record, state)) continue;
    const ds::BitSet& bits = state.possible_future.bits(scratch.spelled_out);
    if (futures.words.size() < bits.words.size()) futures.words.resize(bits.words.size(), 0);
    futures.len = std::max(futures.len, bits.len);
    // Hundreds of states per question: the words are OR-ed here rather than
    // through a call per state.
    std::uint64_t* into = futures.words.data();
    for (std::size_t w = 0; w < bits.words.size(); ++w) into[w] |= bits.words[w];
  }
  scratch.advance = futures.is_empty() ? futures : compiler::glr::glr_advance_terminal_set(record.table, gss, futures);
  return scratch.advance;
}

bool open_lexeme_meets(const Constraint& record, std::uint32_t f, const ds::BitSet& advance) {
  if (f == 0) return true;
  const automata::lexer::DfaState& state = open_state(record, f);
  return lives_by_ignore(record, state) || state.possible_future.intersects(advance);
}

}  // namespace quarvel::runtime::commit
