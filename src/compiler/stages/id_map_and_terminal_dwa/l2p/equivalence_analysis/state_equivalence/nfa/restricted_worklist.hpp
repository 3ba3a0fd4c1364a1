// Restricted observation through a prebuilt powerset topology: merges
// classes of raw lexer states that no byte string tells apart when each raw
// state is read as its start configuration and a configuration as the set
// of its members' classes.
//
// - Fixpoint mode: the coarsest partition, from the output classes, stable
//   under the signatures of the signature-group refinement.
// - Bounded mode: at most k synchronous rounds, stopping at the first round
//   that changes nothing; states no string of at most k bytes tells apart
//   stay together.
//
// The units are the classes of the current partition (absent: every raw
// state alone): a class enters as its first member's configuration and is
// never split. Output classes are unions of them, numbered by their first
// class in that order; a class's representative is its first class's.
// With an active-state mask, unflagged raw states are absent from every
// configuration: a configuration without flagged members is a dead end.
//
// Two ways in, one worklist:
// - `PowersetTopology`: the CSR inputs themselves (terminal
//   interchangeability brings its own output classes and mask).
// - `MappedPowerset` (the sparse-row form a relevant-powerset view is built
//   from, as the pass pipeline holds it): `powerset_output_classes` numbers
//   its configurations' outputs by first appearance, and the powerset's
//   start configurations, members and edges are read as they are, without
//   a mask (the powerset already left out states without active outputs).
//
// A fixpoint found over one topology carries over to another of the same
// lexer when the second reads the same from every configuration the first
// reaches (`restricted_observation_carries_over`): the pipeline then keeps
// the partition instead of running the fixpoint again.
//
// Settings: QUARVEL_PROFILE_L2P_TIMING (presence, at each fixpoint call)
// prints the "nfa_restricted_worklist" line. Stops: the input checks of the
// caller's topology (lengths, a representative without a configuration or
// with one beyond the list), as assertions.
//
// Callers: the state-equivalence pass pipeline; terminal interchangeability.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct PowersetTopology {
  std::span<const std::uint32_t> start_config_by_state;  // one per raw state
  std::span<const Configuration> configurations;
  std::span<const std::uint32_t> output_class_by_config;
  const std::vector<std::uint8_t>* active_state_mask = nullptr;  // one per raw state
  std::span<const std::uint32_t> edge_offsets;
  std::span<const ByteEdge> edges;
};

StatePartition nfa_restricted_worklist(std::uint32_t n, const StatePartition* current, bool bounded, std::uint64_t k,
                                       const PowersetTopology& topology);

std::vector<std::uint32_t> powerset_output_classes(const MappedPowerset& powerset);
StatePartition nfa_restricted_worklist(std::uint32_t n, const StatePartition* current, bool bounded, std::uint64_t k,
                                       const MappedPowerset& powerset);

// A partition that is the fixpoint over `topology` from the classes that
// run was given; `owner` keeps the topology's arrays alive.
struct SettledRestrictedObservation {
  PowersetTopology topology;
  std::shared_ptr<const void> owner;
};

// Whether the fixpoint over `powerset` from the settled partition is that
// partition as it stands. It is when each raw state's start configuration
// in the settled topology corresponds to its start configuration in
// `powerset` (the output classes one to one), with the same edges into
// configurations with counted members (bytes in order, targets
// corresponding), and every configuration met so corresponds to one with
// the same counted members. A class's signature then reads the same over both, so the
// settled partition is stable over `powerset`; any coarser stable partition
// would have been stable over the settled topology, where the settled one is
// the coarsest. With no two classes merged the fixpoint numbers the classes
// and picks their representatives as the partition does. Anything that does
// not correspond (or a table too short) answers false.
bool restricted_observation_carries_over(std::uint32_t n, const SettledRestrictedObservation& settled,
                                         const MappedPowerset& powerset);

// The stability test of the rounds: one length, one induced partition.
inline bool same_partition_labels(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return same_label_partition(a, b);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
