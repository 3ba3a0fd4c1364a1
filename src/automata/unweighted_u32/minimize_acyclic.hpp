// Minimization and renumbering of an acyclic `U32Dfa`, all built on one
// post-order walk from the start (successors in label order, every state after
// everything it reaches, the start last).
//
// - `minimize_acyclic`: the minimal trimmed DFA of the language, by bottom-up
//   signatures (finality, (label, class) pairs without dead targets). Result
//   states follow the order in which their classes first appear in the walk,
//   so the start is always the highest-numbered state.
// - `acyclic_dfa_state_classes`: the walk's numbering, merging nothing.
// - `minimize_acyclic_from_classes`: the DFA renumbered by that walk,
//   unreachable states dropped, nothing merged.
//
// None of them tests acyclicity (callers use `dfa_is_acyclic`); a cyclic input
// gives an unspecified result, never a crash. A start that names a missing
// state stops with an index-out-of-range failure. Callers: the commit-template
// builders and the grammar-expression minimizer.
#pragma once

#include <cstdint>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::unweighted_u32 {

inline constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;

struct AcyclicStateClasses {
  std::vector<StateId> post_order;      // reachable states, each after its successors
  std::vector<std::uint32_t> position;  // per input state: index in post_order, or NO_POSITION
  std::uint32_t start_position = 0;
};

U32Dfa minimize_acyclic(const U32Dfa& dfa);
AcyclicStateClasses acyclic_dfa_state_classes(const U32Dfa& dfa);
U32Dfa minimize_acyclic_from_classes(const U32Dfa& dfa);

}  // namespace quarvel::automata::unweighted_u32
