// Bounded partition refinement of the states of a dense lexer table: two
// states are k-equivalent when every string of at most k representative
// bytes leads from both to states with the same initial label, or leaves
// both without a move at the same point.
//
// Guarantees:
// - only one byte per byte class is tried (the lowest active one), so two
//   states that differ only on inactive bytes never split;
// - refinement stops at a stable or discrete partition and never runs more
//   than k rounds;
// - the sorted and the interned round give the same partition (only their
//   numbering differs, and nothing returned depends on the numbering), and
//   every sort ends in a state index or a position, so results never depend
//   on the thread count;
// - `max_length_equiv` names, per query position, the smallest query state
//   of its class; `kbounded_partitions_by_depth` gives per depth 0..k the map
//   from each state to the lowest state of its class, repeated depths sharing
//   one array.
//
// Callers: the L1 build (mode "byte_restricted" and the remaining-horizon
// quotient) and the state-equivalence passes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

enum class MaxLengthRefineMode { Sorted, Interned, Auto };
// QUARVEL_MAX_LENGTH_REFINE_MODE, read once: "sorted", "interned" (trimmed,
// any ASCII case); anything else is Auto.
MaxLengthRefineMode max_length_refine_mode();
MaxLengthRefineMode parse_max_length_refine_mode(std::string_view value);

// Absent flags: every byte active; absent classes: every active byte stands
// for itself.
std::vector<std::uint8_t> collect_class_representative_bytes(const std::array<bool, 256>* active_bytes,
                                                             const ByteClassMap* byte_classes);

using CanonicalMap = std::shared_ptr<const std::vector<std::uint32_t>>;

// `active_terminals` absent: every terminal active. `mode` names the caller
// in the profile line only. `refine` overrides the setting (tests).
std::vector<std::uint64_t> max_length_equiv(const RawLexerTable& table, std::span<const std::uint64_t> query_states,
                                            std::uint64_t k, const ActiveTerminals* active_terminals,
                                            const std::array<bool, 256>* active_bytes,
                                            const ByteClassMap* byte_classes, std::string_view mode,
                                            MaxLengthRefineMode refine = max_length_refine_mode());

// `initial_labels`: dense, one per table state.
std::vector<CanonicalMap> kbounded_partitions_by_depth(const RawLexerTable& table, std::uint64_t k,
                                                       std::span<const std::uint32_t> initial_labels,
                                                       const std::array<bool, 256>* active_bytes,
                                                       const ByteClassMap* byte_classes,
                                                       MaxLengthRefineMode refine = max_length_refine_mode());

// Dense labels of the initial max-length classes: a state's active finals,
// its active futures and whether it moves at all (`moves`, one per state).
std::vector<std::uint32_t> initial_output_labels(std::span<const StateOutputs> outputs,
                                                 std::span<const std::uint8_t> moves,
                                                 const ActiveTerminals* active_terminals);

// Refines dense `initial` labels by the labels of each state's successors
// (`successors`: one row of `width` targets per state, NO_TARGET for none)
// until the partition is stable or discrete, with no round limit; sorted
// rounds, so the result does not depend on the thread count.
std::vector<std::uint32_t> refine_successor_labels_until_stable(std::vector<std::uint32_t> successors,
                                                                std::size_t width,
                                                                std::span<const std::uint32_t> initial);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
