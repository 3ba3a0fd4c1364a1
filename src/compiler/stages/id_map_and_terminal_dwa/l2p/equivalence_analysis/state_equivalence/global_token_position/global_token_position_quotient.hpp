// The global token-position quotient: a partition of the raw lexer states
// of one L2P vocabulary partition into classes that the partition's tokens
// cannot tell apart, judged position by position inside a token below the
// tail start T and as one tail from T on (position_phases.hpp), then
// packed into as few classes as the coordinates allow (position_pack.hpp).
//
// Guarantees: `scanner_state_quotient` has passed the global scanner-state
// quotient check for every raw state; `state_partition` is an equal copy
// that shares no storage with it; classes are numbered by ascending
// representative. Nothing when a token is empty or the vocabulary is.
//
// Settings, read at every call: QUARVEL_GLOBAL_TOKEN_POSITION_TAIL_START
// (unsigned decimal, one optional leading "+", not trimmed, at least 3;
// default 3; anything else stops the compile) and QUARVEL_PROFILE_L2P_TIMING
// (presence) for the "global_token_position_quotient" line.
//
// Callers: the L2P build, for its partitions "p7" and "p8": the first
// partition seeds terminal interchangeability, the copy goes to the
// combined equivalence as its raw partition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/position_phases.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct GlobalTokenPositionQuotient {
  StatePartition scanner_state_quotient;
  StatePartition state_partition;
  GlobalTokenPositionStats stats;
};

// `dense_table`: empty, or 256 targets per raw state (an accelerator only).
std::optional<GlobalTokenPositionQuotient> global_token_position_quotient(const automata::lexer::DFA& dfa,
                                                                          const ds::Vocab& vocab,
                                                                          std::span<const std::uint32_t> dense_table);

// The tail start of a setting text (none = unset); stops on any other text.
std::uint64_t global_token_position_tail_start(const std::optional<std::string>& value);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
