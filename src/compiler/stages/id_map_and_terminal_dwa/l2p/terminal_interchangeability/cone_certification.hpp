// Cone certificates of TI candidates over the support quotient. The cone of
// a terminal is every support class with an edge into a configuration that
// observes the terminal, and every class that reaches one of those. A
// candidate's cones split into a part all members share and one private
// part per member; the candidate passes when the shared part treats all
// members alike (no edge into a private part, every output it sees holds
// no member or all of them) and the private parts, each labelled by colour
// refinement from its own member's point of view, have one canonical
// encoding. The certificate lists each member's private classes in that
// canonical order, so position k names corresponding classes of all
// members.
//
// Output pairs are encoded relative to the member set: per terminal list a
// role (no member, every member, or only the member being encoded) and the
// non-member terminals by identity. A list that holds some members but not
// all, other than the encoded member alone, cannot be encoded.
//
// Guarantees: pure reads of the characterization and the quotient, safe
// from any number of threads; cones are ascending and duplicate-free. A
// rejected candidate is an ordinary empty result.
//
// Callers: discovery's direct and petal batches, the cone signatures and
// the cone diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// No member singled out: only the roles "none" and "all" encode.
inline constexpr std::uint32_t NO_SUBJECT = 0xFFFFFFFFu;

// One list per member, in the members' order, of its private classes in
// canonical order; all lists have one length.
using ConeCorrespondence = std::vector<std::vector<std::uint64_t>>;

TerminalCone ti_cone_components(const TiCharacterization& ch, const SupportQuotient& q, std::uint32_t terminal);

// Appends the shape of `pair`; false (with a partial encoding left behind,
// which callers drop) when a list cannot be encoded.
bool append_observed_output_shape(const OutputPair& pair, std::uint32_t subject,
                                  std::span<const std::uint8_t> member_mask, std::size_t member_count,
                                  std::vector<std::uint64_t>& out);

std::optional<ConeCorrespondence> check_candidate_cone(const TiCharacterization& ch, const SupportQuotient& q,
                                                       std::span<const std::uint32_t> members);

// The encoding of one member's classes in the caller's order; positions
// follow that order, so two encodings agree only for corresponding orders.
std::optional<std::vector<std::uint64_t>> check_candidate_hyperedges(
    const TiCharacterization& ch, const SupportQuotient& q, std::span<const std::uint64_t> classes,
    std::uint32_t subject, std::span<const std::uint8_t> member_mask, std::size_t member_count,
    std::span<const std::uint8_t> exclusion_mask);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
