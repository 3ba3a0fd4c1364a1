/*
 * Narrows a state's transitions to a restricting weight and reports the ones that end up empty.
 * Both public forms share one loop, which gets each intersection from a cache the caller passes in
 * and can reuse across states. The collecting form differs in also recording surviving weights
 * under their target state.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/state_restriction.hpp"

#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

std::vector<std::pair<automata::Label, automata::WeightedTarget>> restrict_with(
    automata::DwaState& state, WeightIntersectionCache& cache, const ds::Weight& restriction, std::uint64_t bound,
    std::vector<std::vector<ds::Weight>>* incoming) {
  std::vector<std::pair<automata::Label, automata::WeightedTarget>> removed;
  for (auto it = state.transitions.begin(); it != state.transitions.end();) {
    const ds::Weight restricted = intersect_weights_cached(cache, it->second.weight, restriction);
    const bool empty = ds::weight_is_empty(restricted);
    // The plain form passes bound 0 and no lists, so nothing is collected. Otherwise `incoming`
    // needs a slot for each surviving target below `bound`, or the run stops.
    if (incoming && it->second.target < bound && !empty) {
      if (it->second.target >= incoming->size()) internal_stop("restricted transition target has no incoming list");
      (*incoming)[it->second.target].push_back(restricted);
    }
    // Stored before the emptiness branch, so a removed transition is returned with its empty
    // weight, not the weight it had before.
    it->second.weight = restricted;
    if (empty) {
      removed.emplace_back(it->first, std::move(it->second));
      it = state.transitions.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace

ds::Weight intersect_weights_cached(WeightIntersectionCache& cache, const ds::Weight& a, const ds::Weight& b) {
  if (ds::weight_is_empty(a) || ds::weight_is_empty(b)) return ds::empty_weight();
  if (ds::weight_is_full(a)) return b;
  if (ds::weight_is_full(b)) return a;
  const void* x = &*a;
  const void* y = &*b;
  if (x == y) return a;
  // Intersection is symmetric, so ordering the two addresses lets (a, b) and (b, a) share one
  // entry.
  const auto key = x < y ? std::pair(x, y) : std::pair(y, x);
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second.result;
  ds::Weight result = ds::intersect_weights(a, b);
  // Keeping a and b in the entry holds their addresses in use; otherwise a new weight could reuse
  // an address and hit a stale result. Empty results are cached as well.
  cache.emplace(key, CachedIntersection{a, b, result});
  return result;
}

std::vector<std::pair<automata::Label, automata::WeightedTarget>> restrict_state_transitions(
    automata::DwaState& state, WeightIntersectionCache& cache, const ds::Weight& restriction) {
  return restrict_with(state, cache, restriction, 0, nullptr);
}

std::vector<std::pair<automata::Label, automata::WeightedTarget>> restrict_state_transitions_collecting(
    automata::DwaState& state, WeightIntersectionCache& cache, const ds::Weight& restriction, std::uint64_t bound,
    std::vector<std::vector<ds::Weight>>& incoming) {
  return restrict_with(state, cache, restriction, bound, &incoming);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
