/*
 * Settles a commit one lexer entry at a time when the parse can take at most one terminal from
 * each scan, ending at the last byte. `end_match_path` scans every live entry and hands the result
 * to `end_match_entry`, which files the advanced stack under lexer state 0 and the unadvanced one
 * under each viable final state. Results gather in scratch borrowed from the state and replace
 * `stacks` only after every entry is decided.
 */
#include "runtime/commit/end_match_path.hpp"

#include <algorithm>
#include <optional>

#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/stack_shift.hpp"

namespace quarvel::runtime::commit {

namespace {

// The one terminal (if any) that the stack's tops may take among matches
// that all end at the last byte; declined (outer none) otherwise. A match
// that no top may take, the ignore terminal aside, is passed over wherever
// it ends: no road advances on it.
std::optional<std::optional<std::uint32_t>> end_candidate(const Constraint& record, const ds::gss::TopValues& tops,
                                                          const ScanResult& scan, std::size_t n) {
  std::optional<std::uint32_t> candidate;
  for (const ScanMatch& m : scan.matches) {
    const bool ignore = is_ignore_terminal(record, m.terminal);
    if (!ignore && !tops_row_presence(tops, record, m.terminal)) continue;
    if (m.end != n || ignore) return std::nullopt;
    // With n = 3, matches (3, 4) and (3, 4) give candidate 4, while (3, 4) and (3, 7) decline, as
    // does a takeable match ending at 2.
    if (candidate == m.terminal) continue;
    if (candidate) return std::nullopt;
    candidate = m.terminal;
  }
  // An empty candidate still fills the outer optional: the entry is decided, with no terminal to
  // advance over.
  return candidate;
}

}  // namespace

bool no_lexing_taken(const Constraint& record, const ds::gss::TopValues& tops, const ScanResult& scan) {
  return std::none_of(scan.matches.begin(), scan.matches.end(), [&](const ScanMatch& m) {
    return is_ignore_terminal(record, m.terminal) || tops_row_presence(tops, record, m.terminal);
  });
}

EntryStackFacts entry_stack_facts(const LeveledGss& gss) {
  return EntryStackFacts{ds::gss::gss_top_values(gss), gss_ready_for_terminal(gss)};
}

bool end_match_entry(const Constraint& record, std::uint32_t s, const LeveledGss& gss, const EntryStackFacts& facts,
                     const ScanResult& scan, std::size_t n, const AdvanceRoute& route, StackEntries& result,
                     OpenLexemeScratch* open_lexemes, AliveOpenLexeme* alive) {
  const std::optional<std::optional<std::uint32_t>> candidate = end_candidate(record, facts.tops, scan, n);
  if (!candidate) return false;
  const LeveledGss prepared = facts.ready ? gss : prepare_gss_for_scan(record, gss, s, scan);
  // Nothing survived the restrictions, so the entry adds nothing; that is an answer, not a
  // decline.
  if (ds::gss::gss_is_empty(prepared)) return true;
  if (const std::optional<std::uint32_t> t = *candidate) {
    std::optional<LeveledGss> advanced = stack_shift_shortcut(record, prepared, *t, route);
    // None from the shortcut is no refusal: the general advance follows, unless the table check
    // says no, which declines the path.
    if (!advanced) {
      if (!may_advance_on_terminal(record.table, prepared, *t)) return false;
      advanced = advance_on_terminal(record, prepared, *t, route);
    }
    if (!ds::gss::gss_is_empty(*advanced)) {
      const std::span<const std::uint32_t> finals(scan.final_states.data(), scan.final_states.size());
      unite_into_entries(result, 0, disallow_future_lexemes(record, finals, *t, std::move(*advanced)));
    }
  }
  if (alive != nullptr && scan.final_states.size() == 1) {
    const std::uint32_t f = scan.final_states.front();
    if (open_lexeme_alive(record, prepared, f, *alive, open_lexemes)) unite_into_entries(result, f, prepared);
    return true;
  }
  // `prepared` was found non-empty above, which `unite_live_into_entries` relies on because it
  // does not test.
  for_each_viable_open_lexeme(record, prepared, final_states_of(scan), open_lexemes,
                              [&](std::uint32_t f) { unite_live_into_entries(result, f, prepared); });
  return true;
}

PathResult end_match_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                          const AdvanceRoute& route) {
  BorrowedEntries borrowed_result(state.entry_scratch);
  StackEntries& result = borrowed_result.get();
  ScanResult& scan = state.scan_scratch;
  bool decided = true;
  const void* facts_of = nullptr;
  EntryStackFacts facts;
  for (const auto& [s, gss] : stacks) {
    fast_path_scan_matches(record, bytes, s, scan, &state.epsilon_scan);
    // `stacks` holds every stack during the loop, so an equal address means the same stack.
    // Entries A, A, B read facts twice.
    if (facts_of == nullptr || gss.get() != facts_of) {
      facts = entry_stack_facts(gss);
      facts_of = gss.get();
    }
    if (!end_match_entry(record, s, gss, facts, scan, bytes.size(), route, result, &state.open_lexemes)) {
      decided = false;
      break;
    }
  }
  // Tested before emptiness, since an early break may leave `result` empty or partial.
  if (!decided) return PathResult::Declined;
  if (result.empty()) return PathResult::Failed;
  replace_stacks(stacks, result);
  return PathResult::Succeeded;
}

}  // namespace quarvel::runtime::commit
