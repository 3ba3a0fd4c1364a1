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

// The three forms of a terminal family's automaton, by their tags.
enum class TerminalForm : std::uint8_t { Dwa = 0, TokenDeterministicNwa = 1, Nwa = 2 };

// A borrowed view of a terminal automaton: exactly one of the two pointers
// is set, `dwa` for tag 0 and `nwa` for tags 1 and 2.
struct TerminalAutomatonView {
  TerminalForm form = TerminalForm::Dwa;
  const Dwa* dwa = nullptr;
  const Nwa* nwa = nullptr;

  static TerminalAutomatonView of(const Dwa& d) { return {TerminalForm::Dwa, &d, nullptr}; }
  static TerminalAutomatonView of(const Nwa& n, bool token_deterministic) {
    return {token_deterministic ? TerminalForm::TokenDeterministicNwa : TerminalForm::Nwa, nullptr, &n};
  }
  std::size_t state_count() const { return dwa ? dwa->states.size() : nwa->states.size(); }
  const std::optional<Weight>& final_weight(std::size_t state) const {
    return dwa ? dwa->states[state].final_weight : nwa->states[state].final_weight;
  }
  std::vector<StateId> start_states() const { return dwa ? std::vector<StateId>{dwa->start_state} : nwa->starts; }
};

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

TransitionsByTarget terminal_transitions_by_target(const TerminalAutomatonView& automaton,
                                                   std::uint32_t terminal_count, std::uint32_t state);
bool group_has_live_template(const TransitionGroup& group, const CommitTemplateSet& templates);
// `branches` holds one list per state of the automaton at least; the lists of
// [begin, end) are moved out.
std::vector<PreparedTerminalState> prepare_terminal_states(const TerminalAutomatonView& automaton,
                                                           std::vector<std::vector<Branch>>& branches,
                                                           std::uint32_t begin, std::uint32_t end);

// The three counts of the detail line: states, transitions (DWA moves, or
// NWA epsilon moves plus labelled pairs) and interned ranges.
struct TerminalCounts {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  std::uint64_t interned_ranges = 0;
};
TerminalCounts terminal_counts(const TerminalAutomatonView& automaton);

}  // namespace quarvel::compiler::stages::parser_dwa
