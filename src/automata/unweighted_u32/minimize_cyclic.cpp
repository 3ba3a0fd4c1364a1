#include "automata/unweighted_u32/minimize_cyclic.hpp"

#include <absl/container/btree_set.h>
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

// The reachable part as a dense table: per position and alphabet label, the
// position of the target, with the sink (position m) for a missing move.
struct DenseReachable {
  std::vector<StateId> states;  // position -> state id
  std::vector<Label> alphabet;  // signed order
  std::vector<std::uint32_t> successor;  // m * k entries
};

DenseReachable dense_reachable(const U32Dfa& dfa, std::vector<StateId> reached) {
  DenseReachable dense;
  const auto m = static_cast<std::uint32_t>(reached.size());
  std::vector<std::uint32_t> position_of(dfa.states.size(), NONE);
  for (std::uint32_t i = 0; i < m; ++i) position_of[reached[i]] = i;
  absl::btree_set<Label, LabelLess> labels;
  for (StateId s : reached) {
    for (const auto& [label, target] : dfa.states[s].transitions) labels.insert(label);
  }
  dense.alphabet.assign(labels.begin(), labels.end());
  const std::size_t k = dense.alphabet.size();
  dense.successor.assign(static_cast<std::size_t>(m) * k, m);
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto& transitions = dfa.states[reached[i]].transitions;
    for (std::size_t a = 0; a < k; ++a) {
      auto it = transitions.find(dense.alphabet[a]);
      if (it == transitions.end() || it->second >= position_of.size()) continue;
      if (position_of[it->second] != NONE) dense.successor[i * k + a] = position_of[it->second];
    }
  }
  dense.states = std::move(reached);
  return dense;
}

// Refines the initial classes (sink 0, non-final 1, final 2) until a pass
// leaves the vector unchanged; a pass only splits, and ids follow position
// order, so the vector is stable one pass after the partition is.
std::vector<std::uint32_t> refine_classes(const U32Dfa& dfa, const DenseReachable& dense) {
  const std::size_t m = dense.states.size();
  const std::size_t k = dense.alphabet.size();
  std::vector<std::uint32_t> classes(m + 1, 0);
  for (std::size_t i = 0; i < m; ++i) classes[i] = dfa.states[dense.states[i]].is_final ? 2 : 1;
  std::vector<std::uint32_t> next(m + 1);
  platform::FlatHashMap<std::vector<std::uint32_t>, std::uint32_t, internal::U32ListHash> table;
  std::vector<std::uint32_t> signature(k + 1);
  while (true) {
    table.clear();
    for (std::size_t i = 0; i <= m; ++i) {
      signature[0] = classes[i];
      for (std::size_t a = 0; a < k; ++a) {
        signature[a + 1] = i == m ? classes[m] : classes[dense.successor[i * k + a]];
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
  const DenseReachable dense = dense_reachable(dfa, std::move(reached));
  const std::vector<std::uint32_t> classes = refine_classes(dfa, dense);
  const std::size_t m = dense.states.size();

  // The start's class is state 0; the others follow in order of first member.
  const auto start_it = std::lower_bound(dense.states.begin(), dense.states.end(), dfa.start);
  if (start_it == dense.states.end() || *start_it != dfa.start) {
    internal_stop("minimize_cyclic: the start is missing from its own reachable states");
  }
  std::vector<std::uint32_t> state_of_class(m + 1, NONE);
  std::uint32_t next_state = 0;
  state_of_class[classes[start_it - dense.states.begin()]] = next_state++;
  for (std::size_t i = 0; i < m; ++i) {
    if (state_of_class[classes[i]] == NONE) state_of_class[classes[i]] = next_state++;
  }

  U32Dfa result;
  result.states.resize(next_state);
  std::vector<bool> built(next_state, false);
  const std::size_t k = dense.alphabet.size();
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t out = state_of_class[classes[i]];
    if (built[out]) continue;
    built[out] = true;
    result.states[out].is_final = dfa.states[dense.states[i]].is_final;
    for (std::size_t a = 0; a < k; ++a) {
      const std::uint32_t target = dense.successor[i * k + a];
      if (target == m) continue;  // missing move, or a target out of range
      const std::uint32_t target_state = state_of_class[classes[target]];
      if (target_state == NONE) internal_stop("minimize_cyclic: a reachable class has no state number");
      result.states[out].transitions.emplace(dense.alphabet[a], target_state);
    }
  }
  result.start = 0;
  return result;
}

}  // namespace quarvel::automata::unweighted_u32
