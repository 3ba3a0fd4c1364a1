/*
 * Walks both automata in lockstep from their start states, carrying for each side the state
 * reached and the weight left after intersecting the moves taken so far. `step` advances one side
 * by a label, `accepted` intersects what is left with the final weight, and the first queued pair
 * whose two answers differ ends the walk with its word. `visited` is filled together with the
 * queue, so a situation is expanded once and later words that reach it are dropped.
 */
#include "automata/weighted_u32/dwa_equivalence.hpp"

#include <absl/container/btree_set.h>

#include <deque>

#include "ds/weight_intersection.hpp"
#include "ds/weight_keyed.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using ds::Weight;

struct PairItem {
  std::optional<StateId> first;
  std::optional<StateId> second;
  Weight first_residual;
  Weight second_residual;
  // Not part of the visited key: it is the first word that reached the situation, and so the one
  // reported.
  std::vector<Label> word;
};

const DwaState* state_of(const Dwa& dwa, std::optional<StateId> s) {
  return s && *s < dwa.states.size() ? &dwa.states[*s] : nullptr;
}

Weight accepted(const DwaState* state, const Weight& residual) {
  if (state == nullptr || !state->final_weight) return ds::empty_weight();
  return ds::intersect_weights(residual, *state->final_weight);
}

// The residual and state after reading `label` on one side.
std::pair<std::optional<StateId>, Weight> step(const DwaState* state, const Weight& residual, Label label) {
  if (state == nullptr) return {std::nullopt, ds::empty_weight()};
  auto it = state->transitions.find(label);
  if (it == state->transitions.end()) return {std::nullopt, ds::empty_weight()};
  Weight next = ds::intersect_weights(residual, it->second.weight);
  // A move that leaves no weight gives up its target as well, so the dead ends of one side share a
  // single form in the visited key.
  if (ds::weight_is_empty(next)) return {std::nullopt, std::move(next)};
  return {it->second.target, std::move(next)};
}

}  // namespace

std::optional<std::vector<Label>> exact_dwa_equivalence(const Dwa& first, const Dwa& second) {
  if (!dwa_is_acyclic(first) || !dwa_is_acyclic(second)) {
    throw ConstraintError::compilation("exact weighted DWA equivalence currently supports only acyclic inputs");
  }
  ds::WeightPairSet visited;
  std::deque<PairItem> queue;
  PairItem seed{first.start_state, second.start_state, ds::full_weight(), ds::full_weight(), {}};
  ds::weight_pair_set_insert(visited, ds::WeightPairKey{seed.first, seed.second, seed.first_residual,
                                                         seed.second_residual});
  queue.push_back(std::move(seed));
  while (!queue.empty()) {
    PairItem item = std::move(queue.front());
    queue.pop_front();
    const DwaState* p = state_of(first, item.first);
    const DwaState* q = state_of(second, item.second);
    if (!ds::weight_eq(accepted(p, item.first_residual), accepted(q, item.second_residual))) return item.word;
    absl::btree_set<Label, LabelLess> labels;
    if (p) for (const auto& [label, move] : p->transitions) labels.insert(label);
    if (q) for (const auto& [label, move] : q->transitions) labels.insert(label);
    for (Label label : labels) {
      auto [p2, rp] = step(p, item.first_residual, label);
      auto [q2, rq] = step(q, item.second_residual, label);
      // With nothing left on either side no longer word can differ. With one side still alive the
      // walk must go on, since that side may accept further down.
      if (ds::weight_is_empty(rp) && ds::weight_is_empty(rq)) continue;
      if (ds::weight_pair_set_insert(visited, ds::WeightPairKey{p2, q2, rp, rq})) continue;
      std::vector<Label> word = item.word;
      word.push_back(label);
      queue.push_back(PairItem{p2, q2, std::move(rp), std::move(rq), std::move(word)});
    }
  }
  return std::nullopt;
}

}  // namespace quarvel::automata::weighted_u32
