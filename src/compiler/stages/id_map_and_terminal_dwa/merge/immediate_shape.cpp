/*
 * Checks the cheap structural conditions first, then folds the accepting state's final weight into
 * each start transition, so that one weight per label describes the whole DWA.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/immediate_shape.hpp"

#include "ds/weight_intersection.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::optional<std::vector<ImmediateLabelWeight>> immediate_label_weights(const automata::Dwa& dwa) {
  if (dwa.states.size() != 2 || dwa.start_state > 1) return std::nullopt;
  const automata::DwaState& start = dwa.states[dwa.start_state];
  // With exactly two states and a start of 0 or 1, this is the other state.
  const automata::StateId accept_id = 1 - dwa.start_state;
  const automata::DwaState& accept = dwa.states[accept_id];
  if (start.final_weight && !ds::weight_is_empty(*start.final_weight)) return std::nullopt;
  if (!accept.transitions.empty()) return std::nullopt;
  if (!accept.final_weight || ds::weight_is_empty(*accept.final_weight)) return std::nullopt;
  if (start.transitions.empty()) return std::nullopt;
  std::vector<ImmediateLabelWeight> out;
  out.reserve(start.transitions.size());
  for (const auto& [label, move] : start.transitions) {
    if (label >= 0x80000000u || move.target != accept_id || ds::weight_is_empty(move.weight)) return std::nullopt;
    ds::Weight w = ds::intersect_weights(move.weight, *accept.final_weight);
    // Two non-empty weights may still have nothing in common, so the intersection needs its own
    // test.
    if (ds::weight_is_empty(w)) return std::nullopt;
    out.push_back({label, std::move(w)});
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
