// Raw-start maps: the view states that walks from raw lexer states start
// in, one per requested raw state in request order. Each map checks that
// the raw state lies in the view's domain, that the view seeded it and that
// the view state it gives exists; the first failure stops the compile (a
// broken invariant between the view and its caller).
//
// Callers: the combined L2P equivalence, the token-boundary factorization,
// the L1 build and the L2P routing (bounded views); the relevant-powerset
// view; the powerset worklist (prebuilt powersets).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

std::vector<std::uint64_t> map_raw_starts_bounded(const AnalysisView& view, std::span<const std::uint64_t> raws);
std::vector<std::uint32_t> map_raw_starts_bounded_u32(const AnalysisView& view, std::span<const std::uint64_t> raws);

// `raw_to_view`: one entry per raw state; `view_states`: the view's count.
std::vector<std::uint64_t> map_raw_starts_relevant_powerset(std::span<const std::uint32_t> raw_to_view,
                                                            std::uint64_t view_states,
                                                            std::span<const std::uint64_t> raws);
std::vector<std::uint32_t> map_raw_starts_relevant_powerset_u32(std::span<const std::uint32_t> raw_to_view,
                                                                std::uint64_t view_states,
                                                                std::span<const std::uint64_t> raws);

std::vector<std::uint32_t> map_raw_representatives_prebuilt(std::span<const std::uint32_t> start_config_by_state,
                                                            std::uint64_t configurations,
                                                            std::span<const std::uint64_t> representatives);
std::vector<std::uint32_t> map_raw_representatives_prebuilt(const MappedPowerset& powerset,
                                                            std::span<const std::uint64_t> representatives);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
