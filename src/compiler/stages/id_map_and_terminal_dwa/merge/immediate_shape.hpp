// The immediate shape of a DWA: a start state, one accepting state and one
// transition per label between them, so that it accepts only words of
// exactly one label. A terminal DWA of this shape accepts single terminals;
// a parser DWA of it admits tokens on the top stack value alone.
//
// `immediate_label_weights` gives, per start transition in ascending label
// order, the label and its weight intersected with the accepting state's
// final weight, or nothing when the shape does not hold: two states; the
// start (0 or 1) not accepting (a present but empty final weight does not
// accept); the other state without transitions and with a non-empty final
// weight; at least one start transition; every one of them below
// 0x80000000, into the accepting state, with a non-empty weight whose
// intersection with the final weight is not empty. One failing label fails
// the whole DWA; it is not skipped.
//
// Callers: the terminal DWA merge, the parser DWA merges, the top-accept
// overlay.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct ImmediateLabelWeight {
  std::uint32_t label;
  ds::Weight weight;
};

std::optional<std::vector<ImmediateLabelWeight>> immediate_label_weights(const automata::Dwa& dwa);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
