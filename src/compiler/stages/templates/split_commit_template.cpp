/*
 * Walks a template DFA breadth first and sorts its moves into a pop, a read and a push automaton,
 * joined by link lists. The queue holds pairs of template state and phase: 0 looks at all moves of
 * the state, 1 takes just the push moves of a state whose pops phase 0 handles, and 2 marks states
 * reached by a push, where a further pop stops the split. Output states are made on first request
 * and remembered by template state, so a move or link may name a state before the walk reaches it.
 */
#include "compiler/stages/templates/split_commit_template.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>

#include "automata/unweighted_u32/nfa_building.hpp"
#include "compiler/stages/templates/stack_labels.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::StateId;
using automata::U32Dfa;

// Serves a single run: `run` moves the result out. The template is held by reference and must
// outlive the splitter.
class Splitter {
 public:
  explicit Splitter(const U32Dfa& tmpl) : tmpl_(tmpl) {}

  SplitCommitTemplate run() {
    // Made before the others, so that the template's start becomes pop state 0.
    pop_state(tmpl_.start);
    queue_.emplace_back(tmpl_.start, 0);
    while (!queue_.empty()) {
      auto [u, phase] = queue_.front();
      queue_.pop_front();
      // A pair can be queued repeatedly but is expanded once. A target outside the template is
      // dropped here; the output state already made for it stays non-final and without moves.
      if (u >= tmpl_.states.size() || !visited_.emplace(u, phase).second) continue;
      if (phase == 0) pop_phase(u);
      else push_phase(u, phase);
    }
    return std::move(out_);
  }

 private:
  void pop_phase(StateId u) {
    const StateId w = pop_state(u);
    for (const auto& [label, target] : tmpl_.states[u].transitions) {
      if (is_push_label(label)) {
        // Several push moves write the same link again, since `push_state` gives one state per
        // template state.
        out_.pop_to_push[w] = push_state(u);
        queue_.emplace_back(u, 1);
      } else if (auto pushed_back = read_in_place(label, target)) {
        // For u -5-> m -push 5-> v, u's read source gets the move 5 to v's read target, which
        // links to v's push state. The pop DFA gets no move on 5, and the walk goes on at v in
        // phase 2.
        StateId source = read_source(u);
        out_.pop_to_read[w] = source;
        StateId read_to = read_target(*pushed_back);
        out_.read_dfa.states[source].transitions[label] = read_to;
        out_.read_to_push[read_to] = push_state(*pushed_back);
        queue_.emplace_back(*pushed_back, 2);
      } else {
        StateId next = pop_state(target);
        out_.pop_dfa.states[w].transitions[label] = next;
        queue_.emplace_back(target, 0);
      }
    }
  }

  // The template pops `label` and pushes it straight back: the state after
  // the push, when so.
  std::optional<StateId> read_in_place(Label label, StateId target) const {
    // DEFAULT_LABEL names no single state that a push could restore. If m is final or has another
    // move, some path ends or goes on differently after the pop, so the pop has to stay a real
    // one.
    if (label == DEFAULT_LABEL || target >= tmpl_.states.size()) return std::nullopt;
    const auto& m = tmpl_.states[target];
    if (m.is_final || m.transitions.size() != 1) return std::nullopt;
    const auto& [only, after] = *m.transitions.begin();
    if (only != push_label(label)) return std::nullopt;
    return after;
  }

  void push_phase(StateId u, int phase) {
    const StateId c = push_state(u);
    for (const auto& [label, target] : tmpl_.states[u].transitions) {
      if (is_push_label(label)) {
        StateId next = push_state(target);
        out_.push_dfa.states[c].transitions[label] = next;
        queue_.emplace_back(target, 2);
      } else if (phase == 2) {
        // In phase 1 a pop label is passed over because `pop_phase` handles the moves of the same
        // state.
        internal_stop("commit template split saw pop/read label " + std::to_string(static_cast<std::int32_t>(label)) +
                      " after push at old state " + std::to_string(u));
      }
    }
  }

  bool final_in_template(StateId u) const { return u < tmpl_.states.size() && tmpl_.states[u].is_final; }

  StateId pop_state(StateId u) {
    return made(pop_states_, u, [&] {
      out_.pop_dfa.states.push_back({{}, final_in_template(u)});
      // Both link lists grow together with the pop DFA, so one index serves all three.
      out_.pop_to_read.emplace_back();
      out_.pop_to_push.emplace_back();
      return static_cast<StateId>(out_.pop_dfa.states.size() - 1);
    });
  }
  StateId push_state(StateId u) {
    return made(push_states_, u, [&] {
      out_.push_dfa.states.push_back({{}, final_in_template(u)});
      return static_cast<StateId>(out_.push_dfa.states.size() - 1);
    });
  }
  StateId new_read_state() {
    out_.read_dfa.states.emplace_back();
    out_.read_to_push.emplace_back();
    return static_cast<StateId>(out_.read_dfa.states.size() - 1);
  }
  // Sources and targets have separate maps: a template state that is both gets two read states,
  // one with moves and one with the link.
  StateId read_source(StateId u) { return made(read_sources_, u, [&] { return new_read_state(); }); }
  StateId read_target(StateId u) { return made(read_targets_, u, [&] { return new_read_state(); }); }

  template <class Make>
  static StateId made(std::map<StateId, StateId>& map, StateId u, Make&& make) {
    if (auto it = map.find(u); it != map.end()) return it->second;
    StateId s = make();
    map.emplace(u, s);
    return s;
  }

  const U32Dfa& tmpl_;
  SplitCommitTemplate out_;
  std::map<StateId, StateId> pop_states_, push_states_, read_sources_, read_targets_;
  std::deque<std::pair<StateId, int>> queue_;
  std::set<std::pair<StateId, int>> visited_;
};

}  // namespace

SplitCommitTemplate split_commit_template(const U32Dfa& tmpl) { return Splitter(tmpl).run(); }

SplitCommitTemplateTable build_split_template_table(const std::map<std::uint32_t, U32Dfa>& template_dfas,
                                                    std::uint32_t terminal_count) {
  // Slots start null and stay null for terminals that have no template; templates at or above
  // `terminal_count` are left out.
  SplitCommitTemplateTable table(terminal_count);
  for (const auto& [t, dfa] : template_dfas)
    if (t < terminal_count)
      table[t] = std::make_shared<const SplitCommitTemplate>(
          split_commit_template(automata::unweighted_u32::redeterminize_dfa(dfa)));
  return table;
}

}  // namespace quarvel::compiler::stages
