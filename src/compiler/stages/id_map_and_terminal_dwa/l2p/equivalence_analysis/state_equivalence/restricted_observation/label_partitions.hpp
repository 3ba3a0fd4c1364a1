// Small operations on labelings that the restricted-observation refinements
// share: the stability test between two rounds and the partition read off a
// labeling.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/stages/equiv_types/state_partition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// Whether `a` and `b` group the positions alike (a bijection of values maps
// one onto the other); sequences of different lengths never do.
bool same_label_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Labels are class numbers: the class count is the largest label plus one,
// members ascending, each representative the lowest member (NO_CLASS for a
// number that no state carries).
StatePartition partition_from_labels(std::span<const std::uint32_t> labels);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
