// Open lexemes at the end of a commit: which of the lexer states where a
// scan ended alive may still become something the parse takes.
//
// The answer for one state (`final_state_viable`) asks the parser whether
// the stack can advance on some terminal of the state's possible futures. A
// scan over lexer state sets often ends in hundreds of states, all over one
// stack; asked one by one, the parser would answer the same kind of question
// hundreds of times. Asked in bulk, the terminals on which the stack can
// advance are found once, among the union of the states' possible futures,
// and each state is then one intersection: the same answers, state by state,
// as the single question (both run the table's reductions exactly, or both
// read the top states' rows where the table's cells prove an advance, which
// is cheap enough one by one). Within a commit the answers found in bulk are
// kept per stack for the last few stacks asked, so that the next entry over
// the same stack asks the parser only about terminals not met before, and a
// state asked on its own is answered from them when they cover it. The
// answers about a stack that the parse still holds outlive the commit.
//
// Callers: the commit paths (scratch given: bulk when it pays), the
// profiled twin and tests (one by one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ds/gss/leveled_gss.hpp"
#include "platform/errors.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/constraint.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::commit {

// From this many states on, the states are answered in bulk.
inline constexpr std::size_t OPEN_LEXEME_BULK_STATES = 8;

// The terminals of the union of the possible futures of `finals` (states 0
// and those whose futures hold the ignore terminal left out: they live
// anyway) on which the stack can advance, in `scratch`.
const ds::BitSet& open_lexeme_advance_set(const Constraint& record, const ds::gss::LeveledGss& gss,
                                          std::span<const std::uint32_t> finals, OpenLexemeScratch& scratch);
// The answer for state f when the answers kept about `gss` settle it.
std::optional<bool> open_lexeme_known(const Constraint& record, const ds::gss::LeveledGss& gss, std::uint32_t f,
                                      OpenLexemeScratch& scratch);
// Drops the stacks the answers were kept for (the bit sets keep their
// room), so that no stack outlives the parse that held it.
void forget_open_lexeme_answers(OpenLexemeScratch& scratch);
// Keeps the answers about stacks that `stacks` still holds and drops the
// rest. A commit inside lexemes open in many lexer states leaves their
// entries on the same stack, and the next commit asks about it again with
// futures that the last one's cover; an answer is the parser's about that
// stack and terminal alone, so it holds for as long as the stack lives.
void keep_open_lexeme_answers_of(const ParserStacks& stacks, OpenLexemeScratch& scratch);
// `final_state_viable` for state f with the advance set already found.
bool open_lexeme_meets(const Constraint& record, std::uint32_t f, const ds::BitSet& advance);
// Stops unless the futures kept are those of `finals` (of this record).
void check_open_futures_kept(const Constraint& record, std::span<const std::uint32_t> finals,
                             const OpenLexemeFutures& kept);
// The same for every state of `finals`, right after `open_lexeme_advance_set`
// was asked about them: read from the futures it keeps, which are checked
// once for the whole span (hundreds of states per question). f(q) for each
// state q that meets, in order.
template <typename F>
void for_each_open_lexeme_meeting_asked(const Constraint& record, std::span<const std::uint32_t> finals,
                                        const ds::BitSet& advance, const OpenLexemeScratch& scratch, F&& f) {
  const OpenLexemeFutures& kept = scratch.last_futures;
  check_open_futures_kept(record, finals, kept);
  // Read through plain pointers: `f` adds entries, which the compiler cannot
  // tell apart from these vectors, and would have every size read again for
  // each of hundreds of states.
  const std::uint32_t* word_index = kept.word_index.data();
  const std::uint64_t* word = kept.word.data();
  const std::uint64_t* advance_words = advance.words.data();
  const std::size_t advance_word_count = advance.words.size();
  for (std::size_t i = 0; i < finals.size(); ++i) {
    const std::uint32_t w = word_index[i];
    bool meets = true;
    if (w == OpenLexemeFutures::FULL_SET) meets = open_lexeme_meets(record, finals[i], advance);
    else if (w != OpenLexemeFutures::ALWAYS) meets = w < advance_word_count && (advance_words[w] & word[i]) != 0;
    if (meets) f(finals[i]);
  }
}

// `final_state_viable` for the one open lexeme of a single-entry commit,
// answered from `alive` when it holds the answer for this stack and a future
// equal to f's; a live answer is kept there for the next commit.
bool open_lexeme_alive(const Constraint& record, const ds::gss::LeveledGss& gss, std::uint32_t f,
                       AliveOpenLexeme& alive, OpenLexemeScratch* scratch);
// A commit whose scan from the parse's one entry took no acceptance and
// ended alive in one lexer state, over the stack `alive` names, ready as it
// stands: the end-match rule would give the parse that stack under the state
// the scan ended in, which is what the parse becomes here when the lexeme
// lives (true). False, the parse unchanged, where the rule must decide.
bool stays_in_alive_lexeme(const Constraint& record, ParserStacks& stacks, const ScanResult& scan,
                           AliveOpenLexeme& alive, OpenLexemeScratch* scratch);
// Keeps `alive` only while it names the parse's one stack, so that no other
// stack outlives the commit in it.
void keep_alive_open_lexeme_of(const ParserStacks& stacks, AliveOpenLexeme& alive);

// f(q) for each state q of `finals`, in order, where a lexeme open in q may
// still become something the stack (or the ignore terminal) takes.
template <typename F>
void for_each_viable_open_lexeme(const Constraint& record, const ds::gss::LeveledGss& gss,
                                 std::span<const std::uint32_t> finals, OpenLexemeScratch* scratch, F&& f) {
  if (scratch != nullptr && finals.size() >= OPEN_LEXEME_BULK_STATES &&
      compiler::glr::advance_needs_exact_check(record.table)) {
    // The bulk question explores for every terminal of the union, where a
    // single one stops at its first advance: when that exceeds the work
    // limit one question may take, the states are asked one by one, so the
    // answer never depends on how they were asked.
    const ds::BitSet* advance = nullptr;
    try {
      advance = &open_lexeme_advance_set(record, gss, finals, *scratch);
    } catch (const OperationError&) {
      advance = nullptr;
    }
    if (advance != nullptr) {
      for_each_open_lexeme_meeting_asked(record, finals, *advance, *scratch, f);
      return;
    }
  }
  for (std::uint32_t q : finals) {
    const std::optional<bool> known = scratch != nullptr ? open_lexeme_known(record, gss, q, *scratch) : std::nullopt;
    if (known ? *known : final_state_viable(record, gss, q)) f(q);
  }
}

}  // namespace quarvel::runtime::commit
