// One round of terminal-interchangeability discovery over an active-terminal
// mask and the partition's TI context: the candidate filter, then the
// certification phases from the cheapest to the most expensive (raw
// small-cone batches, the support-quotient gate, direct and petal batches,
// support seeding and pairs), each running on the groups the previous one
// left, in their order. Every class a phase forms is keyed by the first
// terminal of its batch or group, so a class's key is its smallest member;
// every other member carries one round-local witness.
//
// Guarantees: a mask with fewer than two active terminals besides the
// ignore terminal gives the identity round and touches no context slot;
// the ignore terminal is never a candidate and stays a class of its own.
// The returned partition covers exactly the mask's nonzero bytes, one class
// per terminal (checked; a violation stops the compile). A round that gets
// past the filter and the payoff gate leaves the context its support
// quotient and restricted outputs for the next round and the state
// equivalence, and the reversed topology edges once a refinement made
// them; a first round the gate declines is the identity round and fills
// none of these caches.
//
// Settings, read at each round: QUARVEL_PROFILE_L2P_TIMING (presence: the
// filter and statistics lines), QUARVEL_DUMP_TI_CONE_COMPONENTS (presence),
// QUARVEL_TI_PETAL_BATCH (default-on switch), QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES
// (default 8), QUARVEL_DISABLE_TI_RAW_SMALL_BATCH (presence),
// QUARVEL_TI_SUPPORT_QUOTIENT_FALLBACK (switch; unset: open up to
// QUARVEL_TI_SUPPORT_QUOTIENT_MAX_STATES configurations, default 16384, and
// QUARVEL_TI_SUPPORT_QUOTIENT_MAX_EDGES edges, default 300000),
// QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE (the payoff gate, see the candidate
// filter), and those of the phases.
//
// Callers: the L2P driver's round loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The round that merges nothing: every terminal of the mask its own class.
TiMergeRound identity_ti_round(std::span<const std::uint8_t> mask);

// Ascending ids whose byte is 1, the ignore terminal left out.
std::vector<std::uint32_t> ti_active_list(std::span<const std::uint8_t> mask, std::optional<std::uint32_t> ignore);

// Stores the round's support quotient (when the characterization holds
// one) and its restricted outputs in the context's caches.
void store_round_outputs(TiContext& context, std::span<const std::uint8_t> mask, const TiCharacterization& ch);

bool ti_petal_batch_enabled();
bool support_quotient_gate_open(const TiTopology& topology);

// The fields of the round's statistics line, in their order.
std::string ti_round_statistics_fields(const TiRoundStatistics& statistics);

// The final checks of a round's partition against its mask.
void check_round_partition(const TerminalInterchangeabilityPartition& partition, std::span<const std::uint8_t> mask);

TiMergeRound discover_terminal_interchangeability(std::span<const std::uint8_t> mask,
                                                  std::optional<std::uint32_t> ignore_terminal, TiContext& context);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
