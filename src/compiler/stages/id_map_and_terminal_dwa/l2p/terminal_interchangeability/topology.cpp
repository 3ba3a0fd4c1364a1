/*
 * Builds the configuration graph in one of two ways and reads results on it back to raw lexer
 * states. A lexer without epsilon targets supplies its own states, or one state per quotient
 * class, as configurations; one with them goes through the mapped powerset, which may return its
 * work figures instead of a graph. Either way the edge rows are finished before predecessors are
 * indexed, because that pass reads them. The raw-to-configuration table, absent when
 * configurations are the raw states, decides how the lifts behave.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/topology.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using equivalence_analysis::MappedPowerset;

template <class T>
SharedArray<T> share(std::vector<T> values) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

// Predecessor lists, flags and the largest row, from finished rows: a
// counting pass places every list, a second fills them in source order.
void index_predecessors(TiTopology& t) {
  const std::uint32_t n = t.discovery_states;
  TiPredecessors p;
  p.offsets.assign(std::size_t{n} + 2, 0);
  for (std::uint32_t c = 0; c < n; ++c) {
    const std::span<const ByteEdge> row = t.row(c);
    t.max_outdegree = std::max<std::uint32_t>(t.max_outdegree, static_cast<std::uint32_t>(row.size()));
    for (const ByteEdge& e : row) {
      if (e.target >= n) ti_index_stop(e.target, n);
      // Counts sit one slot above their target, so the running sum below turns them into list
      // starts. With n = 3 and the edges 0->2 and 1->2, offsets end as 0, 0, 0, 2, 2.
      ++p.offsets[e.target + 1];
    }
  }
  std::vector<bool> has_predecessor(std::size_t{n} + 1, false);
  for (std::uint32_t c = 0; c < n; ++c) {
    // Has to be read before the sum on the next line, while this slot still holds the plain count
    // of c.
    has_predecessor[c] = p.offsets[c + 1] != 0;
    p.offsets[c + 1] += p.offsets[c];
  }
  p.offsets[n + 1] = p.offsets[n];
  p.sources.resize(p.offsets[n]);
  p.bytes.resize(p.offsets[n]);
  // A moving copy of the list starts, so that offsets stay intact while the lists fill.
  std::vector<std::uint32_t> fill(p.offsets.begin(), p.offsets.begin() + n);
  for (std::uint32_t c = 0; c < n; ++c) {
    for (const ByteEdge& e : t.row(c)) {
      const std::uint32_t at = fill[e.target]++;
      p.sources[at] = c;
      p.bytes[at] = e.byte;
    }
  }
  t.predecessors = std::make_shared<const TiPredecessors>(std::move(p));
  t.has_predecessor = share(std::move(has_predecessor));
}

// The topology owns the construction's outputs, so the lists move out of
// them instead of being copied one configuration at a time.
std::vector<std::vector<std::uint32_t>> take_terminal_lists(std::vector<equivalence_analysis::StateOutputs>& outputs,
                                                            bool finals) {
  std::vector<std::vector<std::uint32_t>> lists;
  lists.reserve(outputs.size());
  // Only the chosen list is moved out, so one call for finals and one for futures can run over the
  // same outputs.
  for (auto& o : outputs) lists.push_back(std::move(finals ? o.finals : o.futures));
  return lists;
}

TiTopology powerset_topology(const DFA& lexer, MappedPowerset p, bool quotient_given) {
  TiTopology t;
  t.discovery_states = p.configuration_count();
  t.selected_bytes = std::move(p.active_bytes);
  t.edges = std::move(p.edges);
  t.edge_offsets = std::move(p.edge_offsets);
  ti_check_equal(t.edge_offsets.size(), std::size_t{t.discovery_states} + 1, "powerset edge offsets per configuration");
  for (std::uint32_t c = 0; c < t.discovery_states; ++c) {
    if (t.edge_offsets[c] > t.edge_offsets[c + 1] || t.edge_offsets[c + 1] > t.edges.size()) {
      ti_index_stop(t.edge_offsets[c + 1], t.edges.size());
    }
  }
  // The second end offset makes the row of the dead configuration readable.
  t.edge_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  index_predecessors(t);
  const std::vector<std::uint32_t>& raw_to_config = *p.start_config_by_state;
  // Each configuration gets the lowest raw state that starts in it, and one that no raw state
  // starts in keeps NO_RAW_STATE. With three configurations and raw_to_config 0, 2, 0 the
  // representatives are 0, NO_RAW_STATE, 1.
  std::vector<std::uint32_t> representatives(t.discovery_states, NO_RAW_STATE);
  for (std::uint32_t j = 0; j < raw_to_config.size(); ++j) {
    const std::uint32_t c = raw_to_config[j];
    if (c >= t.discovery_states) ti_index_stop(c, t.discovery_states);
    if (representatives[c] == NO_RAW_STATE) representatives[c] = j;
  }
  t.config_representatives = share(std::move(representatives));
  t.config_final_terminals = share(take_terminal_lists(p.config_outputs, true));
  t.config_future_terminals = share(take_terminal_lists(p.config_outputs, false));
  t.config_closures = p.configurations;
  t.raw_to_config = p.start_config_by_state;
  t.start_config = p.start_config;
  t.raw_states = lexer.state_count();
  t.raw_powerset = !quotient_given;
  return t;
}

// Establishes what dfa_topology indexes by: every raw state has a real class, and every
// representative maps back to its own class, so no class is empty. Classes 0, 1, 0 with
// representatives 2, 1 pass; representatives 1, 1 stop, since state 1 is not in class 0.
void check_quotient(const DFA& lexer, const StatePartition& q) {
  ti_check_equal(q.class_by_state.size(), lexer.state_count(),
                 "global scanner-state quotient must match the tokenizer state domain");
  if (lexer.state_count() > 0 && q.representatives.empty()) {
    internal_stop("global scanner-state quotient must retain one representative per class");
  }
  const std::uint64_t classes = q.representatives.size();
  for (std::uint32_t i = 0; i < q.class_by_state.size(); ++i) {
    const std::uint32_t c = q.class_by_state[i];
    if (c == NO_CLASS || c >= classes) {
      internal_stop("global scanner-state quotient omitted raw tokenizer state " + std::to_string(i));
    }
  }
  for (std::uint32_t j = 0; j < classes; ++j) {
    const std::uint32_t r = q.representatives[j];
    if (r >= q.class_by_state.size() || q.class_by_state[r] != j) {
      internal_stop("global scanner-state quotient representative must belong to its class");
    }
  }
}

// Under a quotient a class's row is read from its representative alone, so it speaks for the other
// members only if they step into the same classes on the selected bytes.
TiTopology dfa_topology(const DFA& lexer, const std::array<bool, 256>& selected, const StatePartition* quotient) {
  TiTopology t;
  for (unsigned b = 0; b < 256; ++b) {
    if (selected[b]) t.selected_bytes.push_back(static_cast<std::uint8_t>(b));
  }
  t.raw_states = lexer.state_count();
  if (quotient) {
    check_quotient(lexer, *quotient);
    t.config_representatives = share(quotient->representatives);
    t.raw_to_config = share(quotient->class_by_state);
    t.discovery_states = static_cast<std::uint32_t>(quotient->representatives.size());
    t.start_config = lexer.state_count() > 0 ? quotient->class_by_state[0] : 0;
  } else {
    // Both raw tables stay null here, which lift_to_raw_states takes to mean that configurations
    // are raw states.
    t.discovery_states = lexer.state_count();
  }
  t.edge_offsets.reserve(std::size_t{t.discovery_states} + 2);
  t.edge_offsets.push_back(0);
  std::size_t transitions = 0;
  for (std::uint32_t w = 0; w < t.discovery_states; ++w) {
    // An upper bound for the reservation, as transitions on unselected bytes are counted too.
    transitions += lexer.states[quotient ? quotient->representatives[w] : w].transitions.size();
  }
  t.edges.reserve(transitions);
  for (std::uint32_t w = 0; w < t.discovery_states; ++w) {
    const std::uint32_t s = quotient ? quotient->representatives[w] : w;
    // Edges keep the lexer's transition order, and topology_step's binary search relies on that
    // order ascending by byte.
    for (const automata::lexer::DfaTransition& tr : lexer.states[s].transitions) {
      if (!selected[tr.byte]) continue;
      // Targets are renamed to classes: with classes 0, 1, 0, a transition from state 0 to state 2
      // becomes a self-loop on configuration 0.
      t.edges.push_back({tr.byte, quotient ? quotient->class_by_state[tr.target] : tr.target});
    }
    t.edge_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  }
  t.edge_offsets.push_back(static_cast<std::uint32_t>(t.edges.size()));
  index_predecessors(t);
  return t;
}

}  // namespace

// Stricter than operator[]: the dead configuration stops here, while operator[] gives its empty
// list.
std::span<const std::uint32_t> TiPredecessors::at(std::size_t c) const {
  if (c >= size()) ti_index_stop(c, size());
  return (*this)[c];
}

std::span<const ByteEdge> TiTopology::row(std::uint32_t c) const {
  // Widened before adding, so that c = 0xFFFFFFFF cannot wrap to 0 and pass. The dead
  // configuration passes, thanks to the extra offset.
  if (std::size_t{c} + 1 >= edge_offsets.size()) ti_index_stop(std::size_t{c} + 1, edge_offsets.size());
  const std::uint32_t from = edge_offsets[c], to = edge_offsets[c + 1];
  if (from > to || to > edges.size()) ti_index_stop(to, edges.size());
  return {edges.data() + from, edges.data() + to};
}

TiTopologyResult build_ti_topology(const DFA& lexer, const std::array<bool, 256>& selected,
                                   const StatePartition* quotient, std::uint64_t max_configurations,
                                   std::uint64_t max_edges) {
  // Without epsilon targets the graph is no larger than the lexer, so the two caps are not
  // consulted.
  if (!lexer.has_epsilon_targets()) return dfa_topology(lexer, selected, quotient);
  const equivalence_analysis::RelevantPowersetBudget budget{max_configurations, max_edges};
  equivalence_analysis::MappedPowersetResult built =
      equivalence_analysis::build_mapped_powerset(lexer, selected, nullptr, quotient, &budget);
  if (auto* work = std::get_if<RelevantPowersetWork>(&built)) return *work;
  return powerset_topology(lexer, std::get<MappedPowerset>(std::move(built)), quotient != nullptr);
}

std::uint32_t topology_step(const TiTopology& topology, std::uint32_t configuration, std::uint8_t byte) {
  if (configuration == topology.dead()) return topology.dead();
  const std::span<const ByteEdge> row = topology.row(configuration);
  const auto it = std::lower_bound(row.begin(), row.end(), byte,
                                   [](const ByteEdge& e, std::uint8_t b) { return e.byte < b; });
  // The search finds the first edge not below the byte, which may belong to a later one: in a row
  // with bytes 97 and 99, byte 98 lands on 99 and so steps to the dead configuration.
  return it != row.end() && it->byte == byte ? it->target : topology.dead();
}

RawLift lift_to_raw_states(const TiTopology& topology, std::span<const std::uint32_t> configuration_values,
                           std::span<const std::uint32_t> configuration_list) {
  RawLift lift;
  if (!topology.raw_to_config) {
    lift.values.assign(configuration_values.begin(), configuration_values.end());
    lift.count = topology.discovery_states;
    lift.list.assign(configuration_list.begin(), configuration_list.end());
    return lift;
  }
  if (!topology.config_representatives) internal_stop("quotient topology must retain raw representatives");
  const std::vector<std::uint32_t>& raw_to_config = *topology.raw_to_config;
  const std::vector<std::uint32_t>& representatives = *topology.config_representatives;
  lift.values.reserve(topology.raw_states);
  // Raw states that share a configuration repeat its value: values 10, 20 with raw_to_config 0, 1,
  // 0 lift to 10, 20, 10.
  for (std::uint64_t i = 0; i < topology.raw_states; ++i) {
    if (i >= raw_to_config.size()) ti_index_stop(i, raw_to_config.size());
    const std::uint32_t c = raw_to_config[i];
    if (c >= configuration_values.size()) ti_index_stop(c, configuration_values.size());
    lift.values.push_back(configuration_values[c]);
  }
  lift.count = topology.raw_states;
  // A listed configuration without a raw state takes the first representative that exists, or 0 if
  // there is none, so the list keeps its length and order. Representatives NO_RAW_STATE, 4, 7 turn
  // the list 0, 2, 1 into 4, 7, 4.
  std::uint32_t fallback = 0;
  for (const std::uint32_t r : representatives) {
    if (r != NO_RAW_STATE) {
      fallback = r;
      break;
    }
  }
  lift.list.reserve(configuration_list.size());
  for (const std::uint32_t c : configuration_list) {
    const bool known = c < representatives.size() && representatives[c] != NO_RAW_STATE;
    lift.list.push_back(known ? representatives[c] : fallback);
  }
  return lift;
}

std::optional<std::vector<std::uint32_t>> lift_config_map_to_raw_states(const TiTopology& topology,
                                                                        std::span<const std::uint32_t> config_map,
                                                                        std::uint32_t first, std::uint32_t end) {
  // Unlike lift_to_raw_states, this has no identity case, so a topology whose configurations are
  // the raw states stops here.
  if (!topology.raw_to_config || !topology.config_representatives) {
    internal_stop("quotient topology must retain raw representatives");
  }
  const std::vector<std::uint32_t>& raw_to_config = *topology.raw_to_config;
  const std::vector<std::uint32_t>& representatives = *topology.config_representatives;
  std::vector<std::uint32_t> out;
  // An empty or reversed range yields an empty vector, not nullopt.
  out.reserve(end > first ? end - first : 0);
  for (std::uint32_t s = first; s < end; ++s) {
    if (s >= raw_to_config.size()) ti_index_stop(s, raw_to_config.size());
    // Goes from raw state to configuration, to mapped configuration, to its representative. With
    // raw_to_config 0, 1, 0, representatives 0, 1 and map 1, 1, the range [1, 3) gives 1, 1; entry
    // i belongs to raw state first + i.
    const std::uint32_t c = raw_to_config[s];
    if (c >= config_map.size()) ti_index_stop(c, config_map.size());
    const std::uint32_t m = config_map[c];
    // No fallback is used here, as a substitute state would misstate the map. A configuration
    // mapped to the dead one also ends here, its id being one past the last representative.
    if (m >= representatives.size() || representatives[m] == NO_RAW_STATE) return std::nullopt;
    out.push_back(representatives[m]);
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
