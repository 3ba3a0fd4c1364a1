/*
 * Drops DEFAULT_LABEL moves that add nothing to what their source state already accepts by its own
 * final weight. A counting pass first marks the settled states over the whole automaton, starting
 * from those with no DEFAULT_LABEL list and releasing a waiting state once its last open target is
 * settled. The pruning pass then reads those marks while it rewrites the lists, so the marks must
 * be complete before the first list changes.
 */
#include "compiler/stages/resolve_negatives/prune_defaults.hpp"

#include <deque>
#include <string>

#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::NwaState;
using automata::StateId;

const std::vector<automata::WeightedTarget>* default_list(const NwaState& state) {
  auto it = state.transitions.find(DEFAULT_LABEL);
  return it == state.transitions.end() ? nullptr : &it->second;
}

std::vector<bool> settled_states(const std::vector<NwaState>& states) {
  const std::size_t n = states.size();
  std::vector<bool> settled(n, false);
  std::vector<std::uint64_t> waiting(n, 0);
  std::vector<std::vector<StateId>> dependants(n);
  std::deque<StateId> queue;
  for (std::size_t s = 0; s < n; ++s)
    if (is_default_only_final(states[s]) && default_list(states[s]) == nullptr) {
      settled[s] = true;
      queue.push_back(static_cast<StateId>(s));
    }
  // The queue is not drained until this loop ends, so a target settled here is either seen as
  // settled by a later state or still owes its decrement to an earlier one, never both.
  for (std::size_t s = 0; s < n; ++s) {
    if (settled[s] || !is_default_only_final(states[s])) continue;
    const auto* list = default_list(states[s]);
    if (list != nullptr) {
      const ds::Weight& final_weight = *states[s].final_weight;
      bool all_within = true;
      for (const auto& e : *list) all_within = all_within && ds::weight_is_subset(e.weight, final_weight);
      if (!all_within) continue;
      std::uint64_t count = 0;
      for (const auto& e : *list) {
        if (e.target >= n) {
          // No state ever takes this share off again, so the source stays unsettled.
          ++count;
        } else if (!settled[e.target]) {
          dependants[e.target].push_back(static_cast<StateId>(s));
          ++count;
        }
      }
      // Repeated targets count separately: with two moves to state 4 and one to state 6, all open,
      // count is 3, and state 4 leaving the queue takes off 2.
      waiting[s] = count;
      if (count != 0) continue;
    }
    settled[s] = true;
    queue.push_back(static_cast<StateId>(s));
  }
  while (!queue.empty()) {
    StateId u = queue.front();
    queue.pop_front();
    for (StateId p : dependants[u])
      if (!settled[p] && --waiting[p] == 0) {
        settled[p] = true;
        queue.push_back(p);
      }
  }
  return settled;
}

}  // namespace

bool is_default_only_final(const NwaState& state) {
  if (!state.epsilon.empty() || !state.final_weight || ds::weight_is_empty(*state.final_weight)) return false;
  for (const auto& [label, targets] : state.transitions)
    if (label != DEFAULT_LABEL && !targets.empty()) return false;
  return true;
}

void prune_default_transitions(std::vector<NwaState>& states) {
  const std::size_t n = states.size();
  std::vector<bool> settled = settled_states(states);
  for (std::size_t s = 0; s < n; ++s) {
    NwaState& state = states[s];
    auto it = state.transitions.find(DEFAULT_LABEL);
    if (it != state.transitions.end()) {
      std::vector<automata::WeightedTarget>& list = it->second;
      std::vector<automata::WeightedTarget> kept;
      kept.reserve(list.size());
      for (auto& e : list) {
        if (e.target >= n)
          internal_stop("DEFAULT_LABEL target " + std::to_string(e.target) + " of state " + std::to_string(s) +
                        " is outside the automaton's " + std::to_string(n) + " states");
        // A source without a final weight keeps the move, even into a settled state.
        bool prunable =
            settled[e.target] && state.final_weight && ds::weight_is_subset(e.weight, *state.final_weight);
        if (!prunable) kept.push_back(std::move(e));
      }
      list = std::move(kept);
    }
    absl::erase_if(state.transitions, [](const auto& entry) { return entry.second.empty(); });
  }
}

}  // namespace quarvel::compiler::stages
