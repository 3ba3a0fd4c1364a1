/*
 * Merges equal states of an acyclic DFA in a single bottom-up pass, or only renumbers its
 * reachable states. Both ways start from the same post-order walk, which puts a state after all
 * its successors. Merging relies on that order: when a state's signature is built, its targets
 * already have their class, so one hash lookup settles the state. Renumbering uses the walk index
 * directly as the new state id.
 */
#include "automata/unweighted_u32/minimize_acyclic.hpp"

#include "platform/flat_hash.hpp"

#include <string>

#include "automata/internal/state_list_hash.hpp"
#include "automata/internal/dead_dfa.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

// Iterative post-order walk from the start; out-of-range targets are passed
// over. On a cyclic input it still terminates (each state is entered once).
std::vector<StateId> post_order_walk(const U32Dfa& dfa) {
  const std::size_t count = dfa.states.size();
  if (dfa.start >= count) {
    internal_stop("acyclic DFA walk: index out of range: start " + std::to_string(dfa.start) + " of " +
                  std::to_string(count) + " states");
  }
  struct Frame {
    StateId state;
    LabelMap<StateId>::const_iterator next;
  };
  std::vector<bool> visited(count, false);
  std::vector<StateId> order;
  std::vector<Frame> path;
  auto enter = [&](StateId s) {
    visited[s] = true;
    path.push_back(Frame{s, dfa.states[s].transitions.begin()});
  };
  enter(dfa.start);
  while (!path.empty()) {
    Frame& frame = path.back();
    if (frame.next == dfa.states[frame.state].transitions.end()) {
      order.push_back(frame.state);
      path.pop_back();
      continue;
    }
    // The iterator moves on and the target is copied out before `enter`, whose push may reallocate
    // `path` and leave `frame` dangling.
    StateId target = (frame.next++)->second;
    if (target < count && !visited[target]) enter(target);
  }
  return order;
}

// Signature key: finality first, then the (label, class) pairs flattened.
using Signature = std::vector<std::uint32_t>;

Signature signature_of(const U32DfaState& state, const std::vector<std::uint32_t>& class_of) {
  Signature signature{state.is_final ? 1u : 0u};
  for (const auto& [label, target] : state.transitions) {
    // An out-of-range target reads as class 0, the dead class, so a move to it counts the same as
    // no move.
    std::uint32_t cls = target < class_of.size() ? class_of[target] : 0;
    if (cls == 0) continue;
    signature.push_back(label);
    signature.push_back(cls);
  }
  return signature;
}

}  // namespace

// Class ids are handed out from 1 as new signatures appear, and class c becomes state c - 1. For
// example, a final leaf has signature {1} and gets class 1; a non-final start with label 7 to it
// has {0, 7, 1} and gets class 2. The result has states 0 and 1, start 1.
U32Dfa minimize_acyclic(const U32Dfa& dfa) {
  // Returned before the walk, which would stop on a start that names no state.
  if (dfa.states.empty()) return dfa;
  const std::vector<StateId> order = post_order_walk(dfa);

  constexpr std::uint32_t DEAD = 0;
  platform::FlatHashMap<Signature, std::uint32_t, internal::U32ListHash> classes;
  // Seeded first so that a non-final state without live moves finds class 0, and its predecessors
  // then drop their moves to it.
  classes.emplace(Signature{0u}, DEAD);
  std::vector<std::uint32_t> class_of(dfa.states.size(), DEAD);
  std::vector<StateId> representative{0};  // class 0 has none; the slot is never read
  for (StateId s : order) {
    auto [it, inserted] =
        classes.try_emplace(signature_of(dfa.states[s], class_of), static_cast<std::uint32_t>(representative.size()));
    if (inserted) representative.push_back(s);
    class_of[s] = it->second;
  }
  // A dead start has no result state, and the subtraction below would wrap around.
  if (class_of[dfa.start] == DEAD) return internal::single_dead_state_dfa();

  U32Dfa result;
  result.states.resize(representative.size() - 1);
  for (std::uint32_t cls = 1; cls < representative.size(); ++cls) {
    const U32DfaState& source = dfa.states[representative[cls]];
    U32DfaState& state = result.states[cls - 1];
    state.is_final = source.is_final;
    for (const auto& [label, target] : source.transitions) {
      std::uint32_t target_class = target < class_of.size() ? class_of[target] : DEAD;
      if (target_class != DEAD) state.transitions.emplace(label, target_class - 1);
    }
  }
  result.start = class_of[dfa.start] - 1;
  return result;
}

AcyclicStateClasses acyclic_dfa_state_classes(const U32Dfa& dfa) {
  AcyclicStateClasses classes;
  if (dfa.states.empty()) return classes;
  classes.post_order = post_order_walk(dfa);
  // States the walk doesn't reach keep `NO_POSITION`.
  classes.position.assign(dfa.states.size(), NO_POSITION);
  for (std::size_t i = 0; i < classes.post_order.size(); ++i) {
    classes.position[classes.post_order[i]] = static_cast<std::uint32_t>(i);
  }
  classes.start_position = classes.position[dfa.start];
  return classes;
}

U32Dfa minimize_acyclic_from_classes(const U32Dfa& dfa) {
  if (dfa.states.empty()) return dfa;
  const AcyclicStateClasses classes = acyclic_dfa_state_classes(dfa);
  U32Dfa result;
  result.states.resize(classes.post_order.size());
  for (std::size_t i = 0; i < classes.post_order.size(); ++i) {
    const U32DfaState& source = dfa.states[classes.post_order[i]];
    result.states[i].is_final = source.is_final;
    for (const auto& [label, target] : source.transitions) {
      // The walk enters every in-range target of a reachable state, so only out-of-range targets
      // are dropped here.
      if (target >= classes.position.size() || classes.position[target] == NO_POSITION) continue;
      result.states[i].transitions.emplace(label, classes.position[target]);
    }
  }
  result.start = classes.start_position;
  return result;
}

}  // namespace quarvel::automata::unweighted_u32
