/*
 * Builds, joins and inspects automata whose states sit in a vector and refer to each other by
 * index, so appending one automaton to another means shifting the indices. The unweighted builders
 * hand a bad source index to `internal_stop`, while the weighted setters ignore it. Cycle tests
 * give a successor lister to the shared graph search, and both topological orders come from one
 * queue routine. Such an order is what the height computation expects, since it reads the order
 * from the back.
 */
#include "automata/automaton_model.hpp"

#include <algorithm>
#include <string>

#include "automata/internal/graph_search.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata {
namespace {

// Kept apart from the template below so that the message is built in one place and only on
// failure.
[[noreturn]] void state_out_of_range(const char* operation, StateId state, std::size_t count) {
  internal_stop(std::string(operation) + ": index out of range: state " + std::to_string(state) +
                " of " + std::to_string(count) + " states");
}

template <typename States>
void require_state(const char* operation, const States& states, StateId state) {
  // An automaton without states refuses every id, including 0.
  if (state >= states.size()) state_out_of_range(operation, state, states.size());
}

// Kahn's method: the queue starts with the in-degree-0 states in id order and
// runs first in, first out; `for_each_target(state, fn)` visits the counted
// targets of a state (all in range) in label order.
template <typename ForEachTarget>
std::optional<std::vector<StateId>> kahn_order(std::size_t count, ForEachTarget&& for_each_target) {
  // Counts edges, not distinct neighbours: two parallel edges add 2, and the second pass takes
  // both away again. The callback must therefore visit the same targets in both passes. Indexing
  // is unchecked, so a target out of range would write outside the vector.
  std::vector<std::uint32_t> in_degree(count, 0);
  for (std::size_t s = 0; s < count; ++s) {
    for_each_target(static_cast<StateId>(s), [&](StateId t) { ++in_degree[t]; });
  }
  std::vector<StateId> order;
  order.reserve(count);
  for (std::size_t s = 0; s < count; ++s) {
    if (in_degree[s] == 0) order.push_back(static_cast<StateId>(s));
  }
  // `order` doubles as the queue: its unread tail is the queue's contents.
  for (std::size_t head = 0; head < order.size(); ++head) {
    for_each_target(order[head], [&](StateId t) {
      if (--in_degree[t] == 0) order.push_back(t);
    });
  }
  // States on a cycle, or reachable from one, never drop to 0. With edges 0 to 1, 1 to 2 and 2 to
  // 1 the order ends as just [0], 1 of 3 states, so there is no order. A count of 0 gives an empty
  // order, not nullopt.
  if (order.size() != count) return std::nullopt;
  return order;
}

}  // namespace

// ---------------------------------------------------------------- unweighted

U32Nfa nfa_with_start_state() {
  U32Nfa nfa;
  nfa.states.emplace_back();
  nfa.starts.push_back(0);
  return nfa;
}

// The new id is the old state count, so ids are dense and earlier ones stay valid.
StateId nfa_add_state(U32Nfa& nfa) {
  nfa.states.emplace_back();
  return static_cast<StateId>(nfa.states.size() - 1);
}

// Only `from` is checked; `to` is stored as given, so it may name a state that is yet to be added.
// Repeating a call stores the target twice.
void nfa_add_transition(U32Nfa& nfa, StateId from, Label label, StateId to) {
  require_state("nfa_add_transition", nfa.states, from);
  nfa.states[from].transitions[label].push_back(to);
}

void nfa_add_epsilon(U32Nfa& nfa, StateId from, StateId to) {
  require_state("nfa_add_epsilon", nfa.states, from);
  nfa.states[from].epsilon.push_back(to);
}

void nfa_set_final(U32Nfa& nfa, StateId state) {
  require_state("nfa_set_final", nfa.states, state);
  nfa.states[state].is_final = true;
}

// Epsilon moves count as edges, so a loop made purely of them makes the automaton cyclic.
bool nfa_is_acyclic(const U32Nfa& nfa) {
  return internal::graph_is_acyclic(nfa.states.size(), [&](StateId s, std::vector<StateId>& out) {
    const U32NfaState& state = nfa.states[s];
    for (const auto& [label, targets] : state.transitions) out.insert(out.end(), targets.begin(), targets.end());
    out.insert(out.end(), state.epsilon.begin(), state.epsilon.end());
  });
}

namespace {

// Appends to `out` without clearing it.
void append_dfa_successors(const std::vector<U32DfaState>& states, StateId s, std::vector<StateId>& out) {
  for (const auto& [label, target] : states[s].transitions) out.push_back(target);
}

}  // namespace

// The caller owns the colours and can carry them from one start state to the next, so finished
// parts are not searched again. Black means finished with no cycle found; grey means still on the
// current path, so meeting it closes a cycle. There must be one colour per state, as the search
// indexes the list by state id.
bool dfa_acyclic_dfs(StateId state, const std::vector<U32DfaState>& states, std::vector<std::uint8_t>& colours) {
  require_state("dfa_acyclic_dfs", states, state);
  if (colours.size() != states.size()) {
    internal_stop("dfa_acyclic_dfs: colour list length differs from the state count");
  }
  if (colours[state] == internal::COLOUR_BLACK) return true;
  if (colours[state] == internal::COLOUR_GREY) return false;
  return internal::search_acyclic_from(state, colours, [&](StateId s, std::vector<StateId>& out) {
    append_dfa_successors(states, s, out);
  });
}

bool dfa_is_acyclic(const U32Dfa& dfa) {
  // A self-loop is the shortest cycle and shows up in a plain scan, so it is answered before the
  // full search starts.
  for (std::size_t s = 0; s < dfa.states.size(); ++s) {
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (target == s) return false;
    }
  }
  return internal::graph_is_acyclic(dfa.states.size(), [&](StateId s, std::vector<StateId>& out) {
    append_dfa_successors(dfa.states, s, out);
  });
}

// ------------------------------------------------------------------ weighted

void nwa_add_transition(Nwa& nwa, StateId from, Label label, StateId to, Weight weight) {
  // A bad source is a silent no-op here, unlike in `nfa_add_transition`; a caller that needs to
  // know must check the index itself.
  if (from >= nwa.states.size()) return;  // the handle is released on return
  nwa.states[from].transitions[label].push_back(WeightedTarget{to, std::move(weight)});
}

std::uint64_t nwa_transition_count(const Nwa& nwa) {
  // Parallel moves count separately: a state with 2 epsilon moves and 3 targets under one label
  // adds 5.
  std::uint64_t count = 0;
  for (const NwaState& state : nwa.states) {
    count += state.epsilon.size();
    for (const auto& [label, pairs] : state.transitions) count += pairs.size();
  }
  return count;
}

std::vector<StateId> nwa_append(Nwa& dst, const Nwa& src) { return nwa_append(dst, src, {}); }

std::vector<StateId> nwa_append(Nwa& dst, const Nwa& src, std::vector<StateId> starts) {
  // Taken before anything is appended. If `dst` has 3 states, state 0 of `src` becomes 3 and a
  // move to 1 becomes a move to 4. `dst.starts` is left alone: the result is the given `starts`
  // followed by the shifted ones, and the caller decides where to store it.
  const auto offset = static_cast<StateId>(dst.states.size());
  dst.states.reserve(dst.states.size() + src.states.size());
  for (const NwaState& state : src.states) {
    NwaState copy = state;
    for (WeightedTarget& move : copy.epsilon) move.target += offset;
    for (auto& [label, pairs] : copy.transitions) {
      for (WeightedTarget& move : pairs) move.target += offset;
    }
    dst.states.push_back(std::move(copy));
  }
  starts.reserve(starts.size() + src.starts.size());
  for (StateId start : src.starts) starts.push_back(start + offset);
  return starts;
}

bool nwa_is_acyclic(const Nwa& nwa) {
  for (std::size_t s = 0; s < nwa.states.size(); ++s) {
    const NwaState& state = nwa.states[s];
    for (const auto& [label, pairs] : state.transitions) {
      for (const WeightedTarget& move : pairs) {
        if (move.target == s) return false;
      }
    }
    for (const WeightedTarget& move : state.epsilon) {
      if (move.target == s) return false;
    }
  }
  return internal::graph_is_acyclic(nwa.states.size(), [&](StateId s, std::vector<StateId>& out) {
    const NwaState& state = nwa.states[s];
    for (const auto& [label, pairs] : state.transitions) {
      for (const WeightedTarget& move : pairs) out.push_back(move.target);
    }
    for (const WeightedTarget& move : state.epsilon) out.push_back(move.target);
  });
}

// Returns nullopt for three different reasons: an epsilon move, a target out of range, or a cycle.
// The range scan has to come first because `kahn_order` does not check the targets it indexes
// with.
std::optional<std::vector<StateId>> nwa_topological_order(const std::vector<NwaState>& states) {
  for (const NwaState& state : states) {
    if (!state.epsilon.empty()) return std::nullopt;
    for (const auto& [label, pairs] : state.transitions) {
      for (const WeightedTarget& move : pairs) {
        if (move.target >= states.size()) return std::nullopt;
      }
    }
  }
  return kahn_order(states.size(), [&](StateId s, auto&& visit) {
    for (const auto& [label, pairs] : states[s].transitions) {
      for (const WeightedTarget& move : pairs) visit(move.target);
    }
  });
}

// Follows labelled moves only, so a state entered solely by epsilon stays false. Ids out of range
// are dropped when popped, and a state pushed more than once is expanded just the first time.
std::vector<bool> nwa_reachable_states(const Nwa& nwa) {
  std::vector<bool> reached(nwa.states.size(), false);
  std::vector<StateId> stack = nwa.starts;
  while (!stack.empty()) {
    StateId s = stack.back();
    stack.pop_back();
    if (s >= nwa.states.size() || reached[s]) continue;
    reached[s] = true;
    for (const auto& [label, pairs] : nwa.states[s].transitions) {
      for (const WeightedTarget& move : pairs) stack.push_back(move.target);
    }
  }
  return reached;
}

// `running` carries the maximum over from the previous labels; an empty list returns it unchanged.
std::uint64_t max_successor_height(std::uint64_t running, const std::vector<std::uint64_t>& heights,
                                   std::span<const WeightedTarget> entries) {
  for (const WeightedTarget& move : entries) {
    if (move.target >= heights.size()) {
      internal_stop("nwa_state_heights: index out of range: state " + std::to_string(move.target) + " of " +
                    std::to_string(heights.size()));
    }
    running = std::max(running, heights[move.target] + 1);
  }
  return running;
}

std::vector<std::uint64_t> nwa_state_heights(const std::vector<NwaState>& states,
                                             const std::vector<StateId>& order) {
  // Filled from the end of the order: on a topological order every target's
  // height is final before any of its sources is visited.
  std::vector<std::uint64_t> heights(states.size(), 0);
  // For the chain 0 to 1 to 2 with order [0, 1, 2], state 2 gets 0, then state 1 gets 1 and state
  // 0 gets 2. A state missing from `order` keeps height 0, as does one without labelled moves.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    require_state("nwa_state_heights", states, *it);
    std::uint64_t height = 0;
    for (const auto& [label, pairs] : states[*it].transitions) height = max_successor_height(height, heights, pairs);
    heights[*it] = height;
  }
  return heights;
}

// One state, which is also the start, so the start index is valid from the beginning.
Dwa empty_dwa() {
  Dwa dwa;
  dwa.states.emplace_back();
  dwa.start_state = 0;
  return dwa;
}

Dwa dwa_new() { return empty_dwa(); }

// Replaces any earlier final weight; a state out of range is ignored.
void dwa_set_final_weight(Dwa& dwa, StateId state, Weight weight) {
  if (state >= dwa.states.size()) return;  // the handle is released on return
  dwa.states[state].final_weight = std::move(weight);
}

bool dwa_is_acyclic(const Dwa& dwa) {
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    for (const auto& [label, move] : dwa.states[s].transitions) {
      if (move.target == s) return false;
    }
  }
  return internal::graph_is_acyclic(dwa.states.size(), [&](StateId s, std::vector<StateId>& out) {
    for (const auto& [label, move] : dwa.states[s].transitions) out.push_back(move.target);
  });
}

// Targets out of range are skipped here, where `nwa_topological_order` gives up. The filter sits
// inside the visitor, so it applies equally to counting and to removal and the in-degrees still
// reach 0.
std::optional<std::vector<StateId>> topological_state_order(const std::vector<DwaState>& states) {
  return kahn_order(states.size(), [&](StateId s, auto&& visit) {
    for (const auto& [label, move] : states[s].transitions) {
      if (move.target < states.size()) visit(move.target);
    }
  });
}

}  // namespace quarvel::automata
