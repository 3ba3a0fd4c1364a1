/*
 * Merges lexer states that behave alike on the vocabulary's bytes, choosing one of three methods.
 * Lexers with epsilon edges go straight to the NFA worklist and return its partition. Otherwise
 * max_length_pass lists the states to compare, gets a representative for each, from
 * max_length_equiv in L2P runs or from lowest_equivalent_states in global ones, and hands both
 * lists to partition_from_representatives. Byte classes keep the work to one byte per group of
 * bytes with equal columns; they are computed here if the caller gives none.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length/max_length_pass.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/direct_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_from_representatives.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;

// The comparison is made in 64 bits before narrowing, as a value such as 2^32 would otherwise turn
// into state 0 and pass.
std::uint32_t checked_state(std::uint64_t s, std::uint32_t n) {
  if (s >= n) internal_stop("index out of bounds: state beyond the lexer states");
  return static_cast<std::uint32_t>(s);
}

// Bytes whose targets agree on every state share a class. Keys fold each
// column down the states; equal keys are confirmed column by column.
ByteClassMap dfa_byte_classes(const DFA& dfa) {
  std::array<std::uint64_t, 256> keys{};
  std::array<std::uint32_t, 256> row{};
  for (const automata::lexer::DfaState& state : dfa.states) {
    // Bytes without a transition keep NO_TARGET, so a missing move is part of the column like any
    // other target.
    row.fill(NO_TARGET);
    for (const automata::lexer::DfaTransition& t : state.transitions) row[t.byte] = t.target;
    // Unsigned arithmetic that wraps, so the key depends on the order of states: with multiplier
    // M, targets 1 then 2 give M + 2, but 2 then 1 give 2M + 1. Different columns can still share
    // a key.
    for (int b = 0; b < 256; ++b) keys[b] = keys[b] * COLUMN_KEY_MULTIPLIER + row[b];
  }
  std::array<int, 256> order{};
  std::iota(order.begin(), order.end(), 0);
  // Sorting puts equal keys side by side, so a byte has to be compared only with its neighbours in
  // the order; stability keeps bytes with equal keys ascending.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys[a] < keys[b]; });
  auto same_column = [&](int a, int b) {
    for (const automata::lexer::DfaState& state : dfa.states)
      if (state.target_on(static_cast<std::uint8_t>(a)) != state.target_on(static_cast<std::uint8_t>(b))) return false;
    return true;
  };
  ByteClassMap classes{};
  int count = 0;
  for (int i = 0; i < 256; ++i) {
    const int b = order[i];
    int joined = -1;
    // Looks back through the run of equal keys until a column really matches. If the run holds
    // colliding columns, the search goes on past the mismatches to earlier bytes.
    for (int j = i - 1; j >= 0 && keys[order[j]] == keys[b]; --j)
      if (same_column(order[j], b)) {
        joined = classes[order[j]];
        break;
      }
    // Classes are numbered along the sorted keys, not by byte value. There are at most 256 of
    // them, so the numbers 0 to 255 fit the 8-bit entry. A lexer without states puts all bytes
    // into class 0.
    classes[b] = static_cast<std::uint8_t>(joined >= 0 ? joined : count++);
  }
  return classes;
}

// The full equivalence over the representative bytes; per state the lowest
// state of its class.
std::vector<std::uint32_t> lowest_equivalent_states(const DFA& dfa, std::span<const std::uint8_t> bytes,
                                                    const ActiveTerminals* active_terminals) {
  const std::uint32_t n = dfa.state_count();
  std::vector<StateOutputs> outputs(n);
  std::vector<std::uint8_t> moves(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const automata::lexer::DfaState& state = dfa.states[s];
    state.finalizers.for_each([&](std::uint64_t g) { outputs[s].finals.push_back(static_cast<std::uint32_t>(g)); });
    state.possible_future.for_each([&](std::uint64_t g) { outputs[s].futures.push_back(static_cast<std::uint32_t>(g)); });
    // Set if the state has a transition on any byte at all, not just on one of the given bytes.
    moves[s] = !state.transitions.empty();
  }
  std::vector<std::uint32_t> labels = initial_output_labels(outputs, moves, active_terminals);
  // Without bytes there are no successors to refine by, and the labels from the outputs are final.
  if (!bytes.empty()) {
    std::vector<std::uint32_t> successors(std::size_t{n} * bytes.size());
    for (std::uint32_t s = 0; s < n; ++s)
      for (std::size_t j = 0; j < bytes.size(); ++j) {
        const std::uint32_t t = dfa.states[s].target_on(bytes[j]);
        // Called for its range check alone; NO_TARGET is let through because it marks a missing
        // move and stays in the table as it is.
        if (t != NO_TARGET) checked_state(t, n);
        successors[s * bytes.size() + j] = t;
      }
    labels = refine_successor_labels_until_stable(std::move(successors), bytes.size(), labels);
  }
  std::vector<std::uint32_t> lowest(n, NO_CLASS), out(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    // States are visited in ascending order, so the first one seen with a label is its lowest:
    // labels 0, 1, 0 give 0, 1, 0, and labels 1, 0, 1 give 0, 1, 0 as well.
    if (lowest[labels[s]] == NO_CLASS) lowest[labels[s]] = s;
    out[s] = lowest[labels[s]];
  }
  return out;
}

}  // namespace

VocabActiveBytes collect_vocab_active_bytes(const ds::Vocab& vocab) {
  VocabActiveBytes out;
  for (const ds::VocabEntry& entry : vocab.entries()) {
    // The cast maps a negative char to 128 to 255, which keeps the index inside the array.
    for (char c : entry.bytes) out.active[static_cast<std::uint8_t>(c)] = true;
    out.max_token_len = std::max<std::uint64_t>(out.max_token_len, entry.bytes.size());
  }
  return out;
}

StatePartition max_length_pass(const DFA& dfa, const VocabActiveBytes& vocab_bytes, const StatePartition* current,
                               const ActiveTerminals* active_terminals, bool l2p, const RawLexerTable* shared_table,
                               const ByteClassMap* byte_classes, const automata::lexer::EpsilonClosureTable* closures) {
  const std::uint32_t n = dfa.state_count();
  if (dfa.has_epsilon_targets()) {
    std::optional<automata::lexer::EpsilonClosureTable> built;
    // built is declared outside this statement so that the table closures points to lives until
    // the worklist returns.
    if (closures == nullptr) closures = &built.emplace(automata::lexer::build_epsilon_closure_table(dfa));
    return nfa_restricted_direct_worklist(dfa, *closures, vocab_bytes.active, active_terminals, current, l2p,
                                          vocab_bytes.max_token_len);
  }
  std::vector<std::uint64_t> queries;
  if (current != nullptr) {
    // With no representatives there is nothing to compare, so the state map and members are passed
    // on unchanged.
    if (current->representatives.empty()) return StatePartition{current->class_by_state, current->members, {}};
    queries.assign(current->representatives.begin(), current->representatives.end());
  } else {
    if (n == 0) return StatePartition{};
    queries.resize(n);
    std::iota(queries.begin(), queries.end(), std::uint64_t{0});
  }
  std::optional<ByteClassMap> computed;
  // computed has function scope because byte_classes may point into it until the end of the pass.
  if (byte_classes == nullptr) byte_classes = &computed.emplace(dfa_byte_classes(dfa));

  std::vector<std::uint64_t> representatives;
  if (l2p) {
    std::optional<RawLexerTable> built;
    const RawLexerTable* table = shared_table;
    if (table == nullptr) {
      table = &built.emplace(active_terminals != nullptr ? build_pruned_lexer_table(dfa, *active_terminals)
                                                         : build_raw_lexer_table(dfa));
    }
    representatives = max_length_equiv(*table, queries, vocab_bytes.max_token_len, active_terminals,
                                       &vocab_bytes.active, byte_classes, "pipeline_kbounded");
  } else {
    const std::vector<std::uint8_t> bytes = collect_class_representative_bytes(&vocab_bytes.active, byte_classes);
    // Computed over all states, not just the queried ones. With queries 1 and 4 both equivalent to
    // state 0, each gets 0, a state that is not itself a query; what matters is that equal entries
    // mean equal states.
    const std::vector<std::uint32_t> lowest = lowest_equivalent_states(dfa, bytes, active_terminals);
    representatives.reserve(queries.size());
    for (std::uint64_t q : queries) representatives.push_back(lowest[checked_state(q, n)]);
  }
  return partition_from_representatives(queries, representatives, n, current);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
