// Replay of the transport witnesses of the retained merge rounds.
//
// Each round certified its merges with round-local witnesses: a member
// moved into the representative it met in that round. A raw terminal can
// move several times (its class merged into a representative that a later
// round merges again), so its witness towards its final representative is
// the composition of the witnesses of every round that moved its class,
// the earliest applied first. The replay walks the rounds in the order they
// ran, checks that each ran on the mask the earlier ones left, composes the
// witnesses per raw terminal and checks that it arrives at the retained
// final partition.
//
// Result: the ordinary mode (identity over the raw lexer states) first, then
// one mode per raw terminal that is not a final representative, in
// (representative, member) order. Witness maps are shared while rounds are
// replayed; each mode holds its own copy of the composed map's handle.
//
// Every failure is a broken invariant of the rounds and stops the compile.
//
// Callers: the L2P driver, after the representative DWA exists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// `active` is the mask the first round ran on; its length must be the
// lexer's terminal count.
std::vector<TransportMode> replay_ti_transport_witnesses(std::uint32_t raw_state_count, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> active,
                                                           const TerminalInterchangeabilityPartition& final_partition,
                                                           const std::vector<TiMergeRound>& rounds);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
