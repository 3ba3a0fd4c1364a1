// The relevant-powerset view: the part of a mapped powerset that the
// vocabulary exercises. The token trie is walked through the powerset from
// the configurations of the raw states under analysis, and from the start
// configuration at every position of every token: a walk that sees a
// terminal end inside a token lexes the rest afresh from the start, so the
// steps those rests take must be in the view too. Only configurations such
// a walk reaches and only (configuration, byte) steps it takes are kept;
// everything else reads as no transition.
//
// Guarantees: view states are the kept configurations in ascending
// configuration id, with the powerset's outputs; the start configuration is
// always kept (`initial_state`); `raw_start_map` has one entry per raw
// state, the view state of each seed and NO_TARGET elsewhere. Stops: a seed
// outside the powerset's domain, or without a configuration, as the
// raw-start maps word them; "raw analysis seed was not retained".
//
// Callers: the combined L2P equivalence on lexers with epsilon moves.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

AnalysisView build_relevant_powerset_view(const MappedPowerset& powerset, std::span<const std::uint64_t> raw_seeds,
                                          std::span<const std::string_view> tokens);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
