/*
 * Turns a finished partition of configurations into a record that can be queried by class. One
 * configuration stands for each class, and two passes over the rows of these representatives first
 * count and then fill the flat predecessor and incoming tables. The configuration tables then go
 * behind shared pointers, and the raw-state tables either alias them or come from a lift through
 * the topology. The partition is taken as given: sizes, ranges and each representative's
 * membership are checked, but not whether the members of a class step alike.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"

#include <algorithm>
#include <span>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

const TerminalQuotientSupport& SupportCell::operator*() const {
  // The acquire load in this test pairs with the release store made after the fill, so once it
  // passes, value_ is complete and can be read without a lock.
  if (!*this) internal_stop("terminal support initialized");
  return value_;
}

std::span<const std::uint32_t> SupportQuotient::predecessor_classes(std::uint64_t k) const {
  // There is one offset more than there are classes: with 3 classes there are 4 offsets, and k = 2
  // is the last one accepted. Equal neighbouring offsets give an empty span.
  if (k + 1 >= predecessor_offsets.size()) ti_index_stop(k, class_count());
  return {predecessor_list.data() + predecessor_offsets[k], predecessor_list.data() + predecessor_offsets[k + 1]};
}

std::span<const ClassEdge> SupportQuotient::incoming_edges(std::uint64_t k) const {
  if (k + 1 >= incoming_offsets.size()) ti_index_stop(k, class_count());
  return {incoming_list.data() + incoming_offsets[k], incoming_list.data() + incoming_offsets[k + 1]};
}

namespace {

// The representatives' rows, read as edges between classes. Both tables are
// filled from them without a sort: walked by ascending source class (each
// row by ascending byte), a predecessor segment fills in order and a repeat
// is always its last entry; the incoming segments fill from the edges
// bucketed by byte, ascending source class within a byte (a stable counting
// sort), and as a row holds one edge per byte no incoming entry repeats.
class RepresentativeRows {
 public:
  // Keeps a reference and two spans, not copies, so the caller's tables must stay in place while
  // this object is used.
  RepresentativeRows(const TiTopology& topology, std::span<const std::uint32_t> class_of_configuration,
                     std::span<const std::uint32_t> representatives)
      : topology_(topology), class_of_(class_of_configuration), representatives_(representatives) {}

  // Calls f(source class, target class, byte) for every edge.
  template <class F>
  void for_each_edge(F&& f) const {
    const auto classes = static_cast<std::uint32_t>(representatives_.size());
    for (std::uint32_t j = 0; j < classes; ++j) {
      const std::uint32_t r = representatives_[j];
      if (r >= class_of_.size()) ti_index_stop(r, class_of_.size());
      // Edges are filed under j but read from r's row, so a representative from another class
      // would give j the wrong edges.
      if (class_of_[r] != j) internal_stop("support class representative must belong to its class");
      // The dead configuration's row is not asked for; a class it represents contributes no
      // outgoing edges.
      if (r == topology_.dead()) continue;
      for (const ByteEdge& e : topology_.row(r)) {
        if (e.target >= class_of_.size()) ti_index_stop(e.target, class_of_.size());
        const std::uint32_t k = class_of_[e.target];
        if (k >= classes) ti_index_stop(k, classes);
        f(j, k, e.byte);
      }
    }
  }

 private:
  const TiTopology& topology_;
  std::span<const std::uint32_t> class_of_;
  std::span<const std::uint32_t> representatives_;
};

struct BucketedEdge {
  std::uint32_t source_class = 0;
  std::uint32_t target_class = 0;
};

void prefix_sums(std::vector<std::uint32_t>& offsets) {
  for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
}

void fill_class_edges(SupportQuotient& q, const RepresentativeRows& rows, std::uint32_t classes) {
  // last_source[k] is the latest source class seen stepping into k. Sources come in ascending
  // order, so one comparison catches a repeat of the pair (j, k), whatever the bytes.
  std::vector<std::uint32_t> last_source(classes, NO_RAW_STATE);
  std::vector<std::uint32_t> byte_start(257, 0);
  q.incoming_offsets.assign(std::size_t{classes} + 1, 0);
  q.predecessor_offsets.assign(std::size_t{classes} + 1, 0);
  rows.for_each_edge([&](std::uint32_t j, std::uint32_t k, std::uint8_t byte) {
    // Counts go one slot late so that the sums turn them into starts: classes with 2, 0 and 3
    // edges give {0, 2, 0, 3}, then {0, 2, 2, 5}.
    ++q.incoming_offsets[k + 1];
    ++byte_start[std::size_t{byte} + 1];
    if (last_source[k] != j) {
      last_source[k] = j;
      ++q.predecessor_offsets[k + 1];
    }
  });
  prefix_sums(q.incoming_offsets);
  prefix_sums(q.predecessor_offsets);
  prefix_sums(byte_start);
  q.predecessor_list.resize(q.predecessor_offsets[classes]);
  std::vector<BucketedEdge> by_byte(q.incoming_offsets[classes]);
  // These are write cursors, one per class, which advance while the offsets themselves stay as
  // they are.
  std::vector<std::uint32_t> fill(q.predecessor_offsets.begin(), q.predecessor_offsets.end() - 1);
  // The second pass must detect repeats afresh. Without the reset, a class whose only source is j
  // would still hold j, and its entry would not be written.
  std::fill(last_source.begin(), last_source.end(), NO_RAW_STATE);
  rows.for_each_edge([&](std::uint32_t j, std::uint32_t k, std::uint8_t byte) {
    by_byte[byte_start[byte]++] = {j, k};
    if (last_source[k] == j) return;
    last_source[k] = j;
    q.predecessor_list[fill[k]++] = j;
  });
  // byte_start[b] now ends bucket b, which is where bucket b + 1 begins.
  q.incoming_list.resize(by_byte.size());
  fill.assign(q.incoming_offsets.begin(), q.incoming_offsets.end() - 1);
  std::size_t i = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    for (; i < byte_start[b]; ++i) q.incoming_list[fill[by_byte[i].target_class]++] = {byte, by_byte[i].source_class};
  }
}

}  // namespace

SharedSupportQuotient make_support_quotient(const TiTopology& topology, std::vector<std::uint32_t> class_of_configuration,
                                            std::vector<std::uint32_t> representatives) {
  ti_check_equal(class_of_configuration.size(), std::size_t{topology.discovery_states} + 1,
                 "support classes must cover every configuration and the dead one");
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  auto q = std::make_shared<SupportQuotient>();
  // The rows are views of the two vectors, so the tables are filled before the vectors are moved
  // from below.
  fill_class_edges(*q, RepresentativeRows(topology, class_of_configuration, representatives), classes);
  auto shared_classes = std::make_shared<const std::vector<std::uint32_t>>(std::move(class_of_configuration));
  auto shared_representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(representatives));
  std::vector<bool> reached(classes, true);
  if (!topology.raw_to_config) {
    q->class_of_raw_state = shared_classes;
    q->raw_representatives = shared_representatives;
    q->raw_state_count = topology.discovery_states;
  } else {
    RawLift lift = lift_to_raw_states(topology, *shared_classes, *shared_representatives);
    // Only classes found in the lifted table count as reached, so the marks start again from
    // false; in the other branch they all stay true.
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
