#include "runtime/commit/open_lexeme.hpp"

#include <algorithm>

#include "compiler/glr/parser/row_presence.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::commit {

namespace {

const automata::lexer::DfaState& open_state(const Constraint& record, std::uint32_t f) {
  const auto& states = record.tokenizer->dfa().states;
  if (f >= states.size()) internal_stop("commit: final lexer state beyond the lexer DFA");
  return states[f];
}

// `set` holds at least `words` words and the length `len`, new bits clear.
void grow_to(ds::BitSet& set, std::size_t words, std::uint64_t len) {
  if (set.words.size() < words) set.words.resize(words, 0);
  set.len = std::max(set.len, len);
}
void grow_to(ds::BitSet& set, const ds::BitSet& like) { grow_to(set, like.words.size(), like.len); }

static_assert(LexerFutureBrief::ALWAYS == OpenLexemeFutures::ALWAYS &&
              LexerFutureBrief::FULL_SET == OpenLexemeFutures::FULL_SET);

// The record's briefs of its lexer states when they were built for this
// lexer and ignore terminal; none otherwise.
const std::vector<LexerFutureBrief>* briefs_of(const Constraint& record) {
  const LexerFutureBriefs& b = record.tokenizer_future_briefs;
  if (!record.tokenizer || b.states.size() != record.tokenizer->dfa().state_count() || b.ignore_terminal != record.ignore_terminal)
    return nullptr;
  return &b.states;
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

namespace {

const void* lexer_of(const Constraint& record) { return record.tokenizer ? &*record.tokenizer : nullptr; }

// One state's future OR-ed into `into` (room for its words), and in brief
// (see `OpenLexemeFutures`) as final i: the record's brief when it has one.
void unite_future_in_brief(const automata::lexer::GroupSet& future, const ds::BitSet& bits,
                           const LexerFutureBrief* known, std::uint64_t* into, OpenLexemeFutures& out, std::size_t i) {
  for (std::size_t w = 0; w < bits.words.size(); ++w) into[w] |= bits.words[w];
  const LexerFutureBrief brief = known != nullptr ? *known : lexer_future_brief(future, bits);
  out.word_index[i] = brief.word_index;
  out.word[i] = brief.word;
}

// Room in every kept futures for a list of `states` lexer states over all
// the record's terminals. The lists trade rooms, so a room sized by a
// shorter list would grow under a longer one in a commit long after
// warm-up; a list longer than any before grows them all at once instead
// (the rooms of the longest list a parse asks about, not of every state of
// the lexer, which may be thousands), and no trade allocates after that.
void make_room_for(const Constraint& record, std::size_t states, OpenLexemeScratch& scratch) {
  const std::size_t words = record.tokenizer ? (std::size_t{record.tokenizer->terminal_count()} + 63) / 64 : 0;
  const OpenLexemeFutures& out = scratch.last_futures;
  if (out.finals.capacity() >= states && out.futures.words.capacity() >= words) return;
  auto grow = [&](OpenLexemeFutures& f) {
    f.finals.reserve(states);
    f.word_index.reserve(states);
    f.word.reserve(states);
    f.futures.words.reserve(words);
  };
  grow(scratch.last_futures);
  for (OpenLexemeFutures& f : scratch.earlier_futures) grow(f);
}

// The union of the futures of `finals` (states 0 and those the ignore
// terminal keeps alive left out) and each state's future in brief.
void gather_open_futures(const Constraint& record, std::span<const std::uint32_t> finals,
                         OpenLexemeScratch& scratch) {
  make_room_for(record, finals.size(), scratch);
  OpenLexemeFutures& out = scratch.last_futures;
  out.lexer = lexer_of(record);
  out.finals.assign(finals.begin(), finals.end());
  // Sized once and written by index: hundreds of states per question.
  out.word_index.assign(finals.size(), OpenLexemeFutures::ALWAYS);
  out.word.assign(finals.size(), 0);
  ds::BitSet& futures = out.futures;
  futures.words.clear();
  futures.len = 0;
  const std::vector<LexerFutureBrief>* briefs = briefs_of(record);
  // The union's size and length are kept here beside it: the briefs' words
  // are stored through plain pointers, which the compiler must assume may
  // change the union's length, and it would read both again per state.
  std::size_t union_words = 0;
  std::uint64_t union_len = 0;
  std::uint32_t* word_index = out.word_index.data();
  std::uint64_t* word = out.word.data();
  for (std::size_t i = 0; i < finals.size(); ++i) {
    const std::uint32_t f = finals[i];
    if (f == 0) continue;
    // A state whose future has at most one nonzero word ORs that word in,
    // without a pass over its set; the others are read as below.
    const LexerFutureBrief* brief = nullptr;
    if (briefs != nullptr) {
      if (f >= briefs->size()) internal_stop("commit: final lexer state beyond the lexer DFA");
      brief = &(*briefs)[f];
      if (brief->word_index == LexerFutureBrief::ALWAYS) continue;
      if (brief->word_index != LexerFutureBrief::FULL_SET) {
        if (union_words < brief->word_count || union_len < brief->len) {
          grow_to(futures, brief->word_count, brief->len);
          union_words = futures.words.size();
          union_len = futures.len;
        }
        if (brief->word != 0) futures.words[brief->word_index] |= brief->word;
        word_index[i] = brief->word_index;
        word[i] = brief->word;
        continue;
      }
    }
    const automata::lexer::DfaState& state = open_state(record, f);
    if (lives_by_ignore(record, state)) continue;
    const ds::BitSet& bits = state.possible_future.bits(scratch.spelled_out);
    // The futures of one lexer mostly share a length: the union grows at
    // the first state only.
    if (union_words < bits.words.size() || union_len < bits.len) {
      grow_to(futures, bits);
      union_words = futures.words.size();
      union_len = futures.len;
    }
    // Hundreds of states per question: the words are OR-ed here rather than
    // through a call per state. A set held as ids is read whole when met:
    // its words are scratch.
    unite_future_in_brief(state.possible_future, bits, brief, futures.words.data(), out, i);
  }
}

bool futures_kept_for(const Constraint& record, std::span<const std::uint32_t> finals,
                      const OpenLexemeFutures& kept) {
  return kept.lexer != nullptr && kept.lexer == lexer_of(record) &&
         std::equal(finals.begin(), finals.end(), kept.finals.begin(), kept.finals.end());
}

// `last_futures` becomes the futures of `finals`: taken from the earlier
// ones where they are kept (the last ones kept there in their place), else
// built in the room of the oldest earlier ones, the last ones kept in turn.
void take_open_futures(const Constraint& record, std::span<const std::uint32_t> finals, OpenLexemeScratch& scratch) {
  using std::swap;
  for (OpenLexemeFutures& earlier : scratch.earlier_futures) {
    if (futures_kept_for(record, finals, earlier)) {
      swap(scratch.last_futures, earlier);
      return;
    }
  }
  swap(scratch.last_futures, scratch.earlier_futures[scratch.next_earlier]);
  scratch.next_earlier = (scratch.next_earlier + 1) % scratch.earlier_futures.size();
  gather_open_futures(record, finals, scratch);
}

}  // namespace

const ds::BitSet& open_lexeme_advance_set(const Constraint& record, const ds::gss::LeveledGss& gss,
                                          std::span<const std::uint32_t> finals, OpenLexemeScratch& scratch) {
  if (!futures_kept_for(record, finals, scratch.last_futures)) take_open_futures(record, finals, scratch);
  const ds::BitSet& all = scratch.last_futures.futures;
  OpenLexemeAnswers& known = answers_of(gss, scratch);
  // Only the terminals not yet asked about this stack go to the parser;
  // each answer is the parser's for that terminal alone, however the
  // terminals were grouped.
  grow_to(known.asked, all);
  grow_to(known.advance, all);
  ds::BitSet& futures = scratch.futures;
  futures.words.resize(all.words.size());
  futures.len = all.len;
  bool missing = false;
  for (std::size_t w = 0; w < all.words.size(); ++w) {
    futures.words[w] = all.words[w] & ~known.asked.words[w];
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

void keep_open_lexeme_answers_of(const ParserStacks& stacks, OpenLexemeScratch& scratch) {
  if (!scratch.answers_kept) return;
  bool kept = false;
  for (OpenLexemeAnswers& a : scratch.answers) {
    if (a.stack.get() == nullptr) continue;
    const bool held = std::any_of(stacks.begin(), stacks.end(),
                                  [&](const auto& entry) { return entry.second.get() == a.stack.get(); });
    if (held) kept = true;
    else forget_answers(a);
  }
  scratch.answers_kept = kept;
}

void forget_open_lexeme_answers(OpenLexemeScratch& scratch) {
  // Most commits ask nothing in bulk; they pay one test here.
  if (!scratch.answers_kept) return;
  for (OpenLexemeAnswers& a : scratch.answers) forget_answers(a);
  scratch.answers_kept = false;
}

void check_open_futures_kept(const Constraint& record, std::span<const std::uint32_t> finals,
                             const OpenLexemeFutures& kept) {
  if (kept.lexer != lexer_of(record) || kept.word_index.size() != finals.size() ||
      !std::equal(finals.begin(), finals.end(), kept.finals.begin(), kept.finals.end()))
    internal_stop("commit: open-lexeme futures asked about other states than the kept ones");
}

bool open_lexeme_alive(const Constraint& record, const ds::gss::LeveledGss& gss, std::uint32_t f,
                       AliveOpenLexeme& alive, OpenLexemeScratch* scratch) {
  if (f == 0) return true;
  const automata::lexer::GroupSet& future = open_state(record, f).possible_future;
  // The stack is the one the handle keeps, so the address names it; inside a
  // string the lexer moves between states of one future, commit after commit.
  const bool same_stack = alive.record == &record && alive.stack.get() == gss.get() && alive.future != nullptr;
  if (same_stack) {
    if (alive.future == &future || *alive.future == future) return true;
    if (alive.advancing && future.contains(*alive.advancing)) {
      alive.future = &future;
      return true;
    }
  }
  const std::optional<bool> known = scratch != nullptr ? open_lexeme_known(record, gss, f, *scratch) : std::nullopt;
  std::optional<std::uint32_t> advancing;
  if (!(known ? *known : final_state_viable_naming(record, gss, f, advancing))) return false;
  // What the stack advances on stays so while the stack is the same.
  if (!advancing && same_stack) advancing = alive.advancing;
  alive.record = &record;
  alive.stack = gss;
  alive.future = &future;
  alive.advancing = advancing;
  return true;
}

bool stays_in_alive_lexeme(const Constraint& record, ParserStacks& stacks, const ScanResult& scan,
                           AliveOpenLexeme& alive, OpenLexemeScratch* scratch) {
  if (stacks.size() != 1 || !scan.matches.empty() || scan.final_states.size() != 1) return false;
  auto& [s, gss] = stacks.front();
  if (alive.stack.get() == nullptr || alive.stack.get() != gss.get() || ds::gss::gss_is_empty(gss) ||
      !gss_ready_for_terminal(gss))
    return false;
  const std::uint32_t f = scan.final_states.front();
  if (!open_lexeme_alive(record, gss, f, alive, scratch)) return false;
  s = f;
  return true;
}

void keep_alive_open_lexeme_of(const ParserStacks& stacks, AliveOpenLexeme& alive) {
  if (alive.stack.get() == nullptr) return;
  if (stacks.size() == 1 && stacks.begin()->second.get() == alive.stack.get()) return;
  alive = AliveOpenLexeme{};
}

bool open_lexeme_meets(const Constraint& record, std::uint32_t f, const ds::BitSet& advance) {
  if (f == 0) return true;
  const automata::lexer::DfaState& state = open_state(record, f);
  return lives_by_ignore(record, state) || state.possible_future.intersects(advance);
}

}  // namespace quarvel::runtime::commit
