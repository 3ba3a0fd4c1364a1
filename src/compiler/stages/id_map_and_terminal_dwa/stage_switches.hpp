// The switches of the id map stage and the test for compile profiling.
//
// `compile_profiling_enabled` is read afresh at every call (presence of
// QUARVEL_PROFILE_COMPILE or QUARVEL_PROFILE_COMPILE_SUMMARY, any value).
// The two process-wide switches are read once, on first use, and keep that
// value for the rest of the process: QUARVEL_SPLIT_L2P_VOCAB (the L2P
// vocabulary routing) and QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION (the
// character-type buckets ValueStart and QuotedKey). Both are on when unset,
// not valid UTF-8, empty, "1" or "true" (trimmed, any case) and off for any
// other value, so "yes" turns them off. The JSON Schema lowering owns the
// reader of the third switch of this family (`split_literal_terminals_enabled`).
//
// Callers: the stage driver, the per-partition build, the classification,
// the L2P build and its equivalence.
#pragma once

#include <optional>
#include <string>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

bool compile_profiling_enabled();

// The value form of the two switches, over a given text (none = unset).
bool parse_default_on_switch(const std::optional<std::string>& value);

// The form of the L2P switches, over a given text (none = unset): off when
// unset, empty after trimming, "0" or "false" in any case; any other value
// on, "no" and "off" included.
bool parse_l2p_switch(const std::optional<std::string>& value);

bool split_l2p_vocab_enabled();
bool structural_boundary_partition_enabled();

// Whether partitions and branches run one after the other: profiling on and
// a one-thread pool.
bool serial_profiling_mode();

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
