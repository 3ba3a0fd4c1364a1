/*
 * Takes edges labelled with the ignore terminal out of an automaton while keeping what they
 * accept. A DWA is first offered to a fold that keeps it deterministic; if the fold declines, it
 * is converted to an NWA, where the labelled edges become epsilon edges. An automaton that is
 * already an NWA goes straight to that second way, which requires such edges to leave start states
 * only.
 */
#include "compiler/stages/id_map_and_terminal_dwa/ignore_finalization.hpp"

#include "platform/flat_hash.hpp"

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// Looks at whichever of the two forms the automaton holds. A present key counts even if its weight
// is empty.
bool has_label(const TerminalAutomaton& a, std::uint32_t g) {
  if (a.is_dwa()) {
    for (const automata::DwaState& s : a.dwa.states) {
      if (s.transitions.contains(g)) return true;
    }
    return false;
  }
  for (const automata::NwaState& s : a.nwa.states) {
    if (s.transitions.contains(g)) return true;
  }
  return false;
}

// The single ignore edge from the start into a state that reads nothing
// after it; folded into the start's final weight.
bool try_fast_fold(automata::Dwa& dwa, std::uint32_t g) {
  const std::uint32_t s0 = dwa.start_state;
  if (s0 >= dwa.states.size()) return false;
  const auto edge = dwa.states[s0].transitions.find(g);
  if (edge == dwa.states[s0].transitions.end()) return false;
  for (std::uint32_t i = 0; i < dwa.states.size(); ++i) {
    // The fold removes only the start's edge, so a second one elsewhere makes it decline. Every
    // refusal comes before the first change, because the caller then converts this same DWA.
    if (i != s0 && dwa.states[i].transitions.contains(g)) return false;
  }
  const std::uint32_t x = edge->second.target;
  if (x >= dwa.states.size()) return false;
  for (const auto& [label, move] : dwa.states[x].transitions) {
    // Only the target's final weight is carried over, so a usable move out of it would be lost.
    // Moves with an empty weight lead nowhere and do not count.
    if (!ds::weight_is_empty(move.weight)) return false;
  }
  // Accepting through the edge needs both weights: {1,2,3} on the edge and {2,3,4} at the target
  // fold to {2,3}. It is computed before the erase, which invalidates `edge`.
  const ds::Weight folded = dwa.states[x].final_weight
                                ? ds::intersect_weights(edge->second.weight, *dwa.states[x].final_weight)
                                : ds::empty_weight();
  dwa.states[s0].transitions.erase(edge);
  if (ds::weight_is_empty(folded)) return true;
  std::optional<ds::Weight>& final = dwa.states[s0].final_weight;
  // A union keeps what the start already accepted.
  final = final ? ds::union_two_weights(*final, folded) : folded;
  return true;
}

}  // namespace

TerminalAutomaton finalize_ignore_nwa(automata::Nwa nwa, std::uint32_t g) {
  const platform::FlatHashSet<automata::StateId> starts(nwa.starts.begin(), nwa.starts.end());
  for (std::uint32_t i = 0; i < nwa.states.size(); ++i) {
    if (nwa.states[i].transitions.contains(g) && !starts.contains(i)) {
      internal_stop("labelled IGNORE survived outside a terminal-family start state after TI expansion");
    }
  }
  for (automata::StateId s : nwa.starts) {
    // The loop above visits existing states only, so a bad start index is caught here before it is
    // used.
    if (s >= nwa.states.size()) internal_stop("terminal-family start state out of range");
    automata::NwaState& state = nwa.states[s];
    const auto edge = state.transitions.find(g);
    // Also covers a start listed twice, whose edge is already gone the second time.
    if (edge == state.transitions.end()) continue;
    // The targets are taken out first because the erase destroys their vector; they keep their
    // weights as epsilon moves.
    std::vector<automata::WeightedTarget> moved = std::move(edge->second);
    state.transitions.erase(edge);
    state.epsilon.insert(state.epsilon.end(), moved.begin(), moved.end());
  }
  for (const automata::NwaState& state : nwa.states) {
    if (state.transitions.contains(g)) internal_stop("final terminal family still contains a labelled IGNORE edge");
  }
  return terminal_automaton_from_nwa(std::move(nwa), TerminalAutomatonKind::Nwa);
}

TerminalAutomaton finalize_ignore(TerminalAutomaton automaton, std::optional<std::uint32_t> ignore) {
  if (!ignore || !has_label(automaton, *ignore)) return automaton;
  if (!automaton.is_dwa()) return finalize_ignore_nwa(std::move(automaton.nwa), *ignore);
  // The fold edits the DWA in place, so the same automaton is returned.
  if (try_fast_fold(automaton.dwa, *ignore)) return automaton;
  return finalize_ignore_nwa(automata::weighted_u32::dwa_to_nwa(automaton.dwa), *ignore);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
