// The canonical refinement of a characterization's configurations: round 0
// is one class, round k separates configurations whose visible transitions
// (byte, class in round k - 1, restricted pair of the target) differ. An
// edge is hidden when its target lies in the dead configuration's class and
// shows the empty pair. Rounds refine each other up to the stable round.
//
// Guarantees: classes are exact (a 64-bit signature only picks candidates,
// a full comparison decides) and numbered by first appearance in domain
// order, each represented by its first configuration, so every path gives
// the same labels. The canonical identity sends each scanner coordinate to
// the representative coordinate of its stable class.
//
// Callers: discovery, support refinement, the canonical identity and the
// pair checks.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The TI fingerprint step: s := F(s XOR rotl17(w + golden)).
std::uint64_t ti_absorb(std::uint64_t state, std::uint64_t value);

std::uint64_t configuration_signature(const TiCharacterization& ch, std::uint32_t configuration,
                                      std::span<const std::uint32_t> labels);
bool same_transition_signature(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b,
                               std::span<const std::uint32_t> labels);

void canonical_identity_round(TiCharacterization& ch, std::uint64_t target);
std::uint64_t stable_round(TiCharacterization& ch);

// The two label lists induce one equality partition over the positions
// below the shorter length.
bool same_equality_partition_u32(std::span<const std::uint32_t> first, std::span<const std::uint32_t> second);

ScannerCoordinateMap get_or_build_canonical_identity(TiCharacterization& ch);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
