/*
 * Adds label-pattern paths to an NFA, and rebuilds a DFA so that its default moves also apply to
 * the labels a state lists explicitly. The rebuild copies the DFA into an NFA with the same state
 * ids, adds the default target beside each explicit one, and lets `determinize` combine them.
 */
#include "automata/unweighted_u32/nfa_building.hpp"

#include <string>

#include "automata/unweighted_u32/determinize.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

constexpr Label PUSH_LABEL_BIT = 0x80000000u;

void add_step(U32Nfa& nfa, StateId from, const LabelPattern& step, StateId to) {
  if (const auto* exact = std::get_if<ExactLabelStep>(&step)) {
    nfa_add_transition(nfa, from, exact->label, to);
  } else if (const auto* set = std::get_if<LabelSetStep>(&step)) {
    // An empty label set adds no transition, so the path is broken at this step.
    for (Label label : set->labels) nfa_add_transition(nfa, from, label, to);
  } else {
    nfa_add_transition(nfa, from, DEFAULT_LABEL, to);
  }
}

}  // namespace

void nfa_add_label_path(U32Nfa& nfa, StateId from, const std::vector<LabelPattern>& steps, StateId to) {
  if (from >= nfa.states.size()) {
    internal_stop("nfa_add_label_path: index out of range: state " + std::to_string(from) + " of " +
                  std::to_string(nfa.states.size()) + " states");
  }
  if (steps.empty()) {
    nfa_add_epsilon(nfa, from, to);
    return;
  }
  StateId current = from;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Only the steps before the last create a state: three steps add two.
    const StateId next = i + 1 == steps.size() ? to : nfa_add_state(nfa);
    add_step(nfa, current, steps[i], next);
    current = next;
  }
}

U32Dfa redeterminize_dfa(const U32Dfa& dfa) {
  U32Nfa nfa;
  nfa.states.resize(dfa.states.size());
  nfa.starts.push_back(dfa.start);
  for (std::size_t g = 0; g < dfa.states.size(); ++g) {
    const U32DfaState& state = dfa.states[g];
    const auto from = static_cast<StateId>(g);
    if (state.is_final) nfa_set_final(nfa, from);
    for (const auto& [label, target] : state.transitions) nfa_add_transition(nfa, from, label, target);
    // With 5 -> A and default -> B, the NFA gets 5 -> {A, B}, and the subset holding both accepts
    // what either accepts. Labels with the top bit set keep only their own target.
    auto fallback = state.transitions.find(DEFAULT_LABEL);
    if (fallback == state.transitions.end()) continue;
    for (const auto& [label, target] : state.transitions) {
      if (label == DEFAULT_LABEL || (label & PUSH_LABEL_BIT) != 0) continue;
      nfa_add_transition(nfa, from, label, fallback->second);
    }
  }
  return determinize(nfa);
}

}  // namespace quarvel::automata::unweighted_u32
