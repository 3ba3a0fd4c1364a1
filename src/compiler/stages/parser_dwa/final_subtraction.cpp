/*
 * Subtracts each state's final weight from its own outgoing moves, over the whole span at once or
 * over pieces of it, where each piece has its own memo cache and scratch label list.
 */
#include "compiler/stages/parser_dwa/final_subtraction.hpp"

#include <vector>

#include <tbb/blocked_range.h>

#include "ds/weight_intersection.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

void subtract_state(automata::DwaState& state, ds::ScopedWeightOpCache& memos, std::vector<automata::Label>& drop) {
  // A missing or empty final weight has nothing to take away, so the state stays as it is.
  if (!state.final_weight || ds::weight_is_empty(*state.final_weight)) return;
  const ds::Weight& f = *state.final_weight;
  for (auto& [label, move] : state.transitions) {
    ds::Weight n = ds::subtract_weights_scoped(memos, move.weight, f);
    if (!ds::weight_eq(n, move.weight)) move.weight = std::move(n);
    // Labels are only collected here, since erasing from the map inside the loop could invalidate
    // its iterator.
    if (ds::weight_is_empty(move.weight)) drop.push_back(label);
  }
  for (automata::Label l : drop) state.transitions.erase(l);
  // The next state reuses the list; labels left in it would be erased there too.
  drop.clear();
}

void subtract_range(std::span<automata::DwaState> states) {
  ds::ScopedWeightOpCache memos;
  std::vector<automata::Label> drop;
  for (automata::DwaState& s : states) subtract_state(s, memos, drop);
}

}  // namespace

void subtract_final_weights(std::span<automata::DwaState> states, bool parallel) {
  if (!parallel) {
    subtract_range(states);
    return;
  }
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, states.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    subtract_range(states.subspan(r.begin(), r.end() - r.begin()));
  });
}

}  // namespace quarvel::compiler::stages::parser_dwa
