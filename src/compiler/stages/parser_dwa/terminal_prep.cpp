/*
 * Answers the build's questions about a state of a terminal automaton by branching on its form
 * here, so later steps see plain maps and lists. Labelled moves come out grouped by target, while
 * the epsilon moves of the general form travel separately in the prepared state. The automaton is
 * only read; the one thing changed is the caller's branch table, whose lists are moved out.
 */
#include "compiler/stages/parser_dwa/terminal_prep.hpp"

#include "platform/flat_hash.hpp"

#include "automata/weighted_u32/dwa_helpers.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::parser_dwa {

namespace {

bool is_terminal_label(automata::Label label, std::uint32_t terminal_count) {
  return static_cast<std::int32_t>(label) >= 0 && label < terminal_count;
}

void add_to_group(TransitionsByTarget& out, StateId target, std::uint32_t label, const Weight& weight) {
  // This test must precede `out[target]`, which would otherwise create an empty group.
  if (ds::weight_is_empty(weight)) return;
  TransitionGroup& group = out[target];
  auto [it, inserted] = group.try_emplace(label, weight);
  // Parallel moves on one label to one target merge: weights A and B become A ∪ B.
  if (!inserted) it->second = ds::union_two_weights(it->second, weight);
}

}  // namespace

// Returns a reference into the automaton, which must therefore outlive its use.
const std::optional<Weight>& terminal_final_weight(const TerminalAutomaton& automaton, std::size_t state) {
  return automaton.is_dwa() ? automaton.dwa.states[state].final_weight : automaton.nwa.states[state].final_weight;
}

std::vector<StateId> terminal_start_states(const TerminalAutomaton& automaton) {
  return automaton.is_dwa() ? std::vector<StateId>{automaton.dwa.start_state} : automaton.nwa.starts;
}

TransitionsByTarget terminal_transitions_by_target(const TerminalAutomaton& automaton,
                                                   std::uint32_t terminal_count, std::uint32_t state) {
  TransitionsByTarget out;
  if (state >= automaton.state_count()) return out;
  if (automaton.is_dwa()) {
    for (const auto& [label, move] : automaton.dwa.states[state].transitions)
      if (is_terminal_label(label, terminal_count)) add_to_group(out, move.target, label, move.weight);
    return out;
  }
  const automata::NwaState& s = automaton.nwa.states[state];
  // The result has no place for epsilon edges, so one found here stops the build instead of being
  // lost.
  if (automaton.kind == TerminalAutomatonKind::TokenDeterministicNwa && !s.epsilon.empty())
    internal_stop("token-deterministic terminal NWA must not contain epsilon edges");
  for (const auto& [label, moves] : s.transitions) {
    if (!is_terminal_label(label, terminal_count)) continue;
    for (const WeightedTarget& move : moves) add_to_group(out, move.target, label, move.weight);
  }
  return out;
}

bool group_has_live_template(const TransitionGroup& group, const CommitTemplateSet& templates) {
  for (const auto& [terminal, weight] : group) {
    if (ds::weight_is_empty(weight)) continue;
    auto it = templates.template_nwas.find(terminal);
    if (it == templates.template_nwas.end()) continue;
    // One state with a final weight is enough; whether it can be reached is not examined.
    for (const automata::NwaState& s : it->second.states)
      if (s.final_weight) return true;
  }
  return false;
}

std::vector<PreparedTerminalState> prepare_terminal_states(const TerminalAutomaton& automaton,
                                                           std::vector<std::vector<Branch>>& branches,
                                                           std::uint32_t begin, std::uint32_t end) {
  std::vector<PreparedTerminalState> out;
  // The guard keeps an inverted range from wrapping: 3 - 5 in unsigned arithmetic would ask for
  // billions of entries.
  out.reserve(end > begin ? end - begin : 0);
  for (std::uint32_t i = begin; i < end; ++i) {
    if (i >= branches.size()) internal_stop("prepare_terminal_states: branch list index out of range");
    PreparedTerminalState p;
    // An index beyond the automaton still yields an entry, with its branches but no final weight
    // or epsilon moves.
    if (i < automaton.state_count()) {
      p.final_weight = terminal_final_weight(automaton, i);
      if (automaton.kind == TerminalAutomatonKind::Nwa) p.epsilon_moves = automaton.nwa.states[i].epsilon;
    }
    // Leaves an empty list behind, so preparing the same state twice gives no branches the second
    // time.
    p.branches = std::exchange(branches[i], {});
    out.push_back(std::move(p));
  }
  return out;
}

TerminalCounts terminal_counts(const TerminalAutomaton& automaton) {
  TerminalCounts counts;
  if (automaton.is_dwa()) {
    const auto stats = automata::weighted_u32::dwa_stats(automaton.dwa);
    return {stats.states, stats.transitions, stats.interned_ranges};
  }
  platform::FlatHashSet<std::uintptr_t> weights, token_sets;
  auto count_weight = [&](const Weight& w) {
    // Weights and token sets count once per identity. Two distinct one-entry weights sharing a
    // token set of three ranges add 1 + 3 + 1 = 5.
    if (!weights.insert(w.identity()).second) return;
    counts.interned_ranges += w->size();
    for (const ds::WeightEntry& e : w->entries())
      if (token_sets.insert(e.tokens.identity()).second) counts.interned_ranges += e.tokens->ranges().size();
  };
  counts.states = automaton.nwa.states.size();
  counts.transitions = automata::nwa_transition_count(automaton.nwa);
  for (const automata::NwaState& s : automaton.nwa.states) {
    if (s.final_weight) count_weight(*s.final_weight);
    for (const auto& [label, moves] : s.transitions)
      for (const WeightedTarget& m : moves) count_weight(m.weight);
    for (const WeightedTarget& m : s.epsilon) count_weight(m.weight);
  }
  return counts;
}

}  // namespace quarvel::compiler::stages::parser_dwa
