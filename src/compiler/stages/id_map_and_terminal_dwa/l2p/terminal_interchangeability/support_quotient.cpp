#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"

#include <algorithm>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

template <class T>
void sort_unique(std::vector<T>& list) {
  if (list.size() < 2) return;
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

const TerminalQuotientSupport& SupportCell::operator*() const {
  if (!*this) internal_stop("terminal support initialized");
  return value_;
}

SharedSupportQuotient make_support_quotient(const TiTopology& topology, std::vector<std::uint32_t> class_of_configuration,
                                            std::vector<std::uint32_t> representatives) {
  ti_check_equal(class_of_configuration.size(), std::size_t{topology.discovery_states} + 1,
                 "support classes must cover every configuration and the dead one");
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  auto q = std::make_shared<SupportQuotient>();
  q->predecessor_classes.resize(classes);
  q->incoming_edges.resize(classes);
  for (std::uint32_t j = 0; j < classes; ++j) {
    const std::uint32_t r = representatives[j];
    if (r >= class_of_configuration.size()) ti_index_stop(r, class_of_configuration.size());
    if (class_of_configuration[r] != j) internal_stop("support class representative must belong to its class");
    if (r == topology.dead()) continue;
    for (const ByteEdge& e : topology.row(r)) {
      if (e.target >= class_of_configuration.size()) ti_index_stop(e.target, class_of_configuration.size());
      const std::uint32_t k = class_of_configuration[e.target];
      if (k >= classes) ti_index_stop(k, classes);
      q->predecessor_classes[k].push_back(j);
      q->incoming_edges[k].push_back({e.byte, j});
    }
  }
  for (auto& list : q->predecessor_classes) sort_unique(list);
  for (auto& list : q->incoming_edges) sort_unique(list);
  auto shared_classes = std::make_shared<const std::vector<std::uint32_t>>(std::move(class_of_configuration));
  auto shared_representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(representatives));
  std::vector<bool> reached(classes, true);
  if (!topology.raw_to_config) {
    q->class_of_raw_state = shared_classes;
    q->raw_representatives = shared_representatives;
    q->raw_state_count = topology.discovery_states;
  } else {
    RawLift lift = lift_to_raw_states(topology, *shared_classes, *shared_representatives);
    std::fill(reached.begin(), reached.end(), false);
    for (const std::uint32_t k : lift.values) {
      if (k >= classes) ti_index_stop(k, classes);
      reached[k] = true;
    }
    q->class_of_raw_state = std::make_shared<const std::vector<std::uint32_t>>(std::move(lift.values));
    q->raw_state_count = lift.count;
    q->raw_representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(lift.list));
  }
  q->class_of_configuration = std::move(shared_classes);
  q->representatives = std::move(shared_representatives);
  q->raw_reached = std::make_shared<const std::vector<bool>>(std::move(reached));
  return q;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
