/*
 * Walks one state's transitions in label order, subtracting the final weight from each in place
 * and erasing emptied entries during the same pass.
 */
#include "automata/dwa_final_weight.hpp"

namespace quarvel::automata {

void subtract_final_weight_from_transitions(ds::WeightOpMemos& memos, DwaState& state) {
  if (!state.final_weight || ds::weight_is_empty(*state.final_weight)) return;
  const Weight& final_weight = *state.final_weight;
  for (auto it = state.transitions.begin(); it != state.transitions.end();) {
    Weight& weight = it->second.weight;
    Weight difference = ds::subtract_weights_memo(memos, weight, final_weight);
    if (!ds::weight_eq(difference, weight)) weight = std::move(difference);
    if (ds::weight_is_empty(weight)) {
      // Erasing from a btree map invalidates its iterators, so the walk must resume from the one
      // returned.
      it = state.transitions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quarvel::automata
