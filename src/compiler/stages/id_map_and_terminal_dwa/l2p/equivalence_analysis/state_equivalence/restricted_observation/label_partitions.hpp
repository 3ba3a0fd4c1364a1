// Small operations on labelings that the restricted-observation refinements
// share: the partition read off a labeling.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/stages/equiv_types/state_partition.hpp"
// `same_label_partition`, the stability test between two rounds.
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// Labels are class numbers: the class count is the largest label plus one,
// members ascending, each representative the lowest member (NO_CLASS for a
// number that no state carries).
StatePartition partition_from_labels(std::span<const std::uint32_t> labels);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
