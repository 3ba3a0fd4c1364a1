// What the L2P build's state equivalence takes over from the TI context
// after the last discovery round: the classes of raw lexer states by their
// restricted output pair, and a seeded restricted-observation partition
// together with the topology it settled over, which outlives the context so
// that the pass pipeline can tell whether its own fixpoint would change it.
//
// Both read the context's restricted-output cache without changing it and
// give none whenever an input is missing; the L2P build then computes the
// same partitions itself.
//
// Callers: the L2P driver's TI plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// Dense class ids with one representative lexer state per class.
struct ReusedTiStateClasses {
  std::vector<std::uint32_t> class_of_state;
  std::vector<std::uint32_t> representatives;
};

// The first `count` ids renumbered by first appearance.
ReusedTiStateClasses classes_by_first_appearance(std::span<const std::uint32_t> ids, std::uint64_t count);

std::optional<ReusedTiStateClasses> reuse_ti_state_classes(const TiContext& context, std::uint64_t state_count);
struct SeededRestrictedObservation {
  StatePartition partition;
  equivalence_analysis::SettledRestrictedObservation settled;
};

std::optional<SeededRestrictedObservation> seed_settled_restricted_observation(const TiContext& context,
                                                                               const automata::lexer::DFA& lexer,
                                                                               const StatePartition* start_partition);
std::optional<StatePartition> seed_restricted_observation(const TiContext& context,
                                                          const automata::lexer::DFA& lexer,
                                                          const StatePartition* start_partition);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
