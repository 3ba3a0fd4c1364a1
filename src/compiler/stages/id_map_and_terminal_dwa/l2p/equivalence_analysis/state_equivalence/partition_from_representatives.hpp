// Turns the (query state, representative) pairs that an equivalence pass
// ends with into a `StatePartition` of the n raw lexer states. When the
// pass ran on the representatives of a coarser partition (the state map),
// every raw state follows its class's representative into the new class.
//
// Guarantees: classes are numbered by first appearance of their
// representative in the whole representative list (unpaired extras get
// empty classes, representative NO_CLASS); without a state map members are
// in pair order, with one in ascending state order. A state at or above n
// is a broken invariant (bounds stop).
//
// Callers: the max-length pass and the token-boundary factorization.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/stages/equiv_types/state_partition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

StatePartition partition_from_representatives(std::span<const std::uint64_t> queries,
                                              std::span<const std::uint64_t> representatives, std::uint64_t n,
                                              const StatePartition* state_map);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
