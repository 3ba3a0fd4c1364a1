// Small hand-made lexers for the TI tests: each state's moves, finals,
// futures and epsilon targets written out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/lexer_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

struct StateSpec {
  std::vector<automata::lexer::DfaTransition> moves;
  std::vector<std::uint32_t> finals;
  std::vector<std::uint32_t> futures;
  std::vector<std::uint32_t> epsilon = {};
};

inline automata::lexer::DFA lexer_of(std::uint32_t terminals, const std::vector<StateSpec>& states) {
  automata::lexer::DFA dfa;
  dfa.group_id_to_u8set.resize(terminals);
  for (const StateSpec& spec : states) {
    automata::lexer::DfaState state;
    state.transitions = spec.moves;
    state.finalizers = automata::lexer::GroupSet::from_sorted_ids(terminals, spec.finals);
    state.possible_future = automata::lexer::GroupSet::from_sorted_ids(terminals, spec.futures);
    state.epsilon_targets = spec.epsilon;
    dfa.states.push_back(std::move(state));
  }
  return dfa;
}

inline std::array<bool, 256> bytes_of(const std::string& bytes) {
  std::array<bool, 256> selected{};
  for (const unsigned char b : bytes) selected[b] = true;
  return selected;
}

// The context of `lexer` over `bytes`; lexers without epsilon moves never
// abort.
inline TiContext context_of(const automata::lexer::DFA& lexer, const std::string& bytes, TiOutputCache* cache = nullptr) {
  return std::get<TiContext>(ti_context_build(lexer, bytes_of(bytes), cache));
}

// A support quotient's edge table read out as one list per class.
template <class Entry, class Segment>
std::vector<std::vector<Entry>> lists_per_class(const SupportQuotient& q, Segment segment) {
  std::vector<std::vector<Entry>> lists;
  for (std::uint32_t k = 0; k < q.class_count(); ++k) {
    const auto entries = segment(k);
    lists.emplace_back(entries.begin(), entries.end());
  }
  return lists;
}
inline std::vector<std::vector<std::uint32_t>> predecessor_lists(const SupportQuotient& q) {
  return lists_per_class<std::uint32_t>(q, [&](std::uint32_t k) { return q.predecessor_classes(k); });
}
inline std::vector<std::vector<ClassEdge>> incoming_lists(const SupportQuotient& q) {
  return lists_per_class<ClassEdge>(q, [&](std::uint32_t k) { return q.incoming_edges(k); });
}
// A topology's predecessor table as one list of sources a configuration,
// and the bytes of those edges in the same places.
inline std::vector<std::vector<std::uint32_t>> predecessor_lists(const TiPredecessors& p) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t c = 0; c < p.size(); ++c) out.emplace_back(p[c].begin(), p[c].end());
  return out;
}
inline std::vector<std::vector<std::uint8_t>> predecessor_bytes(const TiPredecessors& p) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t c = 0; c < p.size(); ++c) out.emplace_back(p.bytes.begin() + p.offsets[c], p.bytes.begin() + p.offsets[c + 1]);
  return out;
}

// The message of the internal stop, "" when the work returns.
using automata::lexer::testing::stop_message;

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
