// The support-transposition checks of discovery's batches: whether two
// single private support classes behave alike when their terminals exchange
// roles, and the transport maps of a batch whose members' support classes
// correspond position by position.
//
// Guarantees: pure reads of the characterization and the quotient. A batch
// map never sends a class some raw state reaches onto one no raw state
// reaches (that gives no result, as for pairs).
//
// Callers: discovery's direct and petal batches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

bool same_outputs_under_member_roles(std::span<const std::uint32_t> a_list, std::uint32_t a,
                                     std::span<const std::uint32_t> b_list, std::uint32_t b,
                                     std::span<const std::uint8_t> member_mask, std::uint64_t members);

bool check_support_transposition(const TiCharacterization& ch, const SupportQuotient& q, std::uint64_t x,
                                 std::uint32_t a, std::uint64_t y, std::uint32_t b,
                                 std::span<const std::uint8_t> class_mask, std::span<const std::uint8_t> member_mask,
                                 std::uint64_t members);

// One map per member after the first (the representative), in order.
std::optional<std::vector<ScannerCoordinateMap>> build_direct_batch_witnesses(
    const TiTopology& topology, const SupportQuotient& q, const std::vector<std::vector<std::uint64_t>>& class_lists,
    std::uint64_t list_count, std::uint64_t member_count);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
