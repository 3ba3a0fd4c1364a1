// The global token-position phases: the lexer followed through the tokens
// of one L2P vocabulary partition, byte position by byte position, up to
// the packing of the per-position classes.
//
// At position 0 every raw state may start a token. For each position below
// the tail start T the states live there are partitioned by what they do
// on the bytes tokens carry at that position, and the states live at the
// next position are stepped from them. A state that completes a terminal
// restarts the lexer, so its start states are live at the same position
// too. From T on positions are not told apart: every state reachable there
// is collected into one tail set. A lexer with epsilon edges is read
// through the lazy subset view (a raw state stands for its closure).
//
// Guarantees: classes of a position are numbered by the first appearance
// of their key over the live states in ascending order; the result does
// not depend on whether a dense table is given. Nothing (no partition)
// when a token is empty or the vocabulary is.
//
// Settings: QUARVEL_PROFILE_L2P_TIMING (presence, read at every call)
// prints the "global_token_position_phases" line; its step times are
// measured only then.
//
// Callers: the global token-position quotient.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/nfa_subset_view.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct GlobalTokenPositionStats {
  std::vector<std::uint64_t> position_bytes;
  std::vector<std::uint64_t> position_active_states;
  std::vector<std::uint64_t> position_classes;
  std::uint64_t tail_start = 0;
  std::uint64_t tail_bytes = 0;
  std::uint64_t tail_active_states = 0;
  std::uint64_t classes = 0;
  double build_ms = 0;
  double total_ms = 0;
};

struct GlobalTokenPositionPhases {
  StatePartition partition;
  GlobalTokenPositionStats stats;
};

// `dense_table`: empty, or 256 targets per raw state; used only when it
// covers every state of a lexer without epsilon edges.
std::optional<GlobalTokenPositionPhases> global_token_position_phases(const automata::lexer::DFA& dfa,
                                                                      const ds::Vocab& vocab,
                                                                      std::uint64_t tail_start,
                                                                      std::span<const std::uint32_t> dense_table);

// The tail flags: the least superset of `active` closed under the restart
// rule and the steps on the tail bytes, read through the subset view.
std::vector<std::uint8_t> tail_reach_through_subsets(NfaSubsetView& view, std::span<const std::uint8_t> active,
                                                     std::span<const std::uint8_t> tail_bytes,
                                                     std::span<const std::uint32_t> start_states);

// A list of counts as the profile lines write it: "[a, b, c]".
std::string count_list(std::span<const std::uint64_t> values);

// The states a restart makes live: state 0's epsilon targets when state 0
// is a pure fan-out (two or more targets, no byte moves, targets without
// epsilon edges of their own), else state 0 alone.
std::vector<std::uint32_t> lexer_start_states(const automata::lexer::DFA& dfa);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
