// The commit core with its road made explicit, and the pieces of the general
// road that the fast paths share with it.
//
// A `CommitRoad` says whether the fast paths may run and how stacks advance
// over terminals. The process road (fast paths on, the template route as the
// settings say) serves every production commit; the reference road (general
// position worklist only, table advance) is what the fast-path equivalence
// check reruns. Both give the same stacks for every input; tests drive both,
// and both advance routes, in one process through this header.
//
// Callers: commit.cpp, the fast paths (single_state_paths.cpp), tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/glr/parser/parser_table.hpp"
#include "ds/gss/gss_ops.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "platform/errors.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/commit/stack_helpers.hpp"

namespace quarvel::runtime::commit {

struct CommitRoad {
  bool fast_paths = true;
  AdvanceRoute advance;
};
CommitRoad process_commit_road();
inline CommitRoad reference_commit_road() { return CommitRoad{false, AdvanceRoute{false, false}}; }

CommitResult commit_bytes_core_on(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                  RuntimeState& state, const CommitRoad& road);
CommitResult commit_token_core_on(const Constraint& record, ParserStacks& stacks, RuntimeState& state,
                                  std::uint32_t token_id, const CommitRoad& road);

// Same keys and, per key, the same stacks (shapes may differ).
bool stacks_maps_equal(const ParserStacks& a, const ParserStacks& b);

// ---- shared by the general road and the fast paths

bool is_ignore_terminal(const Constraint& record, std::uint32_t terminal);
// True without tops; else some top state has an action on the terminal.
bool tops_row_presence(const ds::gss::TopValues& tops, const Constraint& record, std::uint32_t terminal);
// Whether a token walk may take the terminal: the ignore terminal always; on
// a carried stack, an action of its top (or no top); else an action of some
// top of the stack, whose tops are read once per scan (`tops_known`).
inline bool walk_terminal_viable(const Constraint& record, const ds::gss::VirtualStack* carried,
                                 const LeveledGss& gss, ds::gss::TopValues& tops, bool& tops_known,
                                 std::uint32_t terminal) {
  if (is_ignore_terminal(record, terminal)) return true;
  if (carried) {
    const std::optional<std::uint32_t> q = ds::gss::vstack_top(*carried);
    return !q || compiler::glr::state_action(record.table, *q, terminal) != nullptr;
  }
  if (!tops_known) {
    tops = ds::gss::gss_top_values(gss);
    tops_known = true;
  }
  return tops_row_presence(tops, record, terminal);
}
// One token of a walk: the only viable acceptance of a scan.
struct WalkToken {
  std::uint32_t terminal = 0;
  std::size_t end = 0;  // absolute
  std::optional<std::uint32_t> final_state;  // the scan reached the end of the bytes alive
  bool settled = false;
};
// Scans `bytes` from lexer state `start` at `pos` until the lexer dies or the
// bytes end. An acceptance counts when `viable(terminal)` holds and a lexeme
// can start at the byte after it (or it ends at the last byte); the token is
// settled when exactly one counts, and the scan stops at a second.
template <typename Viable>
WalkToken scan_walk_token(const automata::lexer::DFA& dfa, const std::vector<LexerByteRow>& rows,
                          const LexerAcceptLists& accepts, std::string_view bytes, std::size_t pos, std::uint32_t start, Viable&& viable) {
  WalkToken token;
  const std::size_t n = bytes.size();
  std::uint32_t state = start;
  std::size_t counted = 0;
  std::size_t i = pos;
  for (; i < n; ++i) {
    if (state >= rows.size()) break;
    const std::uint32_t next = rows[state][static_cast<unsigned char>(bytes[i])];
    if (next == NO_LEXER_STATE) break;
    if (next >= dfa.state_count()) internal_stop("commit scan: lexer byte row names a state beyond the lexer DFA");
    state = next;
    const std::size_t end = i + 1;
    if (end < n && rows[0][static_cast<unsigned char>(bytes[end])] == NO_LEXER_STATE) continue;
    accepts.for_each(dfa, state, [&](std::uint32_t terminal) {
      if (!viable(terminal)) return;
      if (++counted == 1) {
        token.terminal = terminal;
        token.end = end;
      }
    });
    if (counted > 1) return token;
  }
  if (i == n) token.final_state = state;
  token.settled = counted == 1;
  return token;
}
// Entries whose lexer cannot take the first byte contribute nothing on any
// road (no match, no open lexeme); dropping them often leaves the single
// entry that the fast paths serve, e.g. after a number that might have gone on.
void drop_entries_dead_at_first_byte(const Constraint& record, ParserStacks& stacks, std::string_view bytes);
// The future-lexeme restrictions of the stack applied to a scan from `from`.
LeveledGss prepare_gss_for_scan(const Constraint& record, const LeveledGss& gss, std::uint32_t from,
                                const ScanResult& scan);
// An open lexeme in lexer state f may still become something the stack (or
// the ignore terminal) takes.
bool final_state_viable(const Constraint& record, const LeveledGss& gss, std::uint32_t f);
// The same, naming a terminal of f's future the stack advances on where the
// parser's answer names one (see `may_advance_on_terminal_set_naming`).
bool final_state_viable_naming(const Constraint& record, const LeveledGss& gss, std::uint32_t f,
                               std::optional<std::uint32_t>& advancing);

struct ActionableMatch {
  std::uint64_t end;
  std::uint32_t terminal;
  bool is_ignore;
};
using ActionableMatches = absl::InlinedVector<ActionableMatch, 8>;
// The matches the tops may take (ignore matches always), each (end,
// terminal) once; above 8 matches duplicates are found through `seen`.
ActionableMatches filter_actionable_matches(
    const Constraint& record, const ds::gss::TopValues& tops, const std::vector<ScanMatch>& matches,
    platform::FlatHashSet<std::pair<std::uint64_t, std::uint32_t>, PairHashWide>& seen);

// Adds a non-empty stack under `tsid`, united with the one already there.
void unite_into_entries(StackEntries& entries, std::uint32_t tsid, LeveledGss gss);
// The same for a stack known to be non-empty, inline: the open lexemes of a
// scan over lexer state sets add hundreds of entries over one stack, mostly
// above every key held, and a call per entry cost more than the append.
inline void unite_live_into_entries(StackEntries& entries, std::uint32_t tsid, const LeveledGss& gss) {
  if (entries.empty() || entries.back().first < tsid) entries.emplace_back(tsid, gss);
  else unite_into_entries(entries, tsid, gss);
}
// `stacks` becomes the entries (ascending, as `stacks` keeps them), in the
// room it has.
void replace_stacks(ParserStacks& stacks, StackEntries& entries);

template <typename Map>
void union_into_stacks_map(Map& map, std::uint32_t tsid, LeveledGss gss) {
  if (ds::gss::gss_is_empty(gss)) return;
  auto [it, inserted] = map.try_emplace(tsid, gss);
  if (!inserted) ds::gss::union_into(it->second, std::move(gss));
}

// The state's entry scratch, empty, for one path of one commit; emptied
// again (its room kept) when the path ends, so that no stack outlives the
// commit in it.
class BorrowedEntries {
 public:
  explicit BorrowedEntries(StackEntries& scratch) : entries_(scratch) { empty(); }
  ~BorrowedEntries() { empty(); }
  BorrowedEntries(const BorrowedEntries&) = delete;
  BorrowedEntries& operator=(const BorrowedEntries&) = delete;
  StackEntries& get() { return entries_; }

 private:
  // Popped rather than cleared: an inlined vector's clear gives its heap
  // buffer back (and a ranged erase costs more than the entry or two a path
  // mostly leaves).
  void empty() {
    while (!entries_.empty()) entries_.pop_back();
  }
  StackEntries& entries_;
};

}  // namespace quarvel::runtime::commit
