#include "automata/unweighted_u32/determinize.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <deque>
#include <string>

#include "automata/internal/state_list_hash.hpp"
#include "automata/internal/dead_dfa.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::unweighted_u32 {
namespace {

using Subset = std::vector<StateId>;

[[noreturn]] void missing_state(StateId state, std::size_t count) {
  internal_stop("determinize: index out of range: state " + std::to_string(state) + " of " +
                std::to_string(count) + " states");
}

// Epsilon closures, with a membership stamp per NFA state so that a closure
// costs its own size and not the size of the automaton.
class ClosureBuilder {
 public:
  explicit ClosureBuilder(const U32Nfa& nfa) : nfa_(nfa), stamp_(nfa.states.size(), 0) {}

  // The ascending, duplicate-free closure of `seeds`.
  Subset closure(const std::vector<StateId>& seeds) {
    ++epoch_;
    Subset members;
    queue_.assign(seeds.begin(), seeds.end());
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      StateId s = queue_[head];
      if (s >= stamp_.size()) missing_state(s, stamp_.size());
      if (stamp_[s] == epoch_) continue;
      stamp_[s] = epoch_;
      members.push_back(s);
      for (StateId t : nfa_.states[s].epsilon) {
        if (t >= stamp_.size()) missing_state(t, stamp_.size());
        if (stamp_[t] != epoch_) queue_.push_back(t);
      }
    }
    std::sort(members.begin(), members.end());
    return members;
  }

 private:
  const U32Nfa& nfa_;
  std::vector<std::uint64_t> stamp_;
  std::uint64_t epoch_ = 0;
  std::vector<StateId> queue_;
};

// Per label, the ascending set of targets of all members of a subset.
LabelMap<std::vector<StateId>> move_map(const U32Nfa& nfa, const Subset& subset) {
  LabelMap<std::vector<StateId>> moves;
  for (StateId s : subset) {
    for (const auto& [label, targets] : nfa.states[s].transitions) {
      if (targets.empty()) continue;
      auto& set = moves[label];
      set.insert(set.end(), targets.begin(), targets.end());
    }
  }
  for (auto& [label, set] : moves) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  return moves;
}

}  // namespace

U32Dfa determinize(const U32Nfa& nfa) {
  if (!nfa_is_acyclic(nfa)) internal_stop("determinize: input NFA is cyclic");
  if (nfa.states.empty() || nfa.starts.empty()) return internal::single_dead_state_dfa();

  ClosureBuilder closures(nfa);
  platform::FlatHashMap<Subset, StateId, internal::U32ListHash> ids;
  // Subsets by DFA id (closure members are range-checked). The worklist is
  // first in, first out and ids are handed out in discovery order, so the
  // worklist is exactly the unread tail of this list.
  std::deque<Subset> subsets;
  U32Dfa dfa;
  auto discover = [&](Subset subset) -> StateId {
    auto [it, inserted] = ids.try_emplace(subset, static_cast<StateId>(dfa.states.size()));
    if (inserted) {
      dfa.states.emplace_back();
      subsets.push_back(std::move(subset));
    }
    return it->second;
  };
  discover(closures.closure(nfa.starts));

  for (std::size_t i = 0; i < subsets.size(); ++i) {
    const Subset& subset = subsets[i];  // a deque keeps it in place as subsets grow
    dfa.states[i].is_final =
        std::any_of(subset.begin(), subset.end(), [&](StateId s) { return nfa.states[s].is_final; });
    for (const auto& [label, targets] : move_map(nfa, subset)) {
      Subset next = closures.closure(targets);
      if (next.empty()) continue;
      StateId id = discover(std::move(next));
      dfa.states[i].transitions[label] = id;
    }
  }
  dfa.start = 0;
  return dfa;
}

}  // namespace quarvel::automata::unweighted_u32
