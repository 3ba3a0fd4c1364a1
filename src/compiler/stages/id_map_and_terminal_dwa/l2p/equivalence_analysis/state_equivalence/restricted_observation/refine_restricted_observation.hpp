// Restricted-observation refinement over a dense lexer table: the body of
// the `restricted_observation` pass for lexers without epsilon moves.
//
// States are first grouped into blocks that are never split: with
// `split_start_classes` the states of one start class that share their
// observation (the terminals they complete and can still complete) and
// whether they move at all; otherwise the start classes themselves. Blocks
// then merge into one class when, on every representative byte, the targets
// of their representatives show the same observation and lie in the same
// class again (Moore rounds over the blocks' representatives).
//
// Guarantees: classes are numbered by first appearance over the blocks in
// block order; a class's representative is that of its first block and its
// members are its blocks' members in block order (so not always ascending);
// with `split_start_classes` false a state's own observation does not count,
// only those of its targets.
//
// Callers: the state-equivalence pass pipeline.
#pragma once

#include <array>
#include <cstdint>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// `active_bytes` and `byte_classes` only choose the representative bytes;
// without a start partition every state starts in a class of its own.
StatePartition refine_restricted_observation(const RawLexerTable& table, const std::array<bool, 256>* active_bytes,
                                             const StatePartition* start, const ByteClassMap* byte_classes,
                                             bool split_start_classes);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
