#include "runtime/commit/commit.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "automata/lexer/scans.hpp"
#include "compiler/glr/parser/advance_checks.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "platform/truthy_setting.hpp"
#include "runtime/commit/bucket_path.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/commit/end_match_path.hpp"
#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/single_state_paths.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "runtime/queries.hpp"
#include "runtime/token_bytes_index.hpp"

namespace quarvel::runtime::commit {

using ds::gss::LeveledGss;

bool is_ignore_terminal(const Constraint& record, std::uint32_t terminal) {
  return record.ignore_terminal && *record.ignore_terminal == terminal;
}

bool tops_row_presence(const ds::gss::TopValues& tops, const Constraint& record, std::uint32_t terminal) {
  if (tops.empty()) return true;
  for (std::uint32_t s : tops)
    if (compiler::glr::state_action(record.table, s, terminal)) return true;
  return false;
}

void drop_entries_dead_at_first_byte(const Constraint& record, ParserStacks& stacks, std::string_view bytes) {
  if (stacks.size() < 2) return;
  const bool epsilon = record_has_epsilon_states(record);
  const auto& rows = record.tokenizer_fast_transitions;
  const auto byte = static_cast<unsigned char>(bytes.front());
  // A lexeme open in hundreds of lexer states leaves as many entries, and
  // a byte that few of them take ends the rest here, before each would be
  // scanned and its stack read on its own.
  std::optional<automata::lexer::FirstByteDeaths> deaths;
  if (epsilon) deaths.emplace(*record.tokenizer, byte);
  const auto alive = [&](std::uint32_t s) {
    if (deaths) return !deaths->dies(s);
    return s < rows.size() && rows[s][byte] != NO_LEXER_STATE;
  };
  stacks.keep_if(alive);
}

LeveledGss prepare_gss_for_scan(const Constraint& record, const LeveledGss& gss, std::uint32_t from,
                                const ScanResult& scan) {
  const ds::gss::TopValues tops = ds::gss::gss_top_values(gss);
  absl::InlinedVector<std::uint32_t, 8> terminals;
  for (const ScanMatch& m : scan.matches) {
    if (is_ignore_terminal(record, m.terminal)) continue;
    if (!tops_row_presence(tops, record, m.terminal)) continue;
    terminals.push_back(m.terminal);
  }
  if (terminals.empty() && gss_ready_for_terminal(gss)) return gss;
  return ds::gss::map_gss_memo_advance(gss, from, std::span<const std::uint32_t>(terminals.data(), terminals.size()),
                                       std::span<const std::uint32_t>(scan.final_states.data(), scan.final_states.size()));
}

bool final_state_viable(const Constraint& record, const LeveledGss& gss, std::uint32_t f) {
  std::optional<std::uint32_t> advancing;
  return final_state_viable_naming(record, gss, f, advancing);
}

bool final_state_viable_naming(const Constraint& record, const LeveledGss& gss, std::uint32_t f,
                               std::optional<std::uint32_t>& advancing) {
  advancing.reset();
  if (f == 0) return true;
  const auto& states = record.tokenizer->dfa().states;
  if (f >= states.size()) internal_stop("commit: final lexer state beyond the lexer DFA");
  // An unfinished ignore lexeme (a comment split across tokens) leaves the
  // parse as it is once it ends, so it lives whenever the parse does.
  if (record.ignore_terminal && states[f].possible_future.contains(*record.ignore_terminal)) return true;
  return compiler::glr::may_advance_on_terminal_set_naming(record.table, gss, states[f].possible_future, advancing);
}

void unite_into_entries(StackEntries& entries, std::uint32_t tsid, LeveledGss gss) {
  if (ds::gss::gss_is_empty(gss)) return;
  // Kept ordered by tokenizer state: a commit that opens a lexeme in
  // hundreds of lexer states adds them in ascending order, so each finds its
  // place at the end instead of in a scan of all before it.
  if (entries.empty() || entries.back().first < tsid) {
    // Inserting at the end builds a moved copy and shifts nothing: the
    // append does without the copy.
    entries.emplace_back(tsid, std::move(gss));
    return;
  }
  const auto at = std::lower_bound(entries.begin(), entries.end(), tsid,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  if (at->first == tsid) {
    ds::gss::union_into(at->second, std::move(gss));
    return;
  }
  entries.emplace(at, tsid, std::move(gss));
}

// Up to this many entries, appends one by one cost less than the setup of
// one pass.
constexpr std::size_t REPLACE_BY_APPENDS = 4;

void replace_stacks(ParserStacks& stacks, StackEntries& entries) {
  // A parse of one entry mostly stays one: rewritten in place.
  if (stacks.size() == 1 && entries.size() == 1) {
    stacks.front() = std::move(entries.front());
    return;
  }
  if (entries.size() <= REPLACE_BY_APPENDS) {
    stacks.clear();
    for (auto& [s, g] : entries) stacks.push_back(s, std::move(g));
    return;
  }
  // The hundreds of entries that the open lexemes of a scan over lexer
  // state sets leave: moved in one pass, and the moved-from ones erased at
  // once (room kept) rather than popped one by one.
  stacks.assign_moved(entries.begin(), entries.end());
  entries.erase(entries.begin(), entries.end());
}

CommitRoad process_commit_road() { return CommitRoad{true, process_advance_route()}; }

ActionableMatches filter_actionable_matches(const Constraint& record, const ds::gss::TopValues& tops,
                                            const std::vector<ScanMatch>& matches,
                                            platform::FlatHashSet<std::pair<std::uint64_t, std::uint32_t>, PairHashWide>& seen) {
  ActionableMatches out;
  const bool use_set = matches.size() > 8;
  if (use_set) empty_keeping_room(seen);
  for (const ScanMatch& m : matches) {
    const bool ignore = is_ignore_terminal(record, m.terminal);
    if (!ignore && !tops_row_presence(tops, record, m.terminal)) continue;
    if (use_set) {
      if (!seen.insert({m.end, m.terminal}).second) continue;
    } else if (std::any_of(out.begin(), out.end(),
                           [&](const ActionableMatch& a) { return a.end == m.end && a.terminal == m.terminal; })) {
      continue;
    }
    out.push_back(ActionableMatch{m.end, m.terminal, ignore});
  }
  return out;
}

namespace {

std::optional<LeveledGss> advance_on_terminal_memo(const Constraint& record, const LeveledGss& gss,
                                                   std::uint32_t terminal, const ScanResult& scan,
                                                   RuntimeState& state, const AdvanceRoute& route) {
  if (auto it = state.terminal_results.find(terminal); it != state.terminal_results.end()) {
    if (ds::gss::gss_is_empty(it->second)) return std::nullopt;
    return it->second;
  }
  auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(gss.get()), terminal);
  auto memo = state.advance_memo.find(key);
  if (memo == state.advance_memo.end())
    memo = state.advance_memo.emplace(key, std::make_pair(gss, advance_on_terminal(record, gss, terminal, route))).first;
  LeveledGss result = disallow_future_lexemes(
      record, std::span<const std::uint32_t>(scan.final_states.data(), scan.final_states.size()), terminal,
      memo->second.second);
  state.terminal_results.emplace(terminal, result);
  if (ds::gss::gss_is_empty(result)) return std::nullopt;
  return result;
}

// One position of the worklist: every entry at `k` scanned to the end of the
// bytes, each match advanced into the position where it ends, each open
// lexeme at the end kept when it may still become a terminal (asked in bulk
// with `open_lexemes`).
void worklist_position(const Constraint& record, std::string_view bytes, RuntimeState& state, std::size_t k,
                       std::vector<ParserStacks>& positions, const AdvanceRoute& route,
                       OpenLexemeScratch* open_lexemes) {
  const std::size_t n = bytes.size();
  // Moved entry by entry, so that each keeps its own room.
  ParserStacks& entries = state.worklist_entries;
  entries.clear();
  for (auto& [s, g] : positions[k]) entries.push_back(s, std::move(g));
  positions[k].clear();
  // The entries of a position hold each tokenizer state once, so each scan
  // serves one entry only: it goes into the state's scan scratch, keeping
  // its allocation.
  ScanResult& fresh = state.scan_scratch;
  for (auto& [s, g0] : entries) {
    LeveledGss g = g0;
    fast_path_scan_matches(record, bytes.substr(k), s, fresh, &state.epsilon_scan);
    const ScanResult* scan = &fresh;
    if (k == 0 && !gss_ready_for_terminal(g)) {
      g = prepare_gss_for_scan(record, g, s, *scan);
      if (ds::gss::gss_is_empty(g)) continue;
    }
    const ds::gss::TopValues tops = ds::gss::gss_top_values(g);
    empty_keeping_room(state.terminal_results);
    const ActionableMatches actionable = filter_actionable_matches(record, tops, scan->matches, state.pair_scratch);
    for (const ActionableMatch& m : actionable) {
      const std::size_t e = k + m.end;
      if (e > n) internal_stop("commit: lexeme end beyond the committed bytes");
      std::optional<LeveledGss> r = m.is_ignore ? std::optional<LeveledGss>(g)
                                                : advance_on_terminal_memo(record, g, m.terminal, *scan, state, route);
      if (!r) continue;
      if (e == n) union_into_stacks_map(state.next_stacks, 0, std::move(*r));
      else union_into_stacks_map(positions[e], 0, std::move(*r));
    }
    for_each_viable_open_lexeme(record, g, final_states_of(*scan), open_lexemes,
                                [&](std::uint32_t f) { union_into_stacks_map(state.next_stacks, f, g); });
  }
  entries.clear();
}

// Below this many bytes past the first position the worklist is cheap
// enough and allocates nothing new.
constexpr std::size_t SPLIT_SWEEP_MIN_BYTES = 48;
constexpr std::uint32_t NO_RUN = 0xFFFFFFFFu;

// The positions after the first in one forward pass. A run is a lexeme
// begun in lexer state 0 at some position; runs that meet in one lexer state
// share their future (the lexer is deterministic), so they are carried as
// one union of stacks and advanced once per match, which gives the union of
// their separate advances. What a run needs from the future, the lexer state
// it reaches at the end of the bytes, comes from a first pass over every run
// that can exist; the final open-lexeme test stays per origin, as it judges
// each origin's stacks on their own.
// Run slots hold no handle until stacks reach them.
bool no_stacks(const LeveledGss& g) { return g.get() == nullptr || ds::gss::gss_is_empty(g); }

void split_sweep(const Constraint& record, std::string_view bytes, RuntimeState& state, std::size_t p0,
                 std::vector<ParserStacks>& positions, const AdvanceRoute& route) {
  const std::size_t n = bytes.size();
  const auto& rows = record.tokenizer_fast_transitions;
  const automata::lexer::DFA& dfa = record.tokenizer->dfa();
  const auto& dfa_states = dfa.states;
  const LexerAcceptLists& accepts = record.tokenizer_accepts;
  SplitSweepScratch& w = state.split_sweep;
  w.run_begin.clear();
  w.run_state.clear();
  w.run_next.clear();
  // Runs at position p0 + 1 + i begin at w.run_begin[i]; lexer state 0 is
  // always there, as a lexeme may end at any position.
  for (std::size_t j = p0 + 1; j <= n; ++j) {
    const std::uint32_t begin = static_cast<std::uint32_t>(w.run_state.size());
    w.run_begin.push_back(begin);
    w.index_of.clear();
    w.index_of.emplace(0, begin);
    w.run_state.push_back(0);
    w.run_next.push_back(NO_RUN);
    if (j > p0 + 1) {
      const std::uint32_t prev = w.run_begin[j - p0 - 2];
      const auto byte = static_cast<unsigned char>(bytes[j - 1]);
      for (std::uint32_t i = prev; i < begin; ++i) {
        const std::uint32_t q = w.run_state[i];
        const std::uint32_t d = q < rows.size() ? rows[q][byte] : NO_LEXER_STATE;
        if (d == NO_LEXER_STATE) continue;
        if (d >= dfa_states.size()) internal_stop("commit scan: lexer byte row names a state beyond the lexer DFA");
        auto [it, inserted] = w.index_of.try_emplace(d, static_cast<std::uint32_t>(w.run_state.size()));
        if (inserted) {
          w.run_state.push_back(d);
          w.run_next.push_back(NO_RUN);
        }
        w.run_next[i] = it->second;
      }
    }
  }
  w.run_next.resize(w.run_state.size(), NO_RUN);
  const std::uint32_t runs = static_cast<std::uint32_t>(w.run_state.size());
  const std::uint32_t last_begin = w.run_begin.back();
  w.run_final.assign(runs, NO_RUN);
  for (std::uint32_t i = runs; i-- > 0;)
    w.run_final[i] = i >= last_begin ? w.run_state[i] : (w.run_next[i] == NO_RUN ? NO_RUN : w.run_final[w.run_next[i]]);
  w.run_gss.clear();
  w.run_gss.resize(runs);
  w.run_head.assign(runs, NO_RUN);
  w.run_tail.assign(runs, NO_RUN);
  w.origin_gss.clear();
  w.origin_next.clear();

  auto take_origin = [&](std::size_t j, std::uint32_t run) {
    auto it = positions[j].find(0);
    if (positions[j].size() != (it == positions[j].end() ? 0u : 1u))
      internal_stop("commit: a lexeme end outside lexer state 0");
    if (it == positions[j].end()) return;
    LeveledGss g = std::move(it->second);
    positions[j].clear();
    if (ds::gss::gss_is_empty(g)) return;
    const std::uint32_t o = static_cast<std::uint32_t>(w.origin_gss.size());
    w.origin_gss.push_back(g);
    w.origin_next.push_back(NO_RUN);
    if (w.run_head[run] == NO_RUN) w.run_head[run] = o;
    else w.origin_next[w.run_tail[run]] = o;
    w.run_tail[run] = o;
    if (no_stacks(w.run_gss[run])) w.run_gss[run] = std::move(g);
    else ds::gss::union_into(w.run_gss[run], std::move(g));
  };

  // The last few advances of a run: a lexeme that can end at every byte
  // leaves the same stacks at every position, so the union a run carries
  // holds from one position to the next what it held before, and its
  // advance is the one already made.
  struct RecentAdvance {
    LeveledGss from, result;
    std::uint32_t terminal = 0, final_state = NO_RUN;
  };
  std::array<RecentAdvance, 4> recent{};
  std::size_t recent_next = 0;
  auto advance_run = [&](const LeveledGss& u, std::uint32_t t, std::uint32_t final_state,
                         std::span<const std::uint32_t> finals) {
    for (const RecentAdvance& e : recent)
      if (e.from.get() != nullptr && e.terminal == t && e.final_state == final_state && ds::gss::gss_eq(e.from, u))
        return e.result;
    LeveledGss r = disallow_future_lexemes(record, finals, t, advance_on_terminal(record, u, t, route));
    recent[recent_next] = RecentAdvance{u, r, t, final_state};
    recent_next = (recent_next + 1) % recent.size();
    return r;
  };

  // Position j: the lexemes ended here begin state-0 runs (run index
  // `run_begin`, where lexer state 0 always stands first); then every run
  // takes byte j, runs meeting in a lexer state merge, and each run that
  // now accepts a terminal advances on it into position j + 1.
  for (std::size_t j = p0 + 1; j < n; ++j) {
    const std::uint32_t begin = w.run_begin[j - p0 - 1];
    const std::uint32_t end = w.run_begin[j - p0];
    take_origin(j, begin);
    for (std::uint32_t i = begin; i < end; ++i) {
      if (no_stacks(w.run_gss[i])) continue;
      const std::uint32_t to = w.run_next[i];
      if (to == NO_RUN) {
        w.run_gss[i] = LeveledGss();
        continue;
      }
      if (no_stacks(w.run_gss[to])) w.run_gss[to] = std::move(w.run_gss[i]);
      else ds::gss::union_into(w.run_gss[to], std::move(w.run_gss[i]));
      w.run_gss[i] = LeveledGss();
      if (w.run_head[i] != NO_RUN) {
        if (w.run_head[to] == NO_RUN) w.run_head[to] = w.run_head[i];
        else w.origin_next[w.run_tail[to]] = w.run_head[i];
        w.run_tail[to] = w.run_tail[i];
      }
    }
    const std::uint32_t next_end = j + 1 <= n - 1 ? w.run_begin[j - p0 + 1] : runs;
    for (std::uint32_t i = end; i < next_end; ++i) {
      const LeveledGss& u = w.run_gss[i];
      if (no_stacks(u)) continue;
      const std::uint32_t run_state = w.run_state[i];
      if (!accepts.any(dfa, run_state)) continue;
      const ds::gss::TopValues tops = ds::gss::gss_top_values(u);
      const std::uint32_t final_state = w.run_final[i];
      const std::span<const std::uint32_t> finals =
          final_state == NO_RUN ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(&w.run_final[i], 1);
      accepts.for_each(dfa, run_state, [&](std::uint32_t t) {
        LeveledGss r;
        if (is_ignore_terminal(record, t)) {
          r = u;
        } else {
          if (!tops_row_presence(tops, record, t)) return;
          r = advance_run(u, t, final_state, finals);
        }
        if (j + 1 == n) union_into_stacks_map(state.next_stacks, 0, std::move(r));
        else union_into_stacks_map(positions[j + 1], 0, std::move(r));
      });
    }
  }
  // The end: lexemes ended at the last byte are complete; each open run
  // keeps those of its origins whose stacks may still take its lexeme.
  for (std::uint32_t i = last_begin; i < runs; ++i) {
    const std::uint32_t f = w.run_state[i];
    for (std::uint32_t o = w.run_head[i]; o != NO_RUN; o = w.origin_next[o])
      if (final_state_viable(record, w.origin_gss[o], f)) union_into_stacks_map(state.next_stacks, f, w.origin_gss[o]);
  }
  w.run_gss.clear();
  w.origin_gss.clear();
}

// The general method: a worklist over byte positions, every lexeme end a
// new position from lexer state 0; past the first position of a long text,
// one forward sweep of the runs instead. The reference road (`fast` off)
// takes neither the sweep nor the bulk questions on open lexemes.
CommitResult position_worklist(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                               RuntimeState& state, std::size_t p0, const AdvanceRoute& route, bool fast) {
  const std::size_t n = bytes.size();
  if (p0 > n) internal_stop("commit: worklist start beyond the committed bytes");
  auto positions = std::move(state.position_stacks);
  if (positions.size() < n + 1) positions.resize(n + 1);
  // The entries move, the room of each holder stays, so that a commit
  // through the worklist allocates nothing once the room is there.
  for (std::size_t i = 0; i <= n; ++i) positions[i].clear();
  for (auto& [s, g] : stacks) positions[p0].push_back(s, std::move(g));
  stacks.clear();
  empty_keeping_room(state.next_stacks);
  if (fast && n - p0 >= SPLIT_SWEEP_MIN_BYTES && !record_has_epsilon_states(record)) {
    worklist_position(record, bytes, state, p0, positions, route, &state.open_lexemes);
    split_sweep(record, bytes, state, p0, positions, route);
  } else {
    OpenLexemeScratch* open_lexemes = fast ? &state.open_lexemes : nullptr;
    for (std::size_t k = p0; k <= n; ++k) worklist_position(record, bytes, state, k, positions, route, open_lexemes);
  }
  {
    // The end states come unordered out of the hash map.
    BorrowedEntries borrowed(state.entry_scratch);
    StackEntries& ended = borrowed.get();
    for (auto& [s, g] : state.next_stacks)
      if (!ds::gss::gss_is_empty(g)) ended.emplace_back(s, std::move(g));
    std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    replace_stacks(stacks, ended);
  }
  empty_keeping_room(state.next_stacks);
  state.position_stacks = std::move(positions);
  if (stacks.empty()) return std::string(COMMIT_REJECTED);
  return std::nullopt;
}

}  // namespace

bool stacks_maps_equal(const ParserStacks& a, const ParserStacks& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (ds::gss::gss_eq(ia->second, ib->second)) continue;
    if (!compiler::glr::canonical_lists_equal(compiler::glr::canonical_stack_list(ia->second),
                                              compiler::glr::canonical_stack_list(ib->second)))
      return false;
  }
  return true;
}

namespace {

std::unique_ptr<RuntimeState> scratch_state(const RuntimeState& source) {
  auto s = std::make_unique<RuntimeState>();
  s->constraint = source.constraint;
  s->stacks = source.stacks;
  s->commit_counter = source.commit_counter;
  return s;
}

// The reference rerun: the same token on a copy of the stacks before the
// commit, through the general route only, must give the same outcome.
void assert_commit_fast_path_equivalence(const Constraint& record, const RuntimeState& state,
                                         const ParserStacks& before, std::uint32_t token_id,
                                         const ParserStacks& after, bool succeeded) {
  auto scratch = scratch_state(state);
  scratch->stacks = before;
  const bool ok = commit_ok(commit_token_core_on(record, scratch->stacks, *scratch, token_id, reference_commit_road()));
  const std::string described = describe_token_bytes(lookup_token_bytes(record, token_id));
  if (ok != succeeded)
    internal_stop("commit fast-path result mismatch for token_id " + std::to_string(token_id) + " bytes " + described);
  if (!stacks_maps_equal(scratch->stacks, after))
    internal_stop("commit fast-path state mismatch for token_id " + std::to_string(token_id) + " bytes " + described);
}

}  // namespace

bool switch_setting_on(const std::optional<std::string>& value) { return platform::parse_truthy_value(value); }

std::uint8_t commit_check_flags() {
  static const std::uint8_t flags = [] {
    std::uint8_t f = 0;
    if (switch_setting_on(platform::read_setting("QUARVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE"))) f |= 1;
    if (switch_setting_on(platform::read_setting("QUARVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE"))) f |= 2;
    return f;
  }();
  return flags;
}

namespace {

std::optional<std::string_view> lookup_in_token_map(const Constraint& record, std::uint32_t token_id) {
  auto it = record.token_bytes->find(token_id);
  if (it == record.token_bytes->end()) return std::nullopt;
  return std::string_view(it->second);
}

// The record's table, kept in the state for the commits after this one.
[[gnu::noinline]] const TokenBytesIndex* find_state_token_table(RuntimeState& state, const Constraint& record) {
  state.token_table = token_bytes_index_of(record);
  state.token_table_record = &record;
  return state.token_table;
}

// `lookup_token_bytes` through the table the state keeps.
std::optional<std::string_view> lookup_state_token_bytes(RuntimeState& state, const Constraint& record,
                                                         std::uint32_t token_id) {
  const TokenBytesIndex* table =
      state.token_table_record == &record ? state.token_table : find_state_token_table(state, record);
  if (table != nullptr) [[likely]]
    return table->find(token_id);
  return lookup_in_token_map(record, token_id);
}

}  // namespace

std::optional<std::string_view> lookup_token_bytes(const Constraint& record, std::uint32_t token_id) {
  if (const TokenBytesIndex* index = token_bytes_index_of(record)) return index->find(token_id);
  return lookup_in_token_map(record, token_id);
}

bool token_known(const Constraint& record, std::uint32_t token_id) {
  return lookup_token_bytes(record, token_id) || is_special_token(record, token_id);
}

std::string unknown_token_message(std::uint32_t token_id) {
  return "commit_token: token_id " + std::to_string(token_id) + " not in vocabulary or special-token terminals";
}

std::string describe_token_bytes(std::optional<std::string_view> bytes) {
  if (!bytes) return "<no vocabulary bytes>";
  std::string out = "b\"";
  for (unsigned char c : *bytes) {
    switch (c) {
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x27: out += "\\'"; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

std::optional<LeveledGss> special_token_advance(const Constraint& record, const ParserStacks& stacks,
                                                std::uint32_t token_id, const AdvanceRoute& route) {
  auto it = stacks.find(0);
  if (it == stacks.end()) return std::nullopt;
  std::optional<LeveledGss> acc;
  for (const SpecialTokenTerminal& s : record.special_token_terminals) {
    if (s.token_id != token_id) continue;
    LeveledGss prepared = prepare_gss_for_terminal(it->second, 0, s.terminal_id, std::nullopt);
    if (ds::gss::gss_is_empty(prepared)) continue;
    if (!may_advance_on_terminal(record.table, prepared, s.terminal_id)) continue;
    LeveledGss r = advance_on_terminal(record, prepared, s.terminal_id, route);
    if (ds::gss::gss_is_empty(r)) continue;
    acc = acc ? ds::gss::gss_union(*acc, r) : r;
  }
  return acc;
}

}  // namespace

std::optional<LeveledGss> advance_special_token_terminal(const Constraint& record, const ParserStacks& stacks,
                                                         std::uint32_t token_id) {
  return special_token_advance(record, stacks, token_id, process_advance_route());
}

void merge_special_token_stacks(ParserStacks& stacks, const std::optional<LeveledGss>& special) {
  if (!special || ds::gss::gss_is_empty(*special)) return;
  auto [it, inserted] = stacks.try_emplace(0, *special);
  if (inserted) return;
  if (ds::gss::gss_is_empty(it->second)) it->second = *special;
  else it->second = ds::gss::gss_union(it->second, *special);
}

namespace {

void replace_by_one_entry(ParserStacks& stacks, std::uint32_t tsid, LeveledGss gss) {
  stacks.clear();
  stacks.push_back(tsid, std::move(gss));
}

// The end-match rule on the parse's one entry (s, gss), whose tops `facts`
// holds where the scan has matches to judge; none when it declines.
std::optional<CommitResult> settle_by_end_match(const Constraint& record, ParserStacks& stacks, std::uint32_t s,
                                                const LeveledGss& gss, EntryStackFacts& facts, const ScanResult& scan,
                                                std::size_t n, RuntimeState& state, const CommitRoad& road) {
  BorrowedEntries borrowed_entries(state.entry_scratch);
  StackEntries& entries = borrowed_entries.get();
  facts.ready = gss_ready_for_terminal(gss);
  if (!end_match_entry(record, s, gss, facts, scan, n, road.advance, entries, &state.open_lexemes,
                       &state.alive_open_lexeme))
    return std::nullopt;
  if (entries.empty()) return std::make_optional(CommitResult{std::string(COMMIT_REJECTED)});
  replace_stacks(stacks, entries);
  return std::make_optional(CommitResult{});
}

// The single-entry paths over `bytes`; none when they leave the commit to
// the position worklist, which then starts at `*worklist_from`.
std::optional<CommitResult> single_entry_paths(const Constraint& record, ParserStacks& stacks, std::string_view& bytes,
                                               RuntimeState& state, const CommitRoad& road,
                                               std::size_t& worklist_from) {
  for (;;) {
    if (bytes.empty()) return std::make_optional(CommitResult{});
    if (stacks.size() != 1) return std::nullopt;
    const std::uint32_t s = stacks.begin()->first;
    const LeveledGss gss = stacks.begin()->second;
    ScanResult& scan = state.scan_scratch;
    fast_path_scan_matches(record, bytes, s, scan, &state.epsilon_scan);
    if (scan.matches.empty() && stays_in_alive_lexeme(record, stacks, scan, state.alive_open_lexeme, &state.open_lexemes))
      return std::make_optional(CommitResult{});
    // A commit inside one lexeme (the middle of a string, the usual commit)
    // has no lexing the parse may take: the end-match rule settles it from
    // this scan, where the walk would scan again only to hand it back. The
    // tops are read only to judge matches, and once.
    EntryStackFacts facts;
    if (!scan.matches.empty()) facts.tops = ds::gss::gss_top_values(gss);
    if (scan.matches.empty() || no_lexing_taken(record, facts.tops, scan))
      return settle_by_end_match(record, stacks, s, gss, facts, scan, bytes.size(), state, road);
    const PathResult fast =
        fast_path_commit_matches(record, stacks, bytes.size(), s, scan, road.advance, &state.open_lexemes);
    if (fast == PathResult::Succeeded) return std::make_optional(CommitResult{});
    if (fast == PathResult::Failed) return std::make_optional(CommitResult{std::string(COMMIT_REJECTED)});
    WalkOutcome walk =
        commit_token_walk(record, gss, s, bytes, scan, road.advance, state.walk_stack, &state.alive_open_lexeme);
    switch (walk.kind) {
      case WalkOutcome::Kind::NotApplicable:
        // The end-match rule may still settle it from the scan already made.
        return settle_by_end_match(record, stacks, s, gss, facts, scan, bytes.size(), state, road);
      case WalkOutcome::Kind::Rejected:
        return std::make_optional(CommitResult{std::string(COMMIT_REJECTED)});
      case WalkOutcome::Kind::Done:
        replace_by_one_entry(stacks, 0, std::move(walk.gss));
        return std::make_optional(CommitResult{});
      case WalkOutcome::Kind::Partial: {
        if (walk.consumed > bytes.size()) internal_stop("commit: walk consumed beyond the committed bytes");
        const bool ready = gss_ready_for_terminal(walk.gss);
        replace_by_one_entry(stacks, 0, std::move(walk.gss));
        // A restricted stack must reach the worklist unprepared, as the
        // general road carries it past the position where the walk stopped.
        if (!ready) {
          worklist_from = walk.consumed;
          return std::nullopt;
        }
        bytes.remove_prefix(walk.consumed);
        continue;
      }
    }
  }
}



// The open-lexeme answers hold stacks: past its commit an answer is kept
// only while the parse still holds its stack, so that no stack the parse
// has let go of stays alive in them.
struct OpenLexemeAnswersScope {
  const ParserStacks& stacks;
  OpenLexemeScratch& scratch;
  ~OpenLexemeAnswersScope() { keep_open_lexeme_answers_of(stacks, scratch); }
};

}  // namespace

// The alive open lexeme outlives the commit only while it names the parse's
// one stack.
struct AliveOpenLexemeScope {
  const ParserStacks& stacks;
  AliveOpenLexeme& alive;
  ~AliveOpenLexemeScope() { keep_alive_open_lexeme_of(stacks, alive); }
};

CommitResult commit_bytes_core_on(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                  RuntimeState& state, const CommitRoad& road) {
  if (bytes.empty()) return std::nullopt;
  const OpenLexemeAnswersScope answers{stacks, state.open_lexemes};
  const AliveOpenLexemeScope alive{stacks, state.alive_open_lexeme};
  if (!record.tokenizer) internal_stop("commit: the constraint record has no tokenizer");
  std::size_t worklist_from = 0;
  if (road.fast_paths) {
    drop_entries_dead_at_first_byte(record, stacks, bytes);
    if (std::optional<CommitResult> r = single_entry_paths(record, stacks, bytes, state, road, worklist_from)) return *r;
    if (worklist_from == 0) {
      PathResult r = bucket_path(record, stacks, bytes, state, road.advance);
      // One entry has met the end-match rule in the single-entry paths.
      if (r == PathResult::Declined && stacks.size() != 1) r = end_match_path(record, stacks, bytes, state, road.advance);
      if (r == PathResult::Succeeded) return std::nullopt;
      if (r == PathResult::Failed) return std::string(COMMIT_REJECTED);
    }
  }
  clear_step_caches(state);
  return position_worklist(record, stacks, bytes, state, worklist_from, road.advance, road.fast_paths);
}

CommitResult commit_bytes_core(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                               RuntimeState& state) {
  return commit_bytes_core_on(record, stacks, bytes, state, process_commit_road());
}

namespace {

// A token whose vocabulary bytes and special-token binding are looked up.
CommitResult commit_looked_up_token(const Constraint& record, ParserStacks& stacks, RuntimeState& state,
                                    std::uint32_t token_id, std::optional<std::string_view> bytes, bool special,
                                    const CommitRoad& road) {
  if (!bytes && !special) return unknown_token_message(token_id);
  std::optional<LeveledGss> special_result;
  if (special) special_result = special_token_advance(record, stacks, token_id, road.advance);
  // A special token has no bytes here (the record's token bytes hold text
  // tokens only), so it is its terminal alone.
  if (bytes) {
    if (!commit_ok(commit_bytes_core_on(record, stacks, *bytes, state, road))) {
      stacks.clear();
      clear_step_caches(state);
      forget_open_lexeme_answers(state.open_lexemes);
    }
  } else {
    stacks.clear();
  }
  merge_special_token_stacks(stacks, special_result);
  if (stacks.empty()) return std::string(COMMIT_REJECTED);
  return std::nullopt;
}

}  // namespace

CommitResult commit_token_core_on(const Constraint& record, ParserStacks& stacks, RuntimeState& state,
                                  std::uint32_t token_id, const CommitRoad& road) {
  return commit_looked_up_token(record, stacks, state, token_id, lookup_token_bytes(record, token_id),
                                is_special_token(record, token_id), road);
}

CommitResult commit_token_core(const Constraint& record, ParserStacks& stacks, RuntimeState& state,
                               std::uint32_t token_id) {
  return commit_token_core_on(record, stacks, state, token_id, process_commit_road());
}

std::optional<bool> token_in_mask_if_checked(const RuntimeState& state, std::uint32_t token_id) {
  if (!(commit_check_flags() & 1)) return std::nullopt;
  const std::vector<std::uint32_t> mask = state_allowed_mask(state, record_is_dynamic(*state.constraint));
  return token_id / 32 < mask.size() && ((mask[token_id / 32] >> (token_id % 32)) & 1u);
}

void check_commit_against_mask(const Constraint& record, std::uint32_t token_id, std::optional<bool> token_in_mask,
                               bool succeeded) {
  if (!token_in_mask || *token_in_mask == succeeded) return;
  internal_stop("commit/mask mismatch for token_id " + std::to_string(token_id) + " bytes " +
                describe_token_bytes(lookup_token_bytes(record, token_id)) +
                ": token_in_mask=" + (*token_in_mask ? "true" : "false") +
                " commit_succeeded=" + (succeeded ? "true" : "false"));
}

namespace {

// The refusal of an unknown id and the commit under the cross-checks stay
// out of the token commit's own code: a commit runs just after a mask has
// filled the instruction cache, and every line of it is fetched again.
[[gnu::cold, gnu::noinline]] CommitResult refuse_unknown_token(RuntimeState& state, std::uint32_t token_id,
                                                               bool count_unknown) {
  if (count_unknown) state.commit_counter += 1;
  return unknown_token_message(token_id);
}

[[gnu::cold, gnu::noinline]] CommitResult checked_commit_looked_up_token(RuntimeState& state, std::uint32_t token_id,
                                                                         std::optional<std::string_view> bytes,
                                                                         bool special, std::uint8_t checks) {
  const Constraint& record = *state.constraint;
  const std::optional<bool> token_in_mask = token_in_mask_if_checked(state, token_id);
  std::optional<ParserStacks> before;
  if (checks & 2) before = state.stacks;
  CommitResult result = commit_looked_up_token(record, state.stacks, state, token_id, bytes, special,
                                               process_commit_road());
  state.commit_counter += 1;
  check_commit_against_mask(record, token_id, token_in_mask, commit_ok(result));
  if (before) assert_commit_fast_path_equivalence(record, state, *before, token_id, state.stacks, commit_ok(result));
  return result;
}

}  // namespace

CommitResult state_commit_token(RuntimeState& state, std::uint32_t token_id, bool count_unknown) {
  const Constraint& record = *state.constraint;
  // Looked up once: the vocabulary map is large, and a mask computed just
  // before has pushed it out of the caches.
  const std::optional<std::string_view> bytes = lookup_state_token_bytes(state, record, token_id);
  const bool special = is_special_token(record, token_id);
  if (!bytes && !special) [[unlikely]]
    return refuse_unknown_token(state, token_id, count_unknown);
  // A dynamic state keeps no history: the call is spared.
  if (state.max_rollback_tokens != 0) take_history_snapshot(state);
  if (const std::uint8_t checks = commit_check_flags()) [[unlikely]]
    return checked_commit_looked_up_token(state, token_id, bytes, special, checks);
  CommitResult result = commit_looked_up_token(record, state.stacks, state, token_id, bytes, special,
                                               process_commit_road());
  state.commit_counter += 1;
  return result;
}

CommitResult state_commit_tokens(RuntimeState& state, std::span<const std::uint32_t> token_ids) {
  for (std::uint32_t t : token_ids) {
    CommitResult r = state_commit_token(state, t);
    if (!commit_ok(r)) return r;
  }
  return std::nullopt;
}

CommitResult state_commit_bytes(RuntimeState& state, std::string_view bytes) {
  CommitResult r = commit_bytes_core(*state.constraint, state.stacks, bytes, state);
  if (!commit_ok(r)) {
    state.stacks.clear();
    forget_open_lexeme_answers(state.open_lexemes);
  }
  state.commit_counter += 1;
  return r;
}

std::vector<std::uint32_t> state_validate_tokens(const RuntimeState& state, std::span<const std::uint32_t> token_ids) {
  auto scratch = scratch_state(state);
  std::vector<std::uint32_t> accepted;
  for (std::uint32_t t : token_ids) {
    if (!commit_ok(state_commit_token(*scratch, t)) || scratch->stacks.empty()) break;
    accepted.push_back(t);
  }
  return accepted;
}

}  // namespace quarvel::runtime::commit
