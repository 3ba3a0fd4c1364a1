// Restricted observation straight on the configurations of a lexer with
// epsilon edges, without a shared analysis view: a raw state stands for its
// epsilon closure (without the states that can no longer produce an active
// terminal), and a byte leads to the union of the closures of its members'
// targets. Blocks (the seed's classes, then every other state alone) are
// the units; two end in one class when their configurations show the same
// active finals and futures and, on every active byte, either neither has a
// successor or both have one whose members lie in the same set of classes.
//
// - Unbounded: to the fixpoint, through the signature-group refinement;
//   prints the "nfa_restricted_direct_worklist" line under
//   QUARVEL_PROFILE_L2P_TIMING (presence, at each call).
// - Bounded: at most `round_limit` rounds of signature numbering, stopping
//   when a round changes nothing (0 rounds: the observation classes).
//
// The result only merges blocks: classes are numbered by their first block,
// members listed block by block, a class represented by its first block's
// first member. No failure of its own; broken indices stop with the bounds
// message.
//
// Callers: the state-equivalence pass pipeline (unbounded, when no view is
// held) and the max-length pass (its own bounded flag, the longest token).
#pragma once

#include <array>
#include <cstdint>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

StatePartition nfa_restricted_direct_worklist(const automata::lexer::DFA& dfa,
                                              const automata::lexer::EpsilonClosureTable& closures,
                                              const std::array<bool, 256>& active_bytes,
                                              const ActiveTerminals* active_terminals, const StatePartition* seed,
                                              bool bounded, std::uint64_t round_limit);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
