// A cheap test, before any full work, that a few tokens are told apart
// from many start states: the signatures over at most 16 of the start
// states (those with the most distinct successors on the tokens' bytes),
// computed in a small view of only the states and bytes those walks touch.
//
// `distinct` true means every token is alone in its class; false says
// nothing (the full computation runs).
//
// Callers: `vocab_equiv` and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct IdentityProbeResult {
  bool distinct = false;
  double build_dfa_ms = 0.0;
  std::uint64_t probe_states = 0;
};

inline constexpr std::uint64_t PROBE_STATE_LIMIT = 16;

// Whether `vocab_equiv` runs the probe for these sizes.
bool identity_probe_applies(std::uint64_t tokens, std::uint64_t start_states, std::uint64_t view_states);

IdentityProbeResult identity_probe(const AnalysisView& view, std::span<const std::string_view> tokens,
                                   std::span<const std::uint64_t> start_states, const DisallowedFollows& follows,
                                   const ActiveTerminals* active_outputs, bool ungrouped, bool profiling);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
