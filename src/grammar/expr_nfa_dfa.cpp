#include "grammar/expr_nfa_dfa.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "automata/internal/state_list_hash.hpp"
#include "automata/unweighted_u32/minimize_acyclic.hpp"
#include "automata/unweighted_u32/minimize_cyclic.hpp"

namespace quarvel::grammar {

namespace {

using automata::Label;
using automata::StateId;
using automata::U32Dfa;
using automata::U32Nfa;
using StateSet = std::vector<StateId>;

// Sorted, duplicate-free epsilon closures; targets outside the list ignored.
// One marker per NFA state, stamped with the number of the closure being
// built, so that a closure costs what it reaches and not the whole list.
class EpsilonClosures {
 public:
  explicit EpsilonClosures(const U32Nfa& nfa) : nfa_(nfa), stamp_(nfa.states.size(), 0) {}

  StateSet of(const StateSet& seeds) {
    ++round_;
    StateSet out;
    for (StateId s : seeds) visit(s);
    while (!work_.empty()) {
      StateId s = work_.back();
      work_.pop_back();
      out.push_back(s);
      for (StateId t : nfa_.states[s].epsilon) visit(t);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void visit(StateId s) {
    if (s < stamp_.size() && stamp_[s] != round_) {
      stamp_[s] = round_;
      work_.push_back(s);
    }
  }

  const U32Nfa& nfa_;
  std::vector<std::uint64_t> stamp_;
  std::uint64_t round_ = 0;
  std::vector<StateId> work_;
};

// An automaton with one start, no epsilon move and one in-range target per
// label on every reachable state is its own subset construction: the
// singletons in the same breadth-first order. Object automata are mostly of
// this kind, and reading them so builds no set and no closure. Empty when a
// reachable state breaks the condition.
std::optional<U32Dfa> renumbered_if_deterministic(const U32Nfa& nfa) {
  constexpr StateId UNSEEN = std::numeric_limits<StateId>::max();
  if (nfa.starts.size() != 1 || nfa.starts.front() >= nfa.states.size()) return std::nullopt;
  std::vector<StateId> id(nfa.states.size(), UNSEEN);
  std::vector<StateId> order{nfa.starts.front()};  // NFA state of each DFA state
  id[nfa.starts.front()] = 0;
  U32Dfa dfa;
  dfa.states.emplace_back();
  for (std::size_t next = 0; next < order.size(); ++next) {
    const auto& state = nfa.states[order[next]];
    if (!state.epsilon.empty()) return std::nullopt;
    dfa.states[next].is_final = state.is_final;
    for (const auto& [label, targets] : state.transitions) {
      if (targets.size() != 1 || targets.front() >= nfa.states.size()) return std::nullopt;
      const StateId target = targets.front();
      if (id[target] == UNSEEN) {
        id[target] = static_cast<StateId>(order.size());
        order.push_back(target);
        dfa.states.emplace_back();
      }
      dfa.states[next].transitions.emplace_hint(dfa.states[next].transitions.end(), label, id[target]);
    }
  }
  return dfa;
}

U32Dfa subset_construction(const U32Nfa& nfa) {
  if (auto renumbered = renumbered_if_deterministic(nfa)) return std::move(*renumbered);
  U32Dfa dfa;
  EpsilonClosures closures(nfa);
  // Only probed: the numbering is the order of discovery.
  platform::FlatHashMap<StateSet, StateId, automata::internal::U32ListHash> ids;
  std::deque<std::pair<StateSet, StateId>> queue;
  auto id_of = [&](StateSet set) {
    auto [it, inserted] = ids.try_emplace(set, static_cast<StateId>(dfa.states.size()));
    if (inserted) {
      dfa.states.emplace_back();
      queue.emplace_back(std::move(set), it->second);
    }
    return it->second;
  };
  dfa.start = id_of(closures.of(nfa.starts));
  // The moves of one subset, sorted by label and stably, so that each label's
  // targets keep the order of the subset's states and of their lists.
  std::vector<std::pair<Label, StateId>> moves;
  StateSet targets;
  while (!queue.empty()) {
    auto [set, id] = std::move(queue.front());
    queue.pop_front();
    moves.clear();
    bool is_final = false;
    for (StateId s : set) {
      const auto& state = nfa.states[s];
      is_final = is_final || state.is_final;
      for (const auto& [label, to] : state.transitions) {
        for (StateId t : to) moves.emplace_back(label, t);
      }
    }
    std::stable_sort(moves.begin(), moves.end(),
                     [](const auto& a, const auto& b) { return automata::LabelLess{}(a.first, b.first); });
    dfa.states[id].is_final = is_final;
    for (std::size_t begin = 0; begin < moves.size();) {
      const Label label = moves[begin].first;
      targets.clear();
      std::size_t end = begin;
      for (; end < moves.size() && moves[end].first == label; ++end) targets.push_back(moves[end].second);
      begin = end;
      StateSet closure = closures.of(targets);
      if (closure.empty()) continue;
      StateId target = id_of(std::move(closure));
      auto& transitions = dfa.states[id].transitions;
      transitions.emplace_hint(transitions.end(), label, target);
    }
  }
  return dfa;
}

bool stored_dfa_usable_and_acyclic(const ExprNFA& nfa) {
  return nfa.minimized && nfa.minimized_dfa.has_value() && automata::dfa_is_acyclic(*nfa.minimized_dfa);
}

}  // namespace

U32Dfa determinize_and_minimize_nfa(const ExprNFA& nfa) {
  namespace uw = automata::unweighted_u32;
  if (stored_dfa_usable_and_acyclic(nfa)) return uw::minimize_acyclic_from_classes(*nfa.minimized_dfa);
  U32Dfa dfa = subset_construction(nfa.nfa);
  if (!automata::dfa_is_acyclic(dfa)) {
    // A minimal automaton's subset construction is that automaton again
    // (every state reachable, start 0): refinement would leave each state
    // its own class and number the classes as the states are, so its result
    // is this DFA unchanged.
    return nfa.minimal_automaton ? dfa : uw::minimize_cyclic(dfa);
  }
  return nfa.minimized ? uw::minimize_acyclic_from_classes(dfa) : uw::minimize_acyclic(dfa);
}

PredeterminizedDfas predeterminize_expr_nfa_rules(const std::vector<NamedRule>& rules) {
  PredeterminizedDfas out;
  for (std::size_t position = 0; position < rules.size(); ++position) {
    const NamedRule& rule = rules[position];
    if (rule.terminal) continue;
    const auto* body = rule.body.as<GrammarExpr::ExprNFA>();
    if (body == nullptr || stored_dfa_usable_and_acyclic(*body->nfa)) continue;
    out.emplace(static_cast<std::uint64_t>(position), determinize_and_minimize_nfa(*body->nfa));
  }
  return out;
}

}  // namespace quarvel::grammar
