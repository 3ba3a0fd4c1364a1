// Restriction of one terminal-DWA state's transitions to a weight, for the
// post-processing that narrows expanded states one by one: each transition
// weight is intersected with the restriction (through a caller-owned cache,
// so equal pairs met on many transitions are intersected once) and a
// transition left with the EMPTY weight is removed. Final weights are never
// touched. The collecting form also hands every surviving weight to the
// incoming list of its target when the target is below a bound.
//
// Callers: the L2P build's expansion steps, on the caller's thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// Keyed by the unordered pair of the two weights' identities; an entry
// holds its operands too, so no key outlives the weight it names.
struct CachedIntersection {
  ds::Weight first, second, result;
};
using WeightIntersectionCache = platform::FlatHashMap<std::pair<const void*, const void*>, CachedIntersection>;

ds::Weight intersect_weights_cached(WeightIntersectionCache& cache, const ds::Weight& a, const ds::Weight& b);

// The removed transitions, in ascending label order.
std::vector<std::pair<automata::Label, automata::WeightedTarget>> restrict_state_transitions(
    automata::DwaState& state, WeightIntersectionCache& cache, const ds::Weight& restriction);
std::vector<std::pair<automata::Label, automata::WeightedTarget>> restrict_state_transitions_collecting(
    automata::DwaState& state, WeightIntersectionCache& cache, const ds::Weight& restriction, std::uint64_t bound,
    std::vector<std::vector<ds::Weight>>& incoming);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
