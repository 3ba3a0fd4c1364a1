/*
 * Hands a labeling on to the partition builder as a copy, together with the class count it needs.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/label_partitions.hpp"

#include <algorithm>
#include <vector>


namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

StatePartition partition_from_labels(std::span<const std::uint32_t> labels) {
  // Empty input is handled first, since `max_element` would return the end iterator.
  const std::uint32_t count = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  return state_partition_from_classes(std::vector<std::uint32_t>(labels.begin(), labels.end()), count);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
