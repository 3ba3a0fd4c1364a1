// Restrictions of the automata that `vocab_equiv` walks to the states its
// walks can touch.
//
// - The view compaction (a handful of tokens) keeps the view states
//   reachable from the view's initial state and the start states over the
//   bytes of the tokens, before the DFA is built;
// - the DFA compaction (large workloads) keeps the DFA states reachable over
//   the tokens' byte classes from the DFA's initial state, where every
//   suffix walk starts, and from the start states.
// Both keep the states in ascending order of their old ids, give nothing
// when more than 85% of the states are reached, and translate the start
// states (caller's order) into the new ids; `kept` maps new ids back.
//
// Callers: `vocab_equiv` and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct CompactView {
  AnalysisView view;  // no raw-start map: the walks never read it
  std::vector<std::uint64_t> start_states;
  std::vector<std::uint64_t> kept;
};

struct CompactDfa {
  VocabWalkDfa dfa;
  std::vector<std::uint64_t> start_states;
  std::vector<std::uint64_t> kept;
};

// A reached share at most this large is worth copying.
inline constexpr double COMPACT_REACH_FRACTION = 0.85;
inline constexpr std::uint64_t COMPACT_VIEW_MIN_STATES = 512;

std::optional<CompactView> compact_analysis_view(const AnalysisView& view, std::span<const std::string_view> tokens,
                                                 std::span<const std::uint64_t> start_states);
std::optional<CompactDfa> compact_vocab_dfa(const VocabWalkDfa& dfa, std::span<const std::string_view> tokens,
                                            std::span<const std::uint64_t> start_states);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
