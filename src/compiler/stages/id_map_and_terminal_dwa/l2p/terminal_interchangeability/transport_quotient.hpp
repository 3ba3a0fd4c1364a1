// The transport coordinate quotient: the TSID space of the expanded DWA.
//
// The representative DWA is keyed by the ordinary state quotient. A member's
// DWA is read off the representative's through the member's transport mode,
// a map of raw lexer states; that reading is well defined on TSIDs only when
// every mode carries each TSID into a single ordinary class. This quotient
// refines the ordinary one until it does: two raw states that share a class
// share their ordinary class and, for every mode, the ordinary class the
// mode carries them to.
//
// Modes are handled per source quotient (the class table of their innermost
// map, compared by address), not per raw state: modes that share one form a
// group whose source classes get transport class ids, by one of four
// paths: macro (two-level quotient modes over one target table), sparse
// (quotient modes, read through their overrides only), table (modes whose
// innermost part is a table: each raw state keyed by the modes that carry
// it out of its ordinary class) and generic (every mode evaluated on every
// source class). The final pass combines the ordinary class of each raw
// state with its groups' ids. The generic and macro ids stand for the full
// list of transported classes, and the table ids for it once the ordinary
// class is added, so there the quotient is the coarsest such refinement;
// sparse ids stand for the differences from the defaults and may split a
// little more where a mode's map has parts after its innermost one. Classes are numbered by first
// appearance over the raw states; each class's representative is its
// smallest state.
//
// The sparse path, and the groups found to refine nothing, rest on each
// source class lying inside one ordinary class. Under
// QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY (presence, read at each call)
// the quotient is rebuilt with every group on the generic path, and must
// refine that rebuild. QUARVEL_PROFILE_L2P_TIMING prints the
// `transport_coordinate_quotient` line.
//
// Every failure is a broken invariant and stops the compile.
//
// Callers: the L2P driver, after the replay of the transport witnesses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// What one build did, as its profile line prints it.
struct TransportQuotientFigures {
  std::uint64_t modes = 0;
  std::uint64_t groups = 0;
  std::uint64_t macro_transport_groups = 0;
  std::uint64_t sparse_tail_groups = 0;
  std::uint64_t sparse_tail_atoms = 0;
  std::uint64_t sparse_tail_default_cells = 0;
  std::uint64_t sparse_tail_default_changes = 0;
  std::vector<std::uint64_t> group_source_class_counts;
  std::vector<std::uint64_t> group_mode_counts;
  std::uint64_t source_class_mode_evaluations = 0;
  std::uint64_t raw_state_group_lookups = 0;
  double component_build_ms = 0;
  double final_refinement_ms = 0;
  double total_ms = 0;
};

// `ordinary_classes` is the ordinary quotient's class per raw state
// (0xFFFFFFFF for a state without one); mode 0 must be the ordinary mode.
StatePartition build_transport_coordinate_quotient(std::span<const std::uint32_t> ordinary_classes,
                                                   const std::vector<TransportMode>& modes,
                                                   TransportQuotientFigures* figures = nullptr);

// The fields of the profile line after its tag.
std::string transport_quotient_profile_fields(const TransportQuotientFigures& figures);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
