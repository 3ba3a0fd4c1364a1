// The scanner topology that terminal interchangeability compares terminals
// on: a graph of configurations (raw lexer states, classes of a global
// scanner-state quotient, or relevant-powerset configurations of a lexer
// with epsilon moves) whose edges are labelled by the partition's selected
// bytes.
//
// Guarantees: rows are in compressed form, ascending by byte with at most
// one edge per byte; configuration `discovery_states` is the dead one, with
// an empty row, that every missing edge leads to; predecessor lists list a
// source once per byte into the target, sources ascending. A topology is
// immutable once built and its arrays are shared by reference count. Only
// the powerset construction can give up at its caps; a quotient that does
// not cover the lexer stops the compile.
//
// Callers: the TI context build, characterization and certification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using equivalence_analysis::ByteEdge;
using equivalence_analysis::RelevantPowersetWork;

template <class T>
using SharedArray = std::shared_ptr<const std::vector<T>>;
using SharedU32Lists = SharedArray<std::vector<std::uint32_t>>;

inline constexpr std::uint32_t NO_RAW_STATE = 0xFFFFFFFFu;

// The topology's edges read backwards, in one flat table: for every
// configuration the sources of the edges into it beside their bytes. The
// predecessor walks read the sources, the support refinement splits by the
// bytes too, so one table serves both where per-configuration lists and a
// second reversed copy cost an allocation a configuration and a pass more.
struct TiPredecessors {
  // discovery_states + 2 entries: the dead configuration's list is empty,
  // so a walk over the whole domain reads one past it.
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> sources;
  std::vector<std::uint8_t> bytes;

  // Lists exist for the configurations proper, not the dead one.
  std::size_t size() const { return offsets.size() < 2 ? 0 : offsets.size() - 2; }
  std::span<const std::uint32_t> operator[](std::size_t c) const {
    return {sources.data() + offsets[c], sources.data() + offsets[c + 1]};
  }
  // The list of c, stopping with the bounds message past the last one.
  std::span<const std::uint32_t> at(std::size_t c) const;
};
using SharedPredecessors = std::shared_ptr<const TiPredecessors>;

struct TiTopology {
  std::vector<std::uint8_t> selected_bytes;
  std::vector<std::uint32_t> edge_offsets;  // discovery_states + 2 entries
  std::vector<ByteEdge> edges;
  SharedPredecessors predecessors;
  SharedArray<bool> has_predecessor;  // discovery_states + 1 entries
  std::uint64_t raw_states = 0;
  SharedArray<std::uint32_t> config_representatives;
  SharedArray<std::uint32_t> raw_to_config;
  SharedU32Lists config_final_terminals;
  SharedU32Lists config_future_terminals;
  SharedU32Lists config_closures;
  std::uint32_t discovery_states = 0;
  std::uint32_t start_config = 0;
  std::uint32_t max_outdegree = 0;
  bool raw_powerset = false;

  std::uint32_t dead() const { return discovery_states; }
  std::uint64_t sparse_edges() const { return edges.size(); }
  // The edges of configuration c (empty for the dead one).
  std::span<const ByteEdge> row(std::uint32_t c) const;
};

using TiTopologyResult = std::variant<TiTopology, RelevantPowersetWork>;

TiTopologyResult build_ti_topology(const automata::lexer::DFA& lexer, const std::array<bool, 256>& selected,
                                   const StatePartition* quotient, std::uint64_t max_configurations,
                                   std::uint64_t max_edges);

std::uint32_t topology_step(const TiTopology& topology, std::uint32_t configuration, std::uint8_t byte);

// Calls `visit(byte, target of a, target of b)` on each byte where a or b
// has an edge, ascending, until a call returns false; on every other
// selected byte both step into the dead configuration, which callers
// comparing two steps need not look at. Whether every call returned true.
// Merging the two rows costs their lengths where stepping on each selected
// byte costs two searches a byte.
template <class Visit>
bool for_each_joint_step(const TiTopology& topology, std::uint32_t a, std::uint32_t b, Visit&& visit) {
  const std::uint32_t dead = topology.dead();
  const std::span<const ByteEdge> left = topology.row(a), right = topology.row(b);
  std::size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    if (j == right.size() || (i < left.size() && left[i].byte < right[j].byte)) {
      if (!visit(left[i].byte, left[i].target, dead)) return false;
      ++i;
    } else if (i == left.size() || right[j].byte < left[i].byte) {
      if (!visit(right[j].byte, dead, right[j].target)) return false;
      ++j;
    } else {
      if (!visit(left[i].byte, left[i].target, right[j].target)) return false;
      ++i;
      ++j;
    }
  }
  return true;
}

struct RawLift {
  std::vector<std::uint32_t> values;
  std::uint64_t count = 0;
  std::vector<std::uint32_t> list;
};
// Per-configuration values and a configuration list, read back on raw
// states when the configurations are not the raw states themselves.
RawLift lift_to_raw_states(const TiTopology& topology, std::span<const std::uint32_t> configuration_values,
                           std::span<const std::uint32_t> configuration_list);

// For each raw state of [first, end): the raw representative of the
// configuration the map gives its own configuration; none as a whole when
// one is missing.
std::optional<std::vector<std::uint32_t>> lift_config_map_to_raw_states(const TiTopology& topology,
                                                                        std::span<const std::uint32_t> config_map,
                                                                        std::uint32_t first, std::uint32_t end);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
