/*
 * Trims a weighted automaton to what can reach each state from the start, and merges states that
 * behave alike. Trimming first computes a topological order. If that order covers every state, one
 * pass suffices because a state's incoming weights are complete when its turn comes; otherwise a
 * worklist grows the domains to a fixpoint before any weight is cut. Merging refines a partition
 * of the states until the class count stops rising, then rebuilds the automaton with class ids as
 * state numbers. Merging compares weights by identity, so equal content held under two identities
 * would keep states apart.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability.hpp"

#include <algorithm>
#include <deque>

#include "platform/flat_hash.hpp"

#include "compiler/stages/id_map_and_terminal_dwa/l2p/state_restriction.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using automata::DwaState;

// Kahn order over the moves whose target is a state; shorter than the state
// count when the DWA is cyclic.
std::vector<std::uint32_t> dwa_topological_order(const Dwa& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<std::uint32_t> indegree(n, 0);
  for (const DwaState& state : dwa.states) {
    for (const auto& [label, move] : state.transitions) {
      // Targets past the last state are skipped here and in the second loop, so both loops count
      // the same moves. Parallel moves to one target count once per label and are taken off as
      // often.
      if (move.target < n && indegree[move.target] != UINT32_MAX) ++indegree[move.target];
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) order.push_back(s);
  }
  // The growing order is also the work queue, so its size is read again on each turn and entries
  // are reached by index. For moves 0 to 1, 0 to 2 and 1 to 2 the indegrees are 0, 1, 2 and the
  // order is 0, 1, 2. States on a cycle, or behind one, never drop to zero and stay out.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [label, move] : dwa.states[order[i]].transitions) {
      if (move.target < n && --indegree[move.target] == 0) order.push_back(move.target);
    }
  }
  return order;
}

// Uses up its argument: entries may be moved from, so the caller must not read them afterwards. No
// contributions means nothing arrives, which gives the empty weight.
ds::Weight union_of_contributions(std::vector<ds::Weight>& contributions) {
  if (contributions.empty()) return ds::empty_weight();
  // A full weight absorbs all others, so the union can be settled before any filtering or merging.
  for (const ds::Weight& w : contributions) {
    if (ds::weight_is_full(w)) return ds::full_weight();
  }
  retain_nonempty_weights(contributions);
  if (contributions.empty()) return ds::empty_weight();
  if (contributions.size() == 1) return contributions.front();
  // Distinct by identity, first appearance kept; a state has few incoming
  // moves as a rule, and a scan of those beats a hash set.
  std::vector<ds::Weight> distinct;
  distinct.reserve(contributions.size());
  constexpr std::size_t SCANNED = 16;
  // With 16 entries the scan makes at most 120 identity comparisons, 0 + 1 + ... + 15.
  if (contributions.size() <= SCANNED) {
    for (ds::Weight& w : contributions) {
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const ds::Weight& d) { return d.identity() == w.identity(); });
      if (!seen) distinct.push_back(std::move(w));
    }
  } else {
    platform::FlatHashSet<std::uintptr_t> seen;
    for (ds::Weight& w : contributions) {
      // The identity is taken before the move, since a moved-from weight could no longer be asked
      // for it.
      if (seen.insert(w.identity()).second) distinct.push_back(std::move(w));
    }
  }
  if (distinct.size() == 1) return distinct.front();
  return ds::union_weights(std::span<const ds::Weight>(distinct));
}

// The final weight and every move of `state` restricted to `domain`; moves
// left empty go. Surviving move weights are handed to `on_kept`.
template <typename OnKept>
void restrict_state(DwaState& state, WeightIntersectionCache& memo, const ds::Weight& domain, OnKept&& on_kept) {
  // A final weight that becomes empty is reset, so the state reads as not final and no empty
  // weight is stored.
  if (state.final_weight) {
    ds::Weight restricted = intersect_weights_cached(memo, *state.final_weight, domain);
    if (ds::weight_is_empty(restricted)) {
      state.final_weight.reset();
    } else {
      state.final_weight = std::move(restricted);
    }
  }
  for (auto it = state.transitions.begin(); it != state.transitions.end();) {
    ds::Weight restricted = intersect_weights_cached(memo, it->second.weight, domain);
    if (ds::weight_is_empty(restricted)) {
      // The erase returns the next move, so the iterator advances here or at the end of the loop,
      // not twice.
      it = state.transitions.erase(it);
      continue;
    }
    // The narrowed weight is stored before the callback runs, because normalize_acyclic passes on
    // the weight it finds in the move.
    it->second.weight = std::move(restricted);
    on_kept(it->second);
    ++it;
  }
}

// Needs an order that lists every state, with sources before their targets, and a start state in
// range. Each state then has its full domain when visited and is rewritten once.
void normalize_acyclic(Dwa& dwa, const std::vector<std::uint32_t>& order) {
  const std::size_t n = dwa.states.size();
  std::vector<std::vector<ds::Weight>> contributions(n);
  // Everything may arrive at the start, so its domain is full whatever moves lead into it.
  contributions[dwa.start_state].push_back(ds::full_weight());
  WeightIntersectionCache memo;
  for (std::uint32_t s : order) {
    const ds::Weight domain = union_of_contributions(contributions[s]);
    contributions[s].clear();
    DwaState& state = dwa.states[s];
    // Nothing arrives here, so the state loses its content but keeps its slot, and the indices
    // held by other moves stay valid.
    if (ds::weight_is_empty(domain)) {
      state.final_weight.reset();
      state.transitions.clear();
      continue;
    }
    // What travels on is the move weight cut to this domain: with domain {1, 2, 3} and move weight
    // {2, 3, 4}, the target receives {2, 3}. A move to a target out of range is still cut, but
    // feeds no state.
    restrict_state(state, memo, domain, [&](const automata::WeightedTarget& move) {
      if (move.target < n) contributions[move.target].push_back(move.weight);
    });
  }
}

// Works in two phases: domains grow while the weights stay as they were, then the weights are cut.
// Cutting earlier, against a domain still growing, would lose pairs that arrive over a later path.
void normalize_cyclic(Dwa& dwa) {
  const std::size_t n = dwa.states.size();
  std::vector<ds::Weight> domain(n, ds::empty_weight());
  domain[dwa.start_state] = ds::full_weight();
  std::deque<std::uint32_t> queue{dwa.start_state};
  {
    WeightIntersectionCache memo;
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      // A copy, because a move from the state to itself can replace this domain entry during the
      // loop.
      const ds::Weight d = domain[s];
      for (const auto& [label, move] : dwa.states[s].transitions) {
        if (move.target >= n) continue;
        const ds::Weight carried = intersect_weights_cached(memo, d, move.weight);
        if (ds::weight_is_empty(carried)) continue;
        ds::Weight grown = ds::union_two_weights(domain[move.target], carried);
        // Without this test a cycle would queue its states forever. A state may stand in the queue
        // twice; the later visit then finds nothing new to pass on.
        if (ds::weight_eq(grown, domain[move.target])) continue;
        domain[move.target] = std::move(grown);
        queue.push_back(move.target);
      }
    }
  }
  WeightIntersectionCache memo;
  // The domains are final by now, so the states can be cut in any order and the callback has
  // nothing to do. States that were not reached have an empty domain and lose all their content.
  for (std::uint32_t s = 0; s < n; ++s) restrict_state(dwa.states[s], memo, domain[s], [](const auto&) {});
}

// Class ids numbered in order of first appearance of a signature.
class SignatureClasses {
 public:
  // At most one class per state: sized once, never rehashed.
  explicit SignatureClasses(std::size_t states) { ids_.reserve(states); }
  // A new signature gets the number of signatures stored so far, so ids run from 0 without gaps:
  // A, B, A gives 0, 1, 0. The rebuild in premerge_expanded_dwa uses them as indices.
  std::uint32_t class_of(std::vector<std::uintptr_t>&& signature) {
    const auto [it, inserted] = ids_.try_emplace(std::move(signature), static_cast<std::uint32_t>(ids_.size()));
    return it->second;
  }
  std::uint64_t count() const { return ids_.size(); }

 private:
  platform::FlatHashMap<std::vector<std::uintptr_t>, std::uint32_t> ids_;
};

// The starting partition leaves the targets out, since no classes exist yet to name them by. It is
// therefore coarser than the final one, as the refinement, which can split but not join, requires.
std::vector<std::uint32_t> initial_premerge_classes(const Dwa& dwa, std::uint64_t& count) {
  SignatureClasses classes(dwa.states.size());
  std::vector<std::uint32_t> out(dwa.states.size());
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    const DwaState& state = dwa.states[s];
    std::vector<std::uintptr_t> signature;
    signature.reserve(1 + 2 * state.transitions.size());
    signature.push_back(state.final_weight ? state.final_weight->identity() : 0);
    for (const auto& [label, move] : state.transitions) {
      signature.push_back(label);
      signature.push_back(move.weight.identity());
    }
    out[s] = classes.class_of(std::move(signature));
  }
  count = classes.count();
  return out;
}

// Targets outside the DWA all read as one class beyond every real one.
std::uintptr_t target_class(const std::vector<std::uint32_t>& classes, std::uint32_t target) {
  return target < classes.size() ? classes[target] : UINTPTR_MAX;
}

}  // namespace

void retain_nonempty_weights(std::vector<ds::Weight>& weights) {
  std::erase_if(weights, [](const ds::Weight& w) { return ds::weight_is_empty(w); });
}

void normalize_forward_domain(Dwa& dwa) {
  if (dwa.states.empty() || dwa.start_state >= dwa.states.size()) return;
  const std::vector<std::uint32_t> order = dwa_topological_order(dwa);
  // A cycle anywhere makes the order shorter, even one the start cannot reach, and the slower path
  // then handles the whole automaton.
  if (order.size() == dwa.states.size()) {
    normalize_acyclic(dwa, order);
  } else {
    normalize_cyclic(dwa);
  }
}

std::uint64_t premerge_expanded_dwa(Dwa& dwa) {
  const std::size_t n = dwa.states.size();
  if (n < 2) return n;
  std::uint64_t count = 0;
  std::vector<std::uint32_t> classes = initial_premerge_classes(dwa, count);
  // Each round only splits (a signature starts with the current class), so
  // an unchanged count means a stable partition.
  while (true) {
    SignatureClasses next(n);
    std::vector<std::uint32_t> refined(n);
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<std::uintptr_t> signature;
      signature.reserve(1 + 3 * dwa.states[s].transitions.size());
      signature.push_back(classes[s]);
      for (const auto& [label, move] : dwa.states[s].transitions) {
        signature.push_back(label);
        signature.push_back(move.weight.identity());
        signature.push_back(target_class(classes, move.target));
      }
      refined[s] = next.class_of(std::move(signature));
    }
    // Suppose states 0 and 1 have equal moves to 2 and 3, and only 2 is final. The first partition
    // has three classes with 0 and 1 together; the next round sees different target classes and
    // finds four, and the round after that confirms four. The count rises in every round but the
    // last and cannot pass n, so the loop ends.
    const bool stable = next.count() == count;
    count = next.count();
    classes = std::move(refined);
    if (stable) break;
  }
  if (count == n) return count;
  constexpr std::uint32_t NONE = UINT32_MAX;
  std::vector<std::uint32_t> representative(count, NONE);
  for (std::uint32_t s = 0; s < n; ++s) {
    // The ascending scan makes the lowest state of a class its representative. Its moves can stand
    // for the whole class because the members agree on labels, weights and target classes.
    if (representative[classes[s]] == NONE) representative[classes[s]] = s;
  }
  Dwa merged;
  merged.states.resize(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    if (representative[c] == NONE) internal_stop("every class has a representative");
    // Each state represents at most one class, and `dwa` is replaced below.
    DwaState state = std::move(dwa.states[representative[c]]);
    for (auto& [label, move] : state.transitions) {
      // Targets are still old state numbers here and become class ids. One outside the old range
      // is left alone and stays outside, as the merged automaton is smaller.
      if (move.target < n) move.target = classes[move.target];
    }
    merged.states[c] = std::move(state);
  }
  merged.start_state = dwa.start_state < n ? classes[dwa.start_state] : dwa.start_state;
  dwa = std::move(merged);
  return count;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
