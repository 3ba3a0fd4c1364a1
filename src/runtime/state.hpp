// The per-sequence run-time state: the live parse, the rollback history,
// the commit counter, the last-mask cache, the mask generator's buffers and
// the commit core's scratch containers.
//
// Invariants: `stacks` only changes by replacement; empty means failed.
// `history` holds at most `max_rollback_tokens` snapshots, oldest first.
// The last-mask cache hits only under the current `commit_counter`. Under a
// shared borrow only the two mutexes are written, never both at once.
// `constraint` is non-owning: the Python state object keeps the counted
// record reference beside the state.
//
// Callers: the Python layer (`start`), commits, masks and queries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/bit_set.hpp"
#include "ds/gss/leveled_gss.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "platform/hash.hpp"
#include "runtime/constraint.hpp"
#include "runtime/parser_stacks.hpp"

namespace quarvel::runtime {


struct HistorySnapshot {
  ParserStacks stacks;
  std::uint64_t commit_counter = 0;
};

struct ScanMatch {
  std::uint64_t end;
  std::uint32_t terminal;
  std::uint32_t lexer_state;
};
// The end states are of the epsilon scan's own set type, so that they
// change hands with its scratch by a swap instead of a copy of hundreds of
// states; kept in the state's scratch, their room serves every commit.
struct ScanResult {
  std::vector<ScanMatch> matches;
  std::vector<std::uint32_t> final_states;
};

// The last mask of the state: its W words, the internal-token set it was
// built from (empty when the storing route kept none) and the commit counter
// it belongs to. Current exactly when present and keyed by the counter; once
// present it only goes away by rollback, and its buffers only grow.
struct LastMaskCache {
  bool present = false;
  std::vector<std::uint32_t> words;
  std::vector<std::uint64_t> dense;
  std::uint64_t key = 0;
  // The stack paths that the direct route read for `words`, when that route
  // stored them (every other store clears the flag). The route's mask is a
  // function of those paths alone, so a later fill whose paths are equal
  // copies the words and re-keys the cache.
  bool direct_paths_valid = false;
  ds::gss::StackPathOutput direct_paths;
};

// Working vectors of a mask computation, moved out while a route computes
// and moved back afterwards, so that their allocations live from fill to fill.
struct MaskScratch {
  std::vector<std::uint64_t> dense_words;
  std::vector<std::uint32_t> conversion;
  // The direct route's accumulator words, their narrowing by the next
  // weight, and the seed's removed tokens.
  std::vector<std::uint64_t> accumulator, narrowed, removed;
};

// A mutex that remembers an internal stop thrown while it was held; every
// later attempt to take it stops too (see mask/last_mask.hpp).
struct FailureMarkingMutex {
  std::mutex mutex;
  bool failed = false;
};

// The state sets of the commit's scans of a lexer with epsilon states (kept
// across commits with their capacity).
struct EpsilonScanScratch {
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> next;
};

// Scratch of the commit's forward sweep over a long text (capacity kept).
struct SplitSweepScratch {
  std::vector<std::uint32_t> run_begin;  // per position, first run index
  std::vector<std::uint32_t> run_state;  // lexer state of each run
  std::vector<std::uint32_t> run_next;   // run index one byte on, or none
  std::vector<std::uint32_t> run_final;  // lexer state at the end, or none
  std::vector<ds::gss::LeveledGss> run_gss;
  std::vector<std::uint32_t> run_head, run_tail;  // origins merged into each run
  std::vector<ds::gss::LeveledGss> origin_gss;
  std::vector<std::uint32_t> origin_next;
  platform::FlatHashMap<std::uint32_t, std::uint32_t, platform::MultiplicativeHash> index_of;
};

// The parser's answers about one stack, kept by the open-lexeme questions:
// the terminals asked and, of those, the ones the stack can advance on.
// Stacks never change, so the answers hold as long as the handle is kept.
struct OpenLexemeAnswers {
  ds::gss::LeveledGss stack;
  ds::BitSet asked;
  ds::BitSet advance;
};

// Scratch of the commit's open-lexeme questions asked in bulk (capacity
// kept): the union of the possible futures asked about, the spelled-out form
// of a set held as ids, the parser's answer to the last question, and the
// answers of the last few stacks asked in bulk
// within the commit (the entries of a parse open in hundreds of lexer states
// share a few stacks).
//
// The open states of the last bulk question, with the union of their futures
// and each one's future in brief, outlive the commit: a parse reopens the
// same lexeme in the same hundreds of states (a key after every comma), and
// the next question over them then neither ORs nor intersects their full
// sets again. They depend on the lexer alone (`lexer`), and are forgotten
// when the buffers pass to another state.
struct OpenLexemeFutures {
  // A state's future in brief: always alive (state 0, or the ignore
  // terminal ahead), its one nonzero word, or the full set to be read.
  static constexpr std::uint32_t ALWAYS = 0xFFFFFFFFu;
  static constexpr std::uint32_t FULL_SET = 0xFFFFFFFEu;
  const void* lexer = nullptr;  // none: nothing kept
  std::vector<std::uint32_t> finals;
  ds::BitSet futures;
  std::vector<std::uint32_t> word_index;  // per final: a word, ALWAYS or FULL_SET
  std::vector<std::uint64_t> word;        // per final: that word's bits
};

// Keeps the room.
inline void forget_open_lexeme_futures(OpenLexemeFutures& f) { f.lexer = nullptr; }

struct OpenLexemeScratch {
  static constexpr std::size_t ANSWERED_STACKS = 4;
  static constexpr std::size_t EARLIER_FUTURES = 7;
  ds::BitSet futures;
  ds::BitSet spelled_out;
  ds::BitSet found;
  std::array<OpenLexemeAnswers, ANSWERED_STACKS> answers;
  std::size_t next_answers = 0;
  bool answers_kept = false;  // some slot holds a stack
  OpenLexemeFutures last_futures;
  // The futures of the last few other state lists asked about, most often
  // those of the commit's other entries: one commit asks about two or three
  // lists in turn, and the last alone would be built again at each. The
  // lists trade rooms with the last one; every room holds the longest list
  // asked yet, so that no trade leaves a list in a room too small for it,
  // and the rooms pass with the commit buffers to the next state.
  std::array<OpenLexemeFutures, EARLIER_FUTURES> earlier_futures;
  std::size_t next_earlier = 0;
};

// The open lexeme that the last commit left alive over the parse's one
// stack: the stack can advance on some terminal of `future`. The handle
// keeps that stack alive (stacks never change), so its address names it
// for as long as it is kept; a next commit that stays inside the lexeme over
// the same stack and the same future takes the answer instead of asking the
// parser again. Empty (no stack) when nothing is known; a rollback forgets it.
// `advancing`, when the parser named one, is a terminal the stack advances
// on: deeper into a lexeme its future narrows, and every future that still
// holds that terminal lives on the same stack.
struct AliveOpenLexeme {
  const Constraint* record = nullptr;
  ds::gss::LeveledGss stack;
  const automata::lexer::GroupSet* future = nullptr;
  std::optional<std::uint32_t> advancing;
};

// The new entries of a commit path that decides, ascending by tokenizer
// state; each tokenizer state once.
using StackEntries = absl::InlinedVector<std::pair<std::uint32_t, ds::gss::LeveledGss>, 4>;

// The byte positions of a short commit that the bucket path keeps entries
// for: up to eight bytes in, and the end.
inline constexpr std::size_t BUCKET_PATH_POSITIONS = 9;

struct RuntimeState {
  // ---- commit scratch, emptied (capacity kept) by `clear_step_caches`
  // The scan of the commit path at work, read in place: the paths take
  // turns with it and none scans while another holds a scan in it.
  ScanResult scan_scratch;
  std::vector<ParserStacks> position_stacks;
  platform::FlatHashMap<std::pair<std::uintptr_t, std::uint32_t>,
                      std::pair<ds::gss::LeveledGss, ds::gss::LeveledGss>, PairHashWide>
      advance_memo;
  platform::FlatHashMap<std::uint32_t, ds::gss::LeveledGss, platform::MultiplicativeHash> next_stacks;
  platform::FlatHashSet<std::pair<std::uint64_t, std::uint32_t>, PairHashWide> pair_scratch;
  platform::FlatHashMap<std::uint32_t, ds::gss::LeveledGss, platform::MultiplicativeHash> terminal_results;
  SplitSweepScratch split_sweep;
  EpsilonScanScratch epsilon_scan;
  OpenLexemeScratch open_lexemes;
  AliveOpenLexeme alive_open_lexeme;
  ds::gss::VirtualStack walk_stack;  // the token walk's carried stack
  // The entries of the worklist position at work, their room kept.
  ParserStacks worklist_entries;
  // The entries a path builds (a parse open in hundreds of lexer states has
  // as many), their room kept from commit to commit.
  StackEntries entry_scratch;
  // The bucket path's entries per position, empty between commits, their
  // room kept.
  std::array<StackEntries, BUCKET_PATH_POSITIONS> bucket_entries;

  // The dense token-byte table of `token_table_record` (null where its map
  // serves), found on the first token commit: each later commit reads the
  // bytes from it without asking the record's cache again.
  const Constraint* token_table_record = nullptr;
  const TokenBytesIndex* token_table = nullptr;

  std::deque<HistorySnapshot> history;
  const Constraint* constraint = nullptr;
  ParserStacks stacks;
  std::uint64_t commit_counter = 0;
  // Masks are filled under a shared borrow, so the cache and the scratch
  // change behind `const` under their own locks.
  mutable FailureMarkingMutex last_mask_mutex;
  mutable LastMaskCache last_mask;
  mutable FailureMarkingMutex mask_scratch_mutex;
  mutable MaskScratch mask_scratch;
  std::uint64_t max_rollback_tokens = 0;

  // ---- completion memo: the answer of `state_is_complete` for one commit
  // step and key-0 graph, so that a loop asking again at the same step does
  // no work. Readers share the state; one that finds the memo busy computes
  // the answer itself rather than wait. Rollback forgets it (the counter
  // goes back there).
  mutable std::atomic_flag completion_busy;
  mutable std::uint64_t completion_counter = 0;
  mutable const void* completion_graph = nullptr;
  mutable bool completion_answer = false;

  // Hands the commit's emptied buffers to the next state made on this
  // thread (see `blank_state`).
  ~RuntimeState();
};

ParserStacks initial_parser_stacks();
// The body of `Constraint.start`; primes the mask of the initial state.
std::unique_ptr<RuntimeState> new_runtime_state(const Constraint& record, std::uint64_t max_rollback_tokens);
// The body of `DynamicConstraint.start`: no rollback, no priming.
std::unique_ptr<RuntimeState> new_dynamic_runtime_state(const Constraint& record);
std::unique_ptr<RuntimeState> clone_state_for_query(const RuntimeState& state);
void clear_step_caches(RuntimeState& state);
// Empties a table or an inlined vector of the commit scratch keeping its
// room: a hash table's clear gives back more than 127 slots and an inlined
// vector's clear its heap buffer, and a commit over a parse open in hundreds
// of lexer states fills that many again.
template <typename Table>
void empty_keeping_room(Table& table) {
  if (!table.empty()) table.erase(table.begin(), table.end());
}
// Drops the oldest snapshot when full, then records the current parse.
void take_history_snapshot(RuntimeState& state);

}  // namespace quarvel::runtime
