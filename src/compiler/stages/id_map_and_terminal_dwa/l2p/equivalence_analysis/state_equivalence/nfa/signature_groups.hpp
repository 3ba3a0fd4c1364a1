// Signature-group refinement: the coarsest refinement of an initial
// labelling of states in which any two states of one block observe the same
// thing through their configurations. A state's signature lists, for every
// edge of its configuration whose target has counted members, the byte and
// the set of blocks those members are in; a configuration without counted
// members signs empty, so an edge into one reads like no edge at all.
//
// The worklist keeps the largest group of a split block in place and
// re-signs only the states that step into a configuration whose set of
// member blocks a move changed, so the work follows the splits rather than
// the rounds. Labels that survive keep their input
// value; new blocks are numbered above every input label. Only the
// partition the labels induce is meant: callers renumber.
//
// Inputs are read only; a member, state or configuration beyond its table,
// or an edge range that runs backwards or past the edges, stops with the
// bounds message. Stops of the worklist itself ("nonempty block has a
// signature group", "retained changed group exists") mean broken inputs.
//
// Callers: both restricted-observation worklists over NFA configurations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/nfa_helpers.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// `state_of_member`: the state every raw member stands for. `mask`: when
// given, only members whose flag is set count.
std::vector<std::uint32_t> refine_signature_groups(std::span<const std::uint32_t> initial_labels,
                                                   std::span<const std::uint32_t> config_by_state,
                                                   std::span<const Configuration> configurations,
                                                   std::span<const std::uint64_t> state_of_member,
                                                   const std::vector<std::uint8_t>* mask,
                                                   std::span<const std::uint32_t> edge_offsets,
                                                   std::span<const ByteEdge> edges);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
