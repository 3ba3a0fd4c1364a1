// The candidate-DFA strategy of the terminal-path classification and the
// lazy subset automaton it walks.
//
// `CandidateDfa` is a deterministic byte automaton whose states are sorted,
// distinct, non-empty sets of lexer states, built one state and one cell at
// a time as walks need them (each (state, byte) cell is computed once). It
// can start from any set of lexer states and sits on lexers with epsilon
// edges (closures are merged with visit stamps). Every state carries two
// masks over local candidate indices: accepted terminals and terminals that
// can still be completed. 0xFFFFFFFF is the dead state; state ids are dense
// in creation order.
//
// `terminal_path_candidate_dfa` runs every token of a partition through such
// automata, restricted to the candidates, and returns the two-plus terminals
// (over-approximating the direct boundaries, chains included) and, while
// QUARVEL_DUMP_TERMINAL_PATH_WITNESSES is present, one witness per terminal.
// With at most 63 candidates on a lexer without epsilon edges it compiles a
// small DFA of the candidates alone (restricted mode); otherwise it reads
// the tokenizer's own DFA through a remap of terminal ids (remap mode).
//
// Callers: the terminal-path classification.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/expr.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path_result.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

inline constexpr std::uint32_t CANDIDATE_DEAD = 0xFFFFFFFFu;
inline constexpr std::uint32_t CANDIDATE_NOT_COMPUTED = 0xFFFFFFFEu;

using ByteEdges = std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 256>;

class CandidateDfa {
 public:
  // `remap`: local index per terminal id (0xFFFFFFFF for non-candidates);
  // none when the DFA's group ids are already local indices. `byte_edges`:
  // the DFA's transitions per byte, given only for the tokenizer's own DFA.
  CandidateDfa(const automata::lexer::DFA& dfa, const std::vector<std::uint32_t>* remap, const ByteEdges* byte_edges,
               std::size_t words_per_row, bool with_closures);

  std::uint32_t intern(std::vector<std::uint32_t> members);
  std::uint32_t step(std::uint32_t state, std::uint8_t byte);

  std::span<const std::uint64_t> accept_row(std::uint32_t state) const;
  std::span<const std::uint64_t> future_row(std::uint32_t state) const;
  std::uint32_t state_count() const { return static_cast<std::uint32_t>(members_.size()); }
  std::size_t words_per_row() const { return words_; }
  const std::vector<std::uint32_t>& members(std::uint32_t state) const { return members_.at(state); }

 private:
  void set_row_bits(const automata::lexer::GroupSet& groups, std::vector<std::uint64_t>& rows, std::size_t row);
  std::vector<std::uint32_t> successors(std::uint32_t state, std::uint8_t byte) const;
  void close_over_epsilon(std::vector<std::uint32_t>& states);

  const automata::lexer::DFA& dfa_;
  const std::vector<std::uint32_t>* remap_;
  const ByteEdges* byte_edges_;
  std::size_t words_;
  std::vector<std::vector<std::uint32_t>> members_;
  std::vector<std::vector<std::uint64_t>> member_bits_;
  std::vector<std::uint32_t> cells_;
  std::vector<std::uint64_t> accept_;
  std::vector<std::uint64_t> future_;
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t> index_;
  bool with_closures_;
  std::vector<std::optional<std::vector<std::uint32_t>>> closures_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
};

// Targets of the pairs whose source is set in `members` (one bit per lexer state).
std::vector<std::uint32_t> filter_byte_transitions(std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs,
                                                   std::span<const std::uint64_t> members);
std::vector<std::uint32_t> epsilon_closure_of_state(const automata::lexer::DFA& dfa, std::uint32_t state);

std::vector<automata::lexer::Expr> collect_candidate_exprs(const std::vector<std::uint32_t>& candidates,
                                                           const automata::lexer::Tokenizer& tokenizer);
// Lexer states in [first, end) whose possible future holds a candidate.
std::vector<std::uint32_t> states_reaching_candidates(const automata::lexer::DFA& dfa,
                                                      const std::vector<std::uint32_t>* remap, std::uint32_t first,
                                                      std::uint32_t end);
std::uint64_t count_dfa_transitions(const automata::lexer::DFA& dfa);

TerminalPathResult terminal_path_candidate_dfa(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                               const DisallowedFollows& disallowed, const ds::BitSet& candidates,
                                               const ClassificationByteSets& sets);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
