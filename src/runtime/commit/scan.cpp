#include "runtime/commit/scan.hpp"

#include <algorithm>

#include "automata/lexer/scans.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::commit {

namespace {

// The lexer's all-matches scan over state sets, in its order (after each
// byte the states ascending, each state's terminals ascending), with the
// closures read from the tokenizer's table: a structured dispatch closes
// only its start state, so a step past it sorts and searches nothing.
void epsilon_scan(const automata::lexer::Tokenizer& tokenizer, std::string_view bytes, std::uint32_t start,
                  ScanResult& out, EpsilonScanScratch& scratch) {
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  const automata::lexer::EpsilonClosureTable& closures = tokenizer.epsilon_closure_table();
  std::vector<std::uint32_t>& current = scratch.current;
  std::vector<std::uint32_t>& next = scratch.next;
  current.clear();
  if (start < closures.state_count()) {
    const std::span<const std::uint32_t> c = closures.closure(start);
    current.assign(c.begin(), c.end());
  }
  for (std::size_t p = 0; p < bytes.size() && !current.empty(); ++p) {
    next.clear();
    bool closed = true;
    for (std::uint32_t q : current) {
      const std::uint32_t t = dfa.states[q].target_on(static_cast<std::uint8_t>(bytes[p]));
      if (t == automata::lexer::DEAD_TARGET) continue;
      if (t >= dfa.state_count()) internal_stop("lexer transition target is out of range of the DFA states");
      const std::span<const std::uint32_t> c = closures.closure(t);
      if (c.size() == 1) {
        next.push_back(t);
      } else {
        closed = false;
        next.insert(next.end(), c.begin(), c.end());
      }
    }
    if (!closed || !std::is_sorted(next.begin(), next.end())) std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    std::swap(current, next);
    for (std::uint32_t q : current)
      dfa.states[q].finalizers.for_each(
          [&](std::uint64_t g) { out.matches.push_back(ScanMatch{p + 1, static_cast<std::uint32_t>(g), q}); });
  }
  for (std::uint32_t q : current) out.final_states.push_back(q);
}

}  // namespace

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
    EpsilonScanScratch fresh;
    epsilon_scan(*record.tokenizer, bytes, start, out, epsilon_scratch ? *epsilon_scratch : fresh);
    return;
  }
  const auto& rows = record.tokenizer_fast_transitions;
  std::uint32_t state = start;
  std::uint64_t consumed = 0;
  for (unsigned char byte : bytes) {
    if (state >= rows.size()) return;
    std::uint32_t next = rows[state][byte];
    if (next == NO_LEXER_STATE) return;
    if (next >= dfa.state_count()) internal_stop("commit scan: lexer byte row names a state beyond the lexer DFA");
    ++consumed;
    state = next;
    // Every acceptance is a lexing of its own: a shorter lexeme of a
    // terminal can be the one that lets the parse continue.
    dfa.states[state].finalizers.for_each(
        [&](std::uint64_t t) { out.matches.push_back(ScanMatch{consumed, static_cast<std::uint32_t>(t), state}); });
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
