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

// `set` holds at least the words and the length of `like`, new bits clear.
void grow_to(ds::BitSet& set, const ds::BitSet& like) {
  if (set.words.size() < like.words.size()) set.words.resize(like.words.size(), 0);
  set.len = std::max(set.len, like.len);
}

bool lives_by_ignore(const Constraint& record, const automata::lexer::DfaState& state) {
  return record.ignore_terminal && state.possible_future.contains(*record.ignore_terminal);
}

}  // namespace

namespace {

// The bit sets keep their room, so that a later commit allocates nothing.
void forget_answers(OpenLexemeAnswers& a) {
  a.stack = ds::gss::LeveledGss();
  a.asked.words.clear();
  a.asked.len = 0;
  a.advance.words.clear();
  a.advance.len = 0;
}

// The answers kept about `gss`, or a slot given to it with none (the oldest
// of the ring).
OpenLexemeAnswers& answers_of(const ds::gss::LeveledGss& gss, OpenLexemeScratch& scratch) {
  for (OpenLexemeAnswers& a : scratch.answers)
    if (a.stack.get() != nullptr && a.stack.get() == gss.get()) return a;
  OpenLexemeAnswers& a = scratch.answers[scratch.next_answers];
  scratch.next_answers = (scratch.next_answers + 1) % scratch.answers.size();
  forget_answers(a);
  return a;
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
    grow_to(futures, bits);
    // Hundreds of states per question: the words are OR-ed here rather than
    // through a call per state.
    std::uint64_t* into = futures.words.data();
    for (std::size_t w = 0; w < bits.words.size(); ++w) into[w] |= bits.words[w];
  }
  OpenLexemeAnswers& known = answers_of(gss, scratch);
  // Only the terminals not yet asked about this stack go to the parser;
  // each answer is the parser's for that terminal alone, however the
  // terminals were grouped.
  grow_to(known.asked, futures);
  grow_to(known.advance, futures);
  bool missing = false;
  for (std::size_t w = 0; w < futures.words.size(); ++w) {
    futures.words[w] &= ~known.asked.words[w];
    missing = missing || futures.words[w] != 0;
  }
  if (!missing) return known.advance;
  ds::BitSet& found = scratch.found;
  compiler::glr::glr_advance_terminal_set_into(record.table, gss, futures, found);
  // Recorded only once the parser has answered: a question stopped by the
  // work limit leaves what was known.
  known.stack = gss;
  scratch.answers_kept = true;
  for (std::size_t w = 0; w < futures.words.size(); ++w) {
    known.asked.words[w] |= futures.words[w];
    if (w < found.words.size()) known.advance.words[w] |= found.words[w] & futures.words[w];
  }
  return known.advance;
}

std::optional<bool> open_lexeme_known(const Constraint& record, const ds::gss::LeveledGss& gss, std::uint32_t f,
                                      OpenLexemeScratch& scratch) {
  const OpenLexemeAnswers* known = nullptr;
  for (const OpenLexemeAnswers& a : scratch.answers)
    if (a.stack.get() != nullptr && a.stack.get() == gss.get()) known = &a;
  if (known == nullptr) return std::nullopt;
  if (f == 0) return true;
  const automata::lexer::DfaState& state = open_state(record, f);
  if (lives_by_ignore(record, state)) return true;
  const ds::BitSet& future = state.possible_future.bits(scratch.spelled_out);
  for (std::size_t w = 0; w < future.words.size(); ++w) {
    const std::uint64_t asked = w < known->asked.words.size() ? known->asked.words[w] : 0;
    if (future.words[w] & ~asked) return std::nullopt;
  }
  return future.intersects(known->advance);
}

void forget_open_lexeme_answers(OpenLexemeScratch& scratch) {
  // Most commits ask nothing in bulk; they pay one test here.
  if (!scratch.answers_kept) return;
  for (OpenLexemeAnswers& a : scratch.answers) forget_answers(a);
  scratch.answers_kept = false;
}

bool open_lexeme_meets(const Constraint& record, std::uint32_t f, const ds::BitSet& advance) {
  if (f == 0) return true;
  const automata::lexer::DfaState& state = open_state(record, f);
  return lives_by_ignore(record, state) || state.possible_future.intersects(advance);
}

}  // namespace quarvel::runtime::commit
