#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/label_partitions.hpp"

#include <algorithm>
#include <vector>

#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

bool same_label_partition(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.size() != b.size()) return false;
  platform::FlatHashMap<std::uint32_t, std::uint32_t> forward, backward;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto [f, f_new] = forward.try_emplace(a[i], b[i]);
    if (!f_new && f->second != b[i]) return false;
    const auto [g, g_new] = backward.try_emplace(b[i], a[i]);
    if (!g_new && g->second != a[i]) return false;
  }
  return true;
}

StatePartition partition_from_labels(std::span<const std::uint32_t> labels) {
  const std::uint32_t count = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  return state_partition_from_classes(std::vector<std::uint32_t>(labels.begin(), labels.end()), count);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
