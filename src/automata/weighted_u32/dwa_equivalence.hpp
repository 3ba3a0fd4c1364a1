// Exact equivalence of two acyclic `Dwa`s: whether every label sequence gets
// equal weights from both, and if not, a shortest differing sequence, the least
// in signed label order among the shortest.
//
// The search is breadth first over (state or none, state or none, residual,
// residual) situations, each queued once (keys compared by state and weight
// content), labels tried in ascending signed order; that order is what makes
// the witness the shortest and least. Labels are literal: DEFAULT_LABEL
// answers only itself.
//
// Errors: a cyclic input (either one, tested first) is the Compilation error
// "exact weighted DWA equivalence currently supports only acyclic inputs".
// Callers: the grouped determinization's cross-check and the compile stages'
// assertion and validation settings.
#pragma once

#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32 {

// None when equivalent, else the witness word (possibly empty).
std::optional<std::vector<Label>> exact_dwa_equivalence(const Dwa& first, const Dwa& second);

}  // namespace quarvel::automata::weighted_u32
