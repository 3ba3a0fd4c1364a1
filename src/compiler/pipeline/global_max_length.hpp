// The global max-length state equivalence of a compile and the reader of
// state-equivalence pass lists.
//
// `run_global_max_length_equivalence` partitions the states of the
// tokenizer's lexer DFA into classes the vocabulary cannot tell apart. It
// decides whether the equivalence runs (QUARVEL_USE_GLOBAL_MAX_LENGTH, read
// once: unset is automatic, empty/"0"/"false" off, anything else on; the
// automatic choice runs it from 50001 states on when the stable signature of
// states x (active bytes + 1) cells stays within
// QUARVEL_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT, read once, default
// 2000000), reads the pass list (QUARVEL_GLOBAL_STATE_EQUIV_PASSES, then
// QUARVEL_STATE_EQUIV_PASSES, at every call; restricted_observation entries
// are dropped) and prints one "global_max_length" profile line under compile
// profiling.
//
// When no pass runs the result is the identity partition, which is exact;
// the profile line then says mode=identity skipped=true, else mode=stable
// with the time of the last pass.
//
// A malformed pass list stops the compile with
// "Invalid NAME value: unknown state-equivalence pass `piece`; expected one
// of: restricted_observation, max_length".
//
// Callers: the flat global task of the compile task graph; the L2P
// equivalence reads its own list through `state_equiv_passes_from_env`.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::pipeline {

using StateEquivPass = stages::id_map_and_terminal_dwa::l2p::equivalence_analysis::StateEquivalencePass;
using StateEquivPassList = std::vector<StateEquivPass>;

StateEquivPassList parse_state_equiv_passes(std::string_view variable, std::string_view text);
StateEquivPassList state_equiv_passes_from_env(std::string_view variable, const StateEquivPassList& default_list);

struct GlobalStateEquivalence {
  stages::StatePartition partition;
  std::uint32_t class_count = 0;
};

// Whether the automatic choice runs the equivalence for `states` lexer
// states and `cells` signature cells under `cell_limit`.
bool global_max_length_runs_automatically(std::uint64_t states, std::uint64_t cells, std::uint64_t cell_limit);

GlobalStateEquivalence run_global_max_length_equivalence(const automata::lexer::Tokenizer& tokenizer,
                                                         const ds::Vocab& vocab);

}  // namespace quarvel::compiler::pipeline
