// The mapped powerset: the subset construction of a lexer read as an NFA,
// following only the active bytes, dropping raw states that can no longer
// produce an active terminal, and, over a state map, working on its classes
// (each standing for the epsilon closure of its representative).
//
// Guarantees: configuration ids are dense, in order of first interning (the
// seeds in raw-state or class order, then successors in worklist order);
// member lists are ascending and distinct; edges are grouped by
// configuration, ascending by byte, always on active bytes and never into
// the empty configuration; every raw state has a start configuration. A
// budget (inclusive limits) makes the construction return its work counts
// instead.
//
// Callers: the L1 build (probe and fallback views), the combined L2P
// equivalence and the terminal-interchangeability context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct MappedPowerset {
  std::vector<ViewStateOutputs> config_outputs;
  std::vector<std::uint8_t> active_bytes;
  std::vector<std::uint32_t> edge_offsets;
  std::vector<ByteEdge> edges;
  std::shared_ptr<const std::vector<std::uint32_t>> start_config_by_state;
  std::shared_ptr<const std::vector<Configuration>> configurations;
  std::uint32_t start_config = 0;

  std::uint32_t configuration_count() const { return static_cast<std::uint32_t>(config_outputs.size()); }
};

struct RelevantPowersetBudget {
  std::uint64_t max_configurations = 0;
  std::uint64_t max_edges = 0;
};

struct RelevantPowersetWork {
  std::uint64_t configurations = 0;
  std::uint64_t edges = 0;
  bool operator==(const RelevantPowersetWork&) const = default;
};
std::string debug_text(const RelevantPowersetWork& work);

using MappedPowersetResult = std::variant<MappedPowerset, RelevantPowersetWork>;

MappedPowersetResult build_mapped_powerset(const automata::lexer::DFA& dfa, const std::array<bool, 256>& active_bytes,
                                           const ActiveTerminals* active_terminals, const StatePartition* state_map,
                                           const RelevantPowersetBudget* budget);
// The configurations that the construction without a terminal mask meets
// along each of `paths` from the start configuration, one per byte, paths
// in their order, each given to `observe` as the lexer states it stands for
// (ascending; over a state map, those of its classes' representative
// closures), whose outputs are the configuration's. A path ends at its
// first byte that is not active or that leads to the empty configuration.
// Every configuration read is a target of one of the construction's edges.
// `observe` returning false ends the reading.
void read_powerset_paths(const automata::lexer::DFA& dfa, const std::array<bool, 256>& active_bytes,
                         const StatePartition* state_map, std::span<const std::vector<std::uint8_t>> paths,
                         const std::function<bool(std::span<const std::uint32_t>)>& observe);

MappedPowerset build_relevant_powerset(const automata::lexer::DFA& dfa, const std::array<bool, 256>& active_bytes,
                                       const ActiveTerminals* active_terminals, const StatePartition* state_map);

// One dense row per configuration (a later edge on a byte wins); the
// outputs move into the table.
RawLexerTable densify_analysis_topology(MappedPowerset powerset);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
