#include "automata/unweighted_u32/minimize_cyclic.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>

#include "automata/internal/state_list_hash.hpp"
#include "automata/internal/dead_dfa.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;

// Reachable states ascending, by an explicit-stack search from the start.
std::vector<StateId> reachable_states(const U32Dfa& dfa) {
  const std::size_t count = dfa.states.size();
  std::vector<bool> visited(count, false);
  std::vector<StateId> reached;
  std::vector<StateId> stack{dfa.start};
  while (!stack.empty()) {
    StateId s = stack.back();
    stack.pop_back();
    if (s >= count || visited[s]) continue;
    visited[s] = true;
    reached.push_back(s);
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (target < count && !visited[target]) stack.push_back(target);
    }
  }
  std::sort(reached.begin(), reached.end());
  return reached;
}

// The reachable part by position: per position its moves in label order,
// each to the position of its target. A missing move, or one whose target is
// out of range, goes to the sink (position m) and is not listed.
struct ReachableMoves {
  std::vector<StateId> states;       // position -> state id
  std::vector<std::uint32_t> first;  // position -> index of its first move; m + 1 entries
  std::vector<std::pair<Label, std::uint32_t>> moves;
};

ReachableMoves reachable_moves(const U32Dfa& dfa, std::vector<StateId> reached) {
  ReachableMoves out;
  const auto m = static_cast<std::uint32_t>(reached.size());
  std::vector<std::uint32_t> position_of(dfa.states.size(), NONE);
  for (std::uint32_t i = 0; i < m; ++i) position_of[reached[i]] = i;
  out.first.reserve(m + 1);
  for (std::uint32_t i = 0; i < m; ++i) {
    out.first.push_back(static_cast<std::uint32_t>(out.moves.size()));
    for (const auto& [label, target] : dfa.states[reached[i]].transitions) {
      if (target < position_of.size() && position_of[target] != NONE) out.moves.emplace_back(label, position_of[target]);
    }
  }
  out.first.push_back(static_cast<std::uint32_t>(out.moves.size()));
  out.states = std::move(reached);
  return out;
}

// Refines the initial classes (sink 0, non-final 1, final 2) until a pass
// leaves the vector unchanged; a pass only splits, and ids follow position
// order, so the vector is stable one pass after the partition is. A
// signature lists the moves that do not go to the sink: the sink is alone in
// its class from the start, so that list tells two states apart exactly when
// their moves over the whole alphabet, sink included, do.
std::vector<std::uint32_t> refine_classes(const U32Dfa& dfa, const ReachableMoves& reach) {
  const std::size_t m = reach.states.size();
  std::vector<std::uint32_t> classes(m + 1, 0);
  for (std::size_t i = 0; i < m; ++i) classes[i] = dfa.states[reach.states[i]].is_final ? 2 : 1;
  std::vector<std::uint32_t> next(m + 1);
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, internal::U32ListHash> table;
  std::vector<std::uint32_t> signature;
  while (true) {
    table.clear();
    for (std::size_t i = 0; i <= m; ++i) {
      signature.clear();
      signature.push_back(classes[i]);
      if (i < m) {
        for (std::uint32_t e = reach.first[i]; e < reach.first[i + 1]; ++e) {
          signature.push_back(reach.moves[e].first);
          signature.push_back(classes[reach.moves[e].second]);
        }
      }
      auto [it, inserted] = table.try_emplace(signature, static_cast<std::uint32_t>(table.size()));
      next[i] = it->second;
    }
    if (next == classes) return classes;
    classes.swap(next);
  }
}

}  // namespace

U32Dfa minimize_cyclic(const U32Dfa& dfa) {
  if (dfa.states.empty()) return dfa;
  std::vector<StateId> reached = reachable_states(dfa);
  if (reached.empty()) return internal::single_dead_state_dfa();
  const ReachableMoves reach = reachable_moves(dfa, std::move(reached));
  const std::vector<std::uint32_t> classes = refine_classes(dfa, reach);
  const std::size_t m = reach.states.size();

  // The start's class is state 0; the others follow in order of first member.
  const auto start_it = std::lower_bound(reach.states.begin(), reach.states.end(), dfa.start);
  if (start_it == reach.states.end() || *start_it != dfa.start) {
    internal_stop("minimize_cyclic: the start is missing from its own reachable states");
  }
  std::vector<std::uint32_t> state_of_class(m + 1, NONE);
  std::uint32_t next_state = 0;
  state_of_class[classes[start_it - reach.states.begin()]] = next_state++;
  for (std::size_t i = 0; i < m; ++i) {
    if (state_of_class[classes[i]] == NONE) state_of_class[classes[i]] = next_state++;
  }

  U32Dfa result;
  result.states.resize(next_state);
  std::vector<bool> built(next_state, false);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t out = state_of_class[classes[i]];
    if (built[out]) continue;
    built[out] = true;
    result.states[out].is_final = dfa.states[reach.states[i]].is_final;
    auto& transitions = result.states[out].transitions;
    for (std::uint32_t e = reach.first[i]; e < reach.first[i + 1]; ++e) {
      const auto [label, target] = reach.moves[e];
      const std::uint32_t target_state = state_of_class[classes[target]];
      if (target_state == NONE) internal_stop("minimize_cyclic: a reachable class has no state number");
      transitions.emplace_hint(transitions.end(), label, target_state);
    }
  }
  result.start = 0;
  return result;
}

}  // namespace quarvel::automata::unweighted_u32
