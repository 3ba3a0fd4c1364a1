/*
 * Measures a `Dwa`, turns it into an `Nwa` and gathers pointers to its weights. One template does
 * the gathering for the const and the mutable overload, and the statistics walk the same list to
 * find the distinct weight records. The two appending functions only forward to `nwa_append`.
 */
#include "automata/weighted_u32/dwa_helpers.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

namespace quarvel::automata::weighted_u32 {
namespace {

// The pointers lead into `dwa` itself, so they hold only while its states and transitions stay in
// place.
template <class DwaT, class Out>
void collect_weights(DwaT& dwa, Out& out) {
  for (auto& state : dwa.states) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (auto& [label, move] : state.transitions) out.push_back(&move.weight);
  }
}

}  // namespace

DwaStats dwa_stats(const Dwa& dwa) {
  DwaStats stats;
  stats.states = dwa.states.size();
  platform::FlatHashSet<std::uintptr_t> weights, token_sets;
  std::vector<StateId> targets;
  for (const Weight* w : collect_dwa_weights(dwa)) {
    // Sharing is judged by record identity, not content. Two moves sharing one weight of 2
    // entries, both on one token set of 3 ranges, add 2 + 3 = 5 in total.
    if (!weights.insert(w->identity()).second) continue;
    stats.interned_ranges += (*w)->size();
    for (const ds::WeightEntry& e : (*w)->entries()) {
      if (token_sets.insert(e.tokens.identity()).second) stats.interned_ranges += e.tokens->ranges().size();
    }
  }
  for (const DwaState& state : dwa.states) {
    stats.transitions += state.transitions.size();
    targets.clear();
    for (const auto& [label, move] : state.transitions) targets.push_back(move.target);
    // `std::unique` drops only neighbouring repeats, hence the sort: targets 4, 2, 4 become 2, 4,
    // 4 and count as 2.
    std::sort(targets.begin(), targets.end());
    stats.transition_pairs += std::unique(targets.begin(), targets.end()) - targets.begin();
  }
  return stats;
}

Nwa dwa_to_nwa(const Dwa& dwa) {
  Nwa nwa;
  nwa.states.resize(dwa.states.size());
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    nwa.states[s].final_weight = dwa.states[s].final_weight;
    for (const auto& [label, move] : dwa.states[s].transitions) nwa.states[s].transitions[label].push_back(move);
  }
  nwa.starts.push_back(dwa.start_state);
  return nwa;
}

std::vector<StateId> nwa_append_states(Nwa& acc, const Nwa& other) { return nwa_append(acc, other); }

std::vector<StateId> nwa_disjoint_union_append(Nwa& acc, const Nwa& other, const std::vector<StateId>& starts) {
  return nwa_append(acc, other, starts);
}

std::vector<const Weight*> collect_dwa_weights(const Dwa& dwa) {
  std::vector<const Weight*> out;
  collect_weights(dwa, out);
  return out;
}

std::vector<Weight*> collect_dwa_weights(Dwa& dwa) {
  std::vector<Weight*> out;
  collect_weights(dwa, out);
  return out;
}

}  // namespace quarvel::automata::weighted_u32
