// Raw small-cone batches, the first certification phase of a discovery
// round. A terminal's raw cone is the set of configurations from which one
// of its observing configurations is reached in one or more steps, walked
// through the characterization's predecessor lists; it is computed only up
// to a limit and a terminal whose cone would pass the limit takes no part.
// Within a candidate group, terminals with cones of one size are tried
// against the founders of earlier batches in creation order: where the two
// cones differ on as many configurations on each side, an assignment of the
// founder's own configurations to the candidate's that commutes with every
// step (the cone assignment search) proves the two interchangeable and gives
// the witness directly.
//
// Guarantees: groups are handled in order and each yields at most one
// leftover group, ascending, of the terminals that found no batch partner
// (founders left alone and terminals with large cones); a leftover list of
// fewer than two terminals is dropped. Every class formed here is keyed by
// its founder, the first terminal of the batch in group order, so members
// always follow their representative. Two terminals with equal cones are
// never batched here. The equivalence memo and the table of outside
// classes of the search live for the whole phase; the table is the support
// refinement's partition, and building it leaves canonical round 1 in the
// characterization. A later round runs like tests over the same topology:
// where the earlier round's walks paid for the table, its table comes
// first (answers are the same either way). Nothing here reads the
// environment except the two setting readers, which the driver calls.
//
// Settings (read at each call of their readers):
// QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES (unsigned decimal with an optional
// leading "+", default 8 on anything unparsable; 0 is a value) and
// QUARVEL_DISABLE_TI_RAW_SMALL_BATCH (presence).
//
// Callers: discovery.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline constexpr std::uint64_t DEFAULT_TI_RAW_SMALL_CONE_MAX_STATES = 8;

std::uint64_t ti_raw_small_cone_max_states();
bool ti_raw_small_batch_disabled();

// The phase over `groups`; accepted members go into `partition` and
// `witnesses`, counts and (when `timing`) the phase time into `stats`.
// `table_wanted`, when given, says whether the previous round's phase built
// its table (this phase then builds its own before the first walk) and
// receives whether this phase did. Returns the leftover groups in order.
std::vector<TerminalGroup> run_raw_small_cone_batches(TiCharacterization& ch, std::span<const TerminalGroup> groups,
                                                      std::uint64_t cone_limit,
                                                      TerminalInterchangeabilityPartition& partition,
                                                      TransportWitnessMap& witnesses, TiRoundStatistics& stats,
                                                      bool timing, bool* table_wanted = nullptr);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
