// Terminal-side preparation of the parser-DWA build: the family's terminal
// automaton read state by state into one form that no longer depends on
// whether it is a `Dwa`, a token-deterministic `Nwa` or a general `Nwa`.
//
// - `terminal_transitions_by_target`: per target state (ascending) the
//   terminals leading there (ascending), each with the union of its weights;
//   labels that are not terminals (bit 31 set, DEFAULT_LABEL, at or above the
//   terminal count) and EMPTY weights are dropped, so no group is empty.
// - `group_has_live_template`: whether some terminal of a group can take
//   part in a commit (non-empty weight, a template with a final state).
// - `prepare_terminal_states`: epsilon moves (general form only), the
//   interned branches the caller hands in, and the final weight, per state.
// Pure functions over shared immutable data; callers: the build driver.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_automaton.hpp"
#include "compiler/stages/templates/compile_dfa.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::parser_dwa {

using automata::Dwa;
using automata::Nwa;
using automata::StateId;
using automata::WeightedTarget;
using ds::Weight;

// The compile's commit templates: per terminal its template DFA and the
// same stack effect as an `Nwa` whose moves and finals are FULL.
using CommitTemplateSet = CommitTemplateDfas;

using id_map_and_terminal_dwa::TerminalAutomaton;
using id_map_and_terminal_dwa::TerminalAutomatonKind;

// The state's final weight; `state` below the state count.
const std::optional<Weight>& terminal_final_weight(const TerminalAutomaton& automaton, std::size_t state);
// The one start of the `Dwa` form, or the start list of an `Nwa` form.
std::vector<StateId> terminal_start_states(const TerminalAutomaton& automaton);

using TransitionGroup = std::map<std::uint32_t, Weight>;
using TransitionsByTarget = std::map<StateId, TransitionGroup>;

struct Branch {
  std::uint64_t group = 0;
  StateId target = 0;
};

struct PreparedTerminalState {
  std::vector<WeightedTarget> epsilon_moves;
  std::vector<Branch> branches;  // ascending target
  std::optional<Weight> final_weight;
};

TransitionsByTarget terminal_transitions_by_target(const TerminalAutomaton& automaton,
                                                   std::uint32_t terminal_count, std::uint32_t state);
bool group_has_live_template(const TransitionGroup& group, const CommitTemplateSet& templates);
// `branches` holds one list per state of the automaton at least; the lists of
// [begin, end) are moved out.
std::vector<PreparedTerminalState> prepare_terminal_states(const TerminalAutomaton& automaton,
                                                           std::vector<std::vector<Branch>>& branches,
                                                           std::uint32_t begin, std::uint32_t end);

// The three counts of the detail line: states, transitions (DWA moves, or
// NWA epsilon moves plus labelled pairs) and interned ranges.
struct TerminalCounts {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  std::uint64_t interned_ranges = 0;
};
TerminalCounts terminal_counts(const TerminalAutomaton& automaton);

}  // namespace quarvel::compiler::stages::parser_dwa
