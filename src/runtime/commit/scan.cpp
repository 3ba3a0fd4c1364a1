#include "runtime/commit/scan.hpp"

#include <optional>

#include "automata/lexer/scans.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::commit {

bool record_has_epsilon_states(const Constraint& record) {
  return record.tokenizer && record.tokenizer->has_epsilon_states();
}

void fast_path_scan_matches(const Constraint& record, std::string_view bytes, std::uint32_t start, ScanResult& out,
                            EpsilonScanScratch* epsilon_scratch) {
  out.matches.clear();
  out.final_states.clear();
  if (!record.tokenizer) return;
  const automata::lexer::DFA& dfa = record.tokenizer->dfa();
  if (record.tokenizer->has_epsilon_states()) {
    // A scratch of its own only for a caller that gives none: the commit's
    // scans, several per commit, do without building and dropping one.
    std::optional<EpsilonScanScratch> fresh;
    EpsilonScanScratch& scratch = epsilon_scratch ? *epsilon_scratch : fresh.emplace();
    automata::lexer::scan_all_matches_closed(
        *record.tokenizer, bytes, start, scratch.current, scratch.next, out.matches,
        [](std::size_t width, std::uint32_t g, std::uint32_t q) { return ScanMatch{width, g, q}; });
    // The end states, hundreds at times, change hands with the scratch: the
    // scratch takes the room of the last scan's states, which its next scan
    // empties.
    out.final_states.swap(scratch.current);
    return;
  }
  const auto& rows = record.tokenizer_fast_transitions;
  const LexerAcceptLists& accepts = record.tokenizer_accepts;
  // Bounds read once: the matches pushed below might, for all the compiler
  // knows, change them, and it would read both again at every byte.
  const std::size_t row_count = rows.size();
  const std::size_t state_count = dfa.state_count();
  std::uint32_t state = start;
  std::uint64_t consumed = 0;
  for (unsigned char byte : bytes) {
    if (state >= row_count) return;
    std::uint32_t next = rows[state][byte];
    if (next == NO_LEXER_STATE) return;
    if (next >= state_count) internal_stop("commit scan: lexer byte row names a state beyond the lexer DFA");
    ++consumed;
    state = next;
    // Every acceptance is a lexing of its own: a shorter lexeme of a
    // terminal can be the one that lets the parse continue.
    accepts.for_each(dfa, state, [&](std::uint32_t t) { out.matches.push_back(ScanMatch{consumed, t, state}); });
  }
  out.final_states.push_back(state);
}

ScanResult scan_bytes(const Constraint& record, std::string_view bytes, std::uint32_t start) {
  ScanResult r;
  fast_path_scan_matches(record, bytes, start, r);
  return r;
}

void group_future_states_into(LexerStates& out, std::span<const std::uint32_t> candidates, const Constraint& record,
                              std::uint32_t terminal) {
  if (!record.tokenizer) return;
  const auto& states = record.tokenizer->dfa().states;
  for (std::uint32_t s : candidates) {
    if (s >= states.size()) internal_stop("commit: lexer state beyond the lexer DFA");
    if (states[s].possible_future.contains(terminal)) out.push_back(s);
  }
}

void parser_live_states_into(LexerStates& out, std::span<const std::uint32_t> candidates, const Constraint& record,
                             const ds::gss::LeveledGss& gss) {
  for (std::uint32_t s : candidates) {
    if (s == 0) {
      out.push_back(s);
      continue;
    }
    if (!record.tokenizer || s >= record.tokenizer->dfa().state_count())
      internal_stop("commit: lexer state beyond the lexer DFA");
    if (may_advance_on_terminal_set(record.table, gss, record.tokenizer->dfa().states[s].possible_future))
      out.push_back(s);
  }
}

}  // namespace quarvel::runtime::commit
