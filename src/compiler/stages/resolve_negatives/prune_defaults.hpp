// Default-transition pruning: deletes each DEFAULT_LABEL target that leads
// into a settled state under a weight within the source's own final weight,
// then every label left without targets.
//
// Settled is the least fixpoint of: a final state (non-empty final weight)
// without epsilon moves whose only moves are DEFAULT_LABEL ones, each within
// its final weight and into a settled state. Such a target adds nothing the
// source's final weight does not already accept, which is why the move can
// go. States on a DEFAULT_LABEL cycle are never settled. Found by counting,
// as in a topological sort, so the work is linear in the DEFAULT_LABEL
// targets. A DEFAULT_LABEL target outside the states is a broken invariant
// when the pruning reaches it.
//
// Caller: `resolve_negatives`, after the push moves are removed.
#pragma once

#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages {

bool is_default_only_final(const automata::NwaState& state);
void prune_default_transitions(std::vector<automata::NwaState>& states);

}  // namespace quarvel::compiler::stages
