#include "runtime/constraint.hpp"

#include <algorithm>
#include <string>

#include "platform/errors.hpp"

namespace quarvel::runtime {

std::optional<std::uint32_t> special_token_with_text(const std::vector<SpecialTokenTerminal>& specials,
                                                     const TokenBytes& token_bytes) {
  for (const SpecialTokenTerminal& s : specials)
    if (token_bytes.contains(s.token_id)) return s.token_id;
  return std::nullopt;
}

void require_text_token_bytes(const Constraint& record) {
  if (std::optional<std::uint32_t> id = special_token_with_text(record.special_token_terminals, *record.token_bytes))
    internal_stop("constraint record: special token " + std::to_string(*id) + " has bytes in its token bytes");
}

std::optional<std::uint32_t> record_max_token_id(const Constraint& record) {
  std::optional<std::uint32_t> best;
  if (!record.token_bytes->empty()) best = record.token_bytes->rbegin()->first;
  for (const SpecialTokenTerminal& s : record.special_token_terminals)
    if (!best || s.token_id > *best) best = s.token_id;
  return best;
}

bool record_is_dynamic(const Constraint& record) {
  return record.original_token_to_internal.empty() && record.internal_token_to_tokens.empty() &&
         record.possible_matches.empty() && record.parser_dwa.states.size() <= 1;
}

std::uint64_t record_mask_word_count(const Constraint& record) {
  auto max_id = record_max_token_id(record);
  return max_id ? std::uint64_t{*max_id} / 32 + 1 : 0;
}

const automata::lexer::EpsilonClosureTable& record_epsilon_closures(const Constraint& record) {
  static const automata::lexer::EpsilonClosureTable EMPTY;
  return record.tokenizer ? record.tokenizer->epsilon_closure_table() : EMPTY;
}

LexerByteRow lexer_state_byte_row(const automata::lexer::DFA& dfa, std::uint32_t state) {
  LexerByteRow row;
  row.fill(NO_LEXER_STATE);
  if (state < dfa.states.size())
    for (const automata::lexer::DfaTransition& t : dfa.states[state].transitions) row[t.byte] = t.target;
  return row;
}

std::vector<LexerByteRow> build_lexer_byte_rows(const automata::lexer::DFA& dfa) {
  std::vector<LexerByteRow> rows;
  // A lexer with epsilon states is stepped by state sets, never by these
  // rows, which would take a kilobyte per lexer state.
  if (dfa.has_epsilon_targets()) return rows;
  // Each row is written once as a copy of the empty row and then at its
  // transitions: a row made apart and copied in wrote each kilobyte twice,
  // and large lexers have thousands of states.
  LexerByteRow none;
  none.fill(NO_LEXER_STATE);
  rows.assign(dfa.state_count(), none);
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s)
    for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions) rows[s][t.byte] = t.target;
  return rows;
}

LexerAcceptLists build_lexer_accept_lists(const automata::lexer::DFA& dfa) {
  LexerAcceptLists lists;
  if (dfa.has_epsilon_targets()) return lists;
  lists.begin.reserve(static_cast<std::size_t>(dfa.state_count()) + 1);
  for (const automata::lexer::DfaState& state : dfa.states) {
    lists.begin.push_back(static_cast<std::uint32_t>(lists.terminals.size()));
    state.finalizers.for_each([&](std::uint64_t t) { lists.terminals.push_back(static_cast<std::uint32_t>(t)); });
  }
  lists.begin.push_back(static_cast<std::uint32_t>(lists.terminals.size()));
  return lists;
}

LexerFutureBrief lexer_future_brief(const automata::lexer::GroupSet& future, const ds::BitSet& bits) {
  LexerFutureBrief brief;
  brief.word_count = static_cast<std::uint32_t>(bits.words.size());
  brief.len = bits.len;
  brief.word_index = 0;
  std::size_t nonzero = 0;
  for (std::size_t w = 0; w < bits.words.size(); ++w) {
    if (bits.words[w] == 0) continue;
    if (++nonzero == 1) {
      brief.word_index = static_cast<std::uint32_t>(w);
      brief.word = bits.words[w];
    }
  }
  // A set held as ids is read whole: its word form is scratch.
  if (future.dense() == nullptr || nonzero > 1) {
    brief.word_index = LexerFutureBrief::FULL_SET;
    brief.word = 0;
  }
  return brief;
}

LexerFutureBriefs build_lexer_future_briefs(const automata::lexer::DFA& dfa,
                                            std::optional<std::uint32_t> ignore_terminal) {
  LexerFutureBriefs briefs;
  briefs.ignore_terminal = ignore_terminal;
  briefs.states.resize(dfa.state_count());
  ds::BitSet spelled_out;
  // Runs of states share one future (a key list's states, all but its
  // end): a future equal to the last one briefed takes its brief.
  std::uint32_t last = 0;
  for (std::uint32_t s = 1; s < dfa.state_count(); ++s) {
    const automata::lexer::GroupSet& future = dfa.states[s].possible_future;
    if (ignore_terminal && future.contains(*ignore_terminal)) continue;
    if (last != 0 && future == dfa.states[last].possible_future) {
      briefs.states[s] = briefs.states[last];
    } else {
      briefs.states[s] = lexer_future_brief(future, future.bits(spelled_out));
    }
    last = s;
  }
  return briefs;
}

}  // namespace quarvel::runtime
