// One round of terminal-interchangeability discovery over an active-terminal
// mask and the partition's TI context.
//
// This round merges no terminal yet: it characterizes the mask (so that the
// context's caches hold this round's restricted outputs for the state
// equivalence) and returns the identity round. A mask with fewer than two
// active terminals besides the ignore terminal leaves every cache alone.
//
// Callers: the L2P driver's round loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// Ascending ids whose byte is 1, the ignore terminal left out.
std::vector<std::uint32_t> ti_active_list(std::span<const std::uint8_t> mask, std::optional<std::uint32_t> ignore);

// Stores the round's support quotient (when the characterization holds
// one) and its restricted outputs in the context's caches.
void store_round_outputs(TiContext& context, std::span<const std::uint8_t> mask, const TiCharacterization& ch);

TiMergeRound discover_terminal_interchangeability(std::span<const std::uint8_t> mask,
                                                  std::optional<std::uint32_t> ignore_terminal, TiContext& context);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
