// Certification of one pair of terminals by a support transposition: a
// permutation of support classes that fixes the start class, carries the
// incoming edges of every moved class onto its image's, and matches the
// outgoing rows of every class of either terminal's support and of every
// moved class, targets related by the permutation and outputs by the
// exchange of the two terminals. A certified pair yields a transport map of
// raw lexer states: a raw state goes to the raw representative of the image
// of its class.
//
// The permutation is tried first from the difference of the two supports,
// then searched over the closed set of classes that reach either support
// (at most 12 classes, at most 50000 tentative assignments).
//
// A permutation that sends a class some raw state reaches onto a class no
// raw state reaches gives no result: the image class has no raw state that
// could stand for it.
//
// Callers: discovery's pair phase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// (from, to) support classes ascending by `from`; other classes stay.
using TranspositionPairs = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8>;

std::uint32_t transposed_class(const TranspositionPairs& pairs, std::uint32_t c);
// No class some raw state reaches goes onto one that no raw state reaches.
bool raw_reached_classes_kept(const SupportQuotient& q, const TranspositionPairs& pairs);

std::optional<TranspositionPairs> pair_support_differences(const TerminalQuotientSupport& a,
                                                           const TerminalQuotientSupport& b);
bool check_sparse_edge_union(const TiCharacterization& ch, const SupportQuotient& quotient, std::uint32_t a,
                             std::uint32_t b, std::span<const std::uint64_t> seeds, const TranspositionPairs& pairs);
std::optional<TranspositionPairs> search_support_transposition(const TiCharacterization& ch, std::uint32_t a,
                                                               std::uint32_t b, const TerminalQuotientSupport& sa,
                                                               const TerminalQuotientSupport& sb);
// Root, incoming-edge and sparse edge union checks of one permutation.
std::optional<ScannerCoordinateMap> verify_support_transposition_sparse(TiCharacterization& ch, std::uint32_t a,
                                                                        std::uint32_t b, TranspositionPairs pairs);
std::optional<ScannerCoordinateMap> certify_pair_by_support_transposition(TiCharacterization& ch, std::uint32_t a,
                                                                          std::uint32_t b);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
