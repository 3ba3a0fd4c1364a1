// Small steps that assemble and re-determinize unweighted automata.
//
// - `nfa_add_label_path` spells a sequence of `LabelPattern` steps between two
//   existing states through fresh intermediate states (commit templates).
// - `redeterminize_dfa` gives a DFA's `DEFAULT_LABEL` moves the meaning of
//   "any other read or pop label" and determinizes again: every explicit label
//   without bit 31 leads to the union of its own target and the default
//   target, push labels (bit 31 set) and `DEFAULT_LABEL` itself keep theirs.
//
// `nfa_add_epsilon` (the third helper) lives with the model builders.
#pragma once

#include <variant>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::unweighted_u32 {

// One step of a label path: a move on DEFAULT_LABEL, on one label, or one move
// per member of a label list (a list without members breaks the path).
struct DefaultLabelStep {};
struct ExactLabelStep {
  Label label;
};
struct LabelSetStep {
  std::vector<Label> labels;
};
using LabelPattern = std::variant<DefaultLabelStep, ExactLabelStep, LabelSetStep>;

// Adds a path from `from` to `to` reading one label of each step in order; n
// steps append n-1 states, numbered in step order; no steps add the epsilon
// move from `from` to `to`. A missing `from` stops with an index-out-of-range
// failure before anything is added; `to` is not tested.
void nfa_add_label_path(U32Nfa& nfa, StateId from, const std::vector<LabelPattern>& steps, StateId to);

// Stops like `determinize` on a cycle ("determinize: input NFA is cyclic").
U32Dfa redeterminize_dfa(const U32Dfa& dfa);

}  // namespace quarvel::automata::unweighted_u32
