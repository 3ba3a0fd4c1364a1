#include "runtime/state.hpp"

#include <utility>

#include "ds/gss/explicit_stacks.hpp"
#include "platform/errors.hpp"
#include "runtime/mask/entry.hpp"

namespace quarvel::runtime {
namespace {

// The commit's buffers, sized once here so that the first tokens of a
// sequence find them as later tokens do: a scan records a few acceptances per
// byte, and a parse rarely lives in more than a few tokenizer states.
constexpr std::size_t SCAN_MATCHES_RESERVED = 64;
constexpr std::size_t PARSE_ENTRIES_RESERVED = 4;

void reserve_commit_scratch(RuntimeState& state) {
  state.scan_scratch.matches.reserve(SCAN_MATCHES_RESERVED);
  state.stacks.reserve(PARSE_ENTRIES_RESERVED);
  state.worklist_entries.reserve(PARSE_ENTRIES_RESERVED);
}

// The buffers of a commit that grow with the parse (the parse's own room,
// the worklist's positions, the scan's matches and
// end states, the state sets of an epsilon lexer's scans, a path's entries,
// the worklist's tables, the long-text sweep's run arrays, the open-lexeme
// questions' terminal sets and the room of their answers, the answers
// themselves forgotten), taken from the last state that ended on this
// thread. A sequence's first commits would otherwise grow
// each one from nothing; a server that makes a state per request then
// allocates only when a request's parse outgrows all before it. Each is
// emptied or overwritten before every use, so which state grew them does
// not show.
struct CommitBuffers {
  std::vector<ScanMatch> matches;
  std::vector<std::uint32_t> final_states;
  EpsilonScanScratch epsilon_scan;
  StackEntries entries;
  ParserStacks parse, worklist_entries;
  std::vector<ParserStacks> positions;
  // The worklist's hash tables (see `RuntimeState`).
  decltype(RuntimeState::advance_memo) advance_memo;
  decltype(RuntimeState::next_stacks) next_stacks;
  decltype(RuntimeState::pair_scratch) pair_scratch;
  decltype(RuntimeState::terminal_results) terminal_results;
  SplitSweepScratch split_sweep;
  ds::BitSet futures, found;
  std::array<ds::BitSet, OpenLexemeScratch::ANSWERED_STACKS> asked, advance;
  OpenLexemeFutures last_futures;
  std::array<OpenLexemeFutures, OpenLexemeScratch::EARLIER_FUTURES> earlier_futures;
  bool held = false;
};

// Trivially destructible, so that a state ending during the thread's own
// teardown can still see that the stash is gone.
struct CommitBufferStash {
  CommitBuffers* kept = nullptr;
  bool closed = false;
};
thread_local CommitBufferStash t_commit_buffers;

struct CommitBufferDrain {
  ~CommitBufferDrain() {
    delete t_commit_buffers.kept;
    t_commit_buffers.kept = nullptr;
    t_commit_buffers.closed = true;
  }
};

void swap_futures_room(OpenLexemeFutures& mine, OpenLexemeFutures& kept) {
  mine.finals.swap(kept.finals);
  mine.futures.words.swap(kept.futures.words);
  mine.word_index.swap(kept.word_index);
  mine.word.swap(kept.word);
}

void swap_commit_buffers(RuntimeState& state, CommitBuffers& b) {
  state.scan_scratch.matches.swap(b.matches);
  state.scan_scratch.final_states.swap(b.final_states);
  state.epsilon_scan.current.swap(b.epsilon_scan.current);
  state.epsilon_scan.next.swap(b.epsilon_scan.next);
  state.entry_scratch.swap(b.entries);
  // The parse's room changes hands; its entries stay with the state.
  for (auto& [s, g] : state.stacks) b.parse.push_back(s, std::move(g));
  state.stacks.clear();
  state.stacks.swap(b.parse);
  state.worklist_entries.swap(b.worklist_entries);
  state.position_stacks.swap(b.positions);
  state.advance_memo.swap(b.advance_memo);
  state.next_stacks.swap(b.next_stacks);
  state.pair_scratch.swap(b.pair_scratch);
  state.terminal_results.swap(b.terminal_results);
  std::swap(state.split_sweep, b.split_sweep);
  state.open_lexemes.futures.words.swap(b.futures.words);
  state.open_lexemes.found.words.swap(b.found.words);
  for (std::size_t i = 0; i < OpenLexemeScratch::ANSWERED_STACKS; ++i) {
    state.open_lexemes.answers[i].asked.words.swap(b.asked[i].words);
    state.open_lexemes.answers[i].advance.words.swap(b.advance[i].words);
  }
  swap_futures_room(state.open_lexemes.last_futures, b.last_futures);
  for (std::size_t i = 0; i < OpenLexemeScratch::EARLIER_FUTURES; ++i)
    swap_futures_room(state.open_lexemes.earlier_futures[i], b.earlier_futures[i]);
}

void take_commit_buffers(RuntimeState& state) {
  CommitBuffers* b = t_commit_buffers.kept;
  if (b == nullptr || !b->held) return;
  swap_commit_buffers(state, *b);
  b->held = false;
}

void keep_commit_buffers(RuntimeState& state) {
  if (t_commit_buffers.closed) return;
  // Constructed after the stash, so it empties the stash at thread end.
  thread_local CommitBufferDrain drain;
  (void)drain;
  if (t_commit_buffers.kept == nullptr) t_commit_buffers.kept = new CommitBuffers();
  CommitBuffers& b = *t_commit_buffers.kept;
  if (b.held) return;
  state.scan_scratch.matches.clear();
  empty_keeping_room(state.scan_scratch.final_states);
  state.epsilon_scan.current.clear();
  state.epsilon_scan.next.clear();
  empty_keeping_room(state.entry_scratch);
  state.stacks.clear();
  state.worklist_entries.clear();
  for (ParserStacks& p : state.position_stacks) p.clear();
  // The tables and the sweep hold stacks: emptied, their room kept.
  empty_keeping_room(state.advance_memo);
  empty_keeping_room(state.next_stacks);
  empty_keeping_room(state.pair_scratch);
  empty_keeping_room(state.terminal_results);
  state.split_sweep.run_gss.clear();
  state.split_sweep.origin_gss.clear();
  state.open_lexemes.futures.words.clear();
  state.open_lexemes.futures.len = 0;
  state.open_lexemes.found.words.clear();
  state.open_lexemes.found.len = 0;
  for (OpenLexemeAnswers& a : state.open_lexemes.answers) {
    a.stack = ds::gss::LeveledGss();
    a.asked.words.clear();
    a.asked.len = 0;
    a.advance.words.clear();
    a.advance.len = 0;
  }
  state.open_lexemes.answers_kept = false;
  forget_open_lexeme_futures(state.open_lexemes.last_futures);
  for (OpenLexemeFutures& f : state.open_lexemes.earlier_futures) forget_open_lexeme_futures(f);
  swap_commit_buffers(state, b);
  b.held = true;
}

std::unique_ptr<RuntimeState> blank_state(const Constraint& record, std::uint64_t max_rollback_tokens) {
  auto state = std::make_unique<RuntimeState>();
  state->constraint = &record;
  state->stacks = initial_parser_stacks();
  state->max_rollback_tokens = max_rollback_tokens;
  reserve_commit_scratch(*state);
  take_commit_buffers(*state);
  return state;
}

}  // namespace

ParserStacks initial_parser_stacks() {
  ParserStacks stacks;
  stacks.emplace(0, ds::gss::initial_parser_gss());
  return stacks;
}

std::unique_ptr<RuntimeState> new_runtime_state(const Constraint& record, std::uint64_t max_rollback_tokens) {
  auto state = blank_state(record, max_rollback_tokens);
  mask::prime_last_mask(*state);
  return state;
}

std::unique_ptr<RuntimeState> new_dynamic_runtime_state(const Constraint& record) { return blank_state(record, 0); }

std::unique_ptr<RuntimeState> clone_state_for_query(const RuntimeState& source) {
  auto state = blank_state(*source.constraint, source.max_rollback_tokens);
  state->stacks = source.stacks;
  state->history = source.history;
  state->commit_counter = source.commit_counter;
  return state;
}

RuntimeState::~RuntimeState() { keep_commit_buffers(*this); }

void clear_step_caches(RuntimeState& state) {
  state.scan_scratch.matches.clear();
  empty_keeping_room(state.scan_scratch.final_states);
  for (auto& m : state.position_stacks) m.clear();
  empty_keeping_room(state.advance_memo);
  empty_keeping_room(state.next_stacks);
  empty_keeping_room(state.pair_scratch);
  empty_keeping_room(state.terminal_results);
  state.alive_open_lexeme = AliveOpenLexeme{};
}

void take_history_snapshot(RuntimeState& state) {
  if (state.max_rollback_tokens == 0) return;
  if (state.history.size() >= state.max_rollback_tokens) state.history.pop_front();
  state.history.push_back(HistorySnapshot{state.stacks, state.commit_counter});
}

}  // namespace quarvel::runtime
