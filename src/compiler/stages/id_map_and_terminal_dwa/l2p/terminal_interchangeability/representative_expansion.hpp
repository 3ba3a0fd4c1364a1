// Expansion of the representative terminal DWA to every member of the TI
// classes. The L2P build constructs its DWA with one representative per
// class; a member is served by its transport mode, whose reading of the
// representative's weights (through the post-DWA lifter) gives the member's
// weights over the final TSIDs, the classes of the transport coordinate
// quotient.
//
// The result has a new start state 0 and one copy of the representative
// states per direct suffix group: state 1 + g x C + s copies state s of the
// C representative states in group g. Group 0 holds the ordinary mode; a
// member's start transition enters the copy of its group, and member modes
// whose lifted start weights share no (TSID, token) pair share a group, so
// that a pair in a copy always entered through one mode and every weight of
// the copy is read through the mode that owns the pair. Past the start,
// members stand beside their representatives: every transition of a copy
// labelled by a representative is repeated for each of its members with the
// same target and weight. Copies that nothing enters stay default states.
//
// The representative DWA must be deterministic and its labels must not
// include member terminals; every failure but the size limit is a broken
// invariant and stops the compile. The profile lines ti_post_dwa_grouping_split,
// ti_post_dwa_direct_groups and ti_post_dwa_direct_detail are printed under
// QUARVEL_PROFILE_L2P_TIMING; results never depend on it.
//
// Callers: the L2P driver's TI expansion, after the transport coordinate
// quotient; its result goes to the raw-follow restore.
#pragma once

#include <cstdint>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The most states an expanded or follow-restored DWA may have; a larger one
// fails the compile with a Compilation error that names the limit.
inline constexpr std::uint64_t TI_EXPANDED_DWA_MAX_STATES = std::uint64_t{1} << 22;

// `ordinary`: the id map whose state classes are the representative DWA's
// TSIDs; `transport_quotient`: the final TSIDs, ordered by ordinary class.
automata::Dwa expand_representative_dwa(const automata::Dwa& representative, const IdMap& ordinary,
                                        const StatePartition& transport_quotient,
                                        const std::vector<TransportMode>& modes,
                                        std::uint64_t max_states = TI_EXPANDED_DWA_MAX_STATES);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
