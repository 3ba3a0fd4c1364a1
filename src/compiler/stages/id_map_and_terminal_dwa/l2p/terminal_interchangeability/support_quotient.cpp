#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"

#include <algorithm>
#include <span>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

const TerminalQuotientSupport& SupportCell::operator*() const {
  if (!*this) internal_stop("terminal support initialized");
  return value_;
}

namespace {

// One edge of a representative's row, seen between classes.
struct RepresentativeEdge {
  std::uint32_t source_class = 0;
  std::uint32_t target_class = 0;
  std::uint8_t byte = 0;
};

// The edges of the representatives' rows in ascending source class, each
// row by ascending byte.
std::vector<RepresentativeEdge> representative_edges(const TiTopology& topology,
                                                     std::span<const std::uint32_t> class_of_configuration,
                                                     std::span<const std::uint32_t> representatives) {
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  std::vector<RepresentativeEdge> out;
  // The representatives' rows are a part of all rows.
  out.reserve(topology.sparse_edges());
  for (std::uint32_t j = 0; j < classes; ++j) {
    const std::uint32_t r = representatives[j];
    if (r >= class_of_configuration.size()) ti_index_stop(r, class_of_configuration.size());
    if (class_of_configuration[r] != j) internal_stop("support class representative must belong to its class");
    if (r == topology.dead()) continue;
    for (const ByteEdge& e : topology.row(r)) {
      if (e.target >= class_of_configuration.size()) ti_index_stop(e.target, class_of_configuration.size());
      const std::uint32_t k = class_of_configuration[e.target];
      if (k >= classes) ti_index_stop(k, classes);
      out.push_back({j, k, e.byte});
    }
  }
  return out;
}

// Both edge tables of every class, each list in its sorted order without a
// sort. The edges come by ascending source class, so a predecessor list is
// filled in order and a repeat is always its last entry. The incoming lists
// are filled byte by byte, ascending source class within a byte (a stable
// counting sort of the edges by byte); a row holds one edge per byte, so no
// incoming entry repeats.
void fill_class_edges(SupportQuotient& q, std::span<const RepresentativeEdge> edges, std::uint32_t classes) {
  std::vector<std::uint32_t> incoming(classes, 0), predecessors(classes, 0), last_source(classes, NO_RAW_STATE);
  std::vector<std::uint32_t> byte_start(257, 0);
  for (const RepresentativeEdge& e : edges) {
    ++incoming[e.target_class];
    ++byte_start[std::size_t{e.byte} + 1];
    if (last_source[e.target_class] != e.source_class) {
      last_source[e.target_class] = e.source_class;
      ++predecessors[e.target_class];
    }
  }
  q.predecessor_classes.resize(classes);
  q.incoming_edges.resize(classes);
  for (std::uint32_t k = 0; k < classes; ++k) {
    q.predecessor_classes[k].reserve(predecessors[k]);
    q.incoming_edges[k].reserve(incoming[k]);
  }
  for (const RepresentativeEdge& e : edges) {
    std::vector<std::uint32_t>& list = q.predecessor_classes[e.target_class];
    if (list.empty() || list.back() != e.source_class) list.push_back(e.source_class);
  }
  for (std::size_t b = 0; b < 256; ++b) byte_start[b + 1] += byte_start[b];
  std::vector<std::uint32_t> by_byte(edges.size());
  for (std::uint32_t i = 0; i < edges.size(); ++i) by_byte[byte_start[edges[i].byte]++] = i;
  for (const std::uint32_t i : by_byte) {
    const RepresentativeEdge& e = edges[i];
    q.incoming_edges[e.target_class].push_back({e.byte, e.source_class});
  }
}

}  // namespace

SharedSupportQuotient make_support_quotient(const TiTopology& topology, std::vector<std::uint32_t> class_of_configuration,
                                            std::vector<std::uint32_t> representatives) {
  ti_check_equal(class_of_configuration.size(), std::size_t{topology.discovery_states} + 1,
                 "support classes must cover every configuration and the dead one");
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  auto q = std::make_shared<SupportQuotient>();
  fill_class_edges(*q, representative_edges(topology, class_of_configuration, representatives), classes);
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
