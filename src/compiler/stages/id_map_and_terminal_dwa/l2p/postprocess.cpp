/*
 * Rewrites a weighted automaton whose states are addressed by their position in a vector, so
 * dropping, splitting or merging states means renumbering edge targets and starts together. Two
 * prunes mark states by walking forward from the starts or backward from accepting states, then
 * share one routine that compacts the vector. The passes that need a target's result before its
 * source's walk a topological order backwards; on a cyclic automaton the depth query gives no
 * answer, merging is skipped, and collapsing touches only states in the partial order. State ids
 * held from before a pass must not be used after it.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"

#include <deque>
#include <tuple>

#include "platform/flat_hash.hpp"

#include "ds/weight.hpp"
#include "ds/weight_caches.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Label;
using automata::WeightedTarget;
using ds::Weight;

// Marks a state without a new number in the remap tables, and "no terminal completed yet" as a
// context in the split. Real ids and terminals must stay below it.
constexpr std::uint32_t NONE = 0xFFFFFFFFu;

bool non_empty(const Weight& w) { return !ds::weight_has_no_entries(w); }
// A final weight that is present but empty does not count as acceptance, so both the dead-state
// prune and the depth treat such a state as non-final.
bool final_non_empty(const NwaState& s) { return s.final_weight && non_empty(*s.final_weight); }

// Every target of a state: epsilon moves, then labels ascending.
template <typename F>
void for_each_edge(const NwaState& s, F&& f) {
  // Epsilon moves are passed with label 0 as a filler, so a callback must test the flag and not
  // the label to tell them from a move labelled 0.
  for (const WeightedTarget& e : s.epsilon) f(e, false, Label{0});
  for (const auto& [label, targets] : s.transitions) {
    for (const WeightedTarget& e : targets) f(e, true, label);
  }
}

std::uint32_t checked(std::uint32_t target, std::size_t n) {
  if (target >= n) internal_stop("index out of bounds: NWA edge target beyond the states");
  return target;
}

}  // namespace

bool retain_nwa_states(Nwa& nwa, const std::vector<std::uint8_t>& keep, bool drop_empty_edges) {
  if (keep.size() != nwa.states.size()) internal_stop("index out of bounds: keep mask differs from the NWA states");
  // Returning here leaves empty-weight edges in place even when `drop_empty_edges` is set; they
  // are filtered only when at least one state goes.
  if (std::all_of(keep.begin(), keep.end(), [](std::uint8_t k) { return k != 0; })) return false;
  std::vector<std::uint32_t> remap(keep.size(), NONE);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < keep.size(); ++s) {
    // Survivors are numbered densely: keep bytes 1,0,1,1 give remap 0,NONE,1,2, which matches the
    // order in which the states are pushed below.
    if (keep[s]) remap[s] = next++;
  }
  // Rebuilds one edge list in its old order with renumbered targets. Parallel edges to the same
  // target stay separate; merging them is left to canonicalization.
  auto filter = [&](std::vector<WeightedTarget>& list) {
    std::vector<WeightedTarget> out;
    for (WeightedTarget& e : list) {
      if (remap[checked(e.target, remap.size())] == NONE || (drop_empty_edges && !non_empty(e.weight))) continue;
      out.push_back({remap[e.target], std::move(e.weight)});
    }
    list = std::move(out);
  };
  std::vector<NwaState> states;
  states.reserve(next);
  for (std::size_t s = 0; s < keep.size(); ++s) {
    if (!keep[s]) continue;
    NwaState state = std::move(nwa.states[s]);
    filter(state.epsilon);
    // A label whose list has become empty is erased, so a label left in the map still has at least
    // one move. The iterator comes from `erase` because the old one is no longer valid.
    for (auto it = state.transitions.begin(); it != state.transitions.end();) {
      filter(it->second);
      it = it->second.empty() ? state.transitions.erase(it) : std::next(it);
    }
    states.push_back(std::move(state));
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.starts) {
    // Starts that were dropped vanish without an error, so the automaton can end up with no start
    // at all.
    if (keep[checked(s, keep.size())]) starts.push_back(remap[s]);
  }
  nwa.states = std::move(states);
  nwa.starts = std::move(starts);
  return true;
}

std::vector<std::uint32_t> nwa_topological_order(const std::vector<NwaState>& states) {
  const std::size_t n = states.size();
  std::vector<std::uint32_t> in_degree(n, 0);
  for (const NwaState& s : states) {
    // Parallel edges are counted one by one, and the walk below subtracts them one by one; both
    // must treat duplicates alike or a state would be released too early or never. This pass also
    // checks the range of each target, so the second can index directly.
    for_each_edge(s, [&](const WeightedTarget& e, bool, Label) { ++in_degree[checked(e.target, n)]; });
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  std::vector<std::uint32_t> order;
  // States on a cycle never fall to zero and neither do the states behind them, so callers compare
  // the length of the result with the state count to detect a cycle.
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for_each_edge(states[s], [&](const WeightedTarget& e, bool, Label) {
      if (--in_degree[e.target] == 0) queue.push_back(e.target);
    });
  }
  return order;
}

bool prune_unreachable_nwa_states(Nwa& nwa) {
  const std::size_t n = nwa.states.size();
  if (n == 0) return false;
  std::vector<std::uint8_t> seen(n, 0);
  std::deque<std::uint32_t> queue;
  auto visit = [&](std::uint32_t s) {
    // An id out of range is ignored here rather than stopping, so the flag array is never indexed
    // past its end.
    if (s < n && !seen[s]) {
      seen[s] = 1;
      queue.push_back(s);
    }
  };
  for (std::uint32_t s : nwa.starts) visit(s);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // Weights are not looked at: a state entered only through an empty-weight edge still counts as
    // reachable.
    for_each_edge(nwa.states[s], [&](const WeightedTarget& e, bool, Label) { visit(e.target); });
  }
  return retain_nwa_states(nwa, seen, false);
}

bool prune_dead_nwa_states(Nwa& nwa) {
  const std::size_t n = nwa.states.size();
  if (n == 0) return false;
  std::vector<std::vector<std::uint32_t>> predecessors(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for_each_edge(nwa.states[s], [&](const WeightedTarget& e, bool, Label) {
      // Edges are recorded reversed and only when their weight is non-empty, so a state whose only
      // way to acceptance crosses an empty-weight edge is not marked alive.
      if (non_empty(e.weight)) predecessors[checked(e.target, n)].push_back(s);
    });
  }
  std::vector<std::uint8_t> alive(n, 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (final_non_empty(nwa.states[s])) {
      alive[s] = 1;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // The flag is set on first sight, so each state enters the queue once and the walk ends even
    // on cycles.
    for (std::uint32_t p : predecessors[s]) {
      if (!alive[p]) {
        alive[p] = 1;
        queue.push_back(p);
      }
    }
  }
  return retain_nwa_states(nwa, alive, true);
}

// Longest path by dynamic programming from the ends back to the starts. No value means either that
// the automaton is cyclic or that no start reaches acceptance, and the caller cannot tell the two
// apart.
std::optional<std::uint64_t> max_labelled_depth(const Nwa& nwa) {
  const std::vector<std::uint32_t> order = l2p::nwa_topological_order(nwa.states);
  if (order.size() != nwa.states.size()) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> depth(nwa.states.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NwaState& s = nwa.states[*it];
    std::optional<std::uint64_t> d;
    if (final_non_empty(s)) d = 0;
    for_each_edge(s, [&](const WeightedTarget& e, bool labelled, Label) {
      if (!non_empty(e.weight) || !depth[e.target]) return;
      // An epsilon move adds nothing. For start -a-> p -epsilon-> q with q final, q has depth 0, p
      // has 0 and the start has 1.
      const std::uint64_t via = *depth[e.target] + (labelled ? 1 : 0);
      if (!d || *d < via) d = via;
    });
    depth[*it] = d;
  }
  std::optional<std::uint64_t> out;
  for (std::uint32_t s : nwa.starts) {
    if (s < depth.size() && depth[s] && (!out || *out < *depth[s])) out = depth[s];
  }
  return out;
}

// ---------------------------------------------------------------- collapse

namespace {

// Grows, per state, a set of terminals below `t_count` that lead into it, passing sets on
// unchanged over epsilon moves. Sets only grow and are bounded by `t_count`, so the worklist
// empties even on cycles.
std::vector<absl::btree_set<std::uint32_t>> incoming_terminals(const Nwa& nwa, std::uint32_t t_count) {
  const std::size_t n = nwa.states.size();
  std::vector<absl::btree_set<std::uint32_t>> incoming(n);
  std::vector<std::uint8_t> queued(n, 0);
  std::deque<std::uint32_t> queue(nwa.starts.begin(), nwa.starts.end());
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // Cleared before the edges are walked, so a self-loop that enlarges this state's own set can
    // queue it again.
    queued[checked(s, n)] = 0;
    // A copy is needed because an epsilon self-loop would otherwise insert the set into itself
    // while iterating over it.
    const absl::btree_set<std::uint32_t> snapshot = incoming[s];
    for (const WeightedTarget& e : nwa.states[s].epsilon) {
      const std::size_t before = incoming[checked(e.target, n)].size();
      incoming[e.target].insert(snapshot.begin(), snapshot.end());
      if (incoming[e.target].size() > before && !queued[e.target]) {
        queued[e.target] = 1;
        queue.push_back(e.target);
      }
    }
    for (const auto& [label, targets] : nwa.states[s].transitions) {
      if (label >= t_count) continue;
      for (const WeightedTarget& e : targets) {
        if (incoming[checked(e.target, n)].insert(label).second && !queued[e.target]) {
          queued[e.target] = 1;
          queue.push_back(e.target);
        }
      }
    }
  }
  return incoming;
}

// The one follower allowed after every incoming terminal, when there is
// exactly one and every incoming terminal has a row.
std::optional<std::uint32_t> single_follower(const absl::btree_set<std::uint32_t>& incoming,
                                             const TerminalFollowSets& follows) {
  // With no incoming terminal there is nothing to intersect, so no follower can be deduced.
  if (incoming.empty()) return std::nullopt;
  std::optional<std::vector<std::uint32_t>> common;
  for (std::uint32_t label : incoming) {
    if (label >= follows.size()) return std::nullopt;
    const std::vector<std::uint32_t>& row = follows[label];
    if (!common) {
      // Sorting and removing duplicates makes the size test below count distinct terminals. Rows
      // [4,4,7] and [7] give [4,7], then [7], so the follower is 7.
      common = row;
      std::sort(common->begin(), common->end());
      common->erase(std::unique(common->begin(), common->end()), common->end());
    } else {
      std::erase_if(*common, [&](std::uint32_t x) { return std::find(row.begin(), row.end(), x) == row.end(); });
    }
    if (common->empty()) return std::nullopt;
  }
  if (common->size() != 1) return std::nullopt;
  return common->front();
}

// Computes by fixpoint the weight with which states are reached from the starts: the full weight
// at a start, intersected with the edge weight along labelled moves and united where paths meet.
// The collapse uses it to judge what can travel a move.
std::vector<Weight> reach_weights(const Nwa& nwa, std::uint32_t t_count) {
  const std::size_t n = nwa.states.size();
  std::vector<Weight> reach(n, ds::empty_weight());
  std::vector<std::uint8_t> queued(n, 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s : nwa.starts) {
    reach[checked(s, n)] = ds::full_weight();
    queued[s] = 1;
    queue.push_back(s);
  }
  // The candidate must already include `reach[t]`, since it replaces it. A candidate that adds
  // nothing is not queued, which is what lets the loop end.
  auto widen = [&](std::uint32_t t, const Weight& candidate) {
    if (ds::weight_is_subset(candidate, reach[t])) return;
    reach[t] = candidate;
    if (!queued[t]) {
      queued[t] = 1;
      queue.push_back(t);
    }
  };
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    queued[s] = 0;
    if (!non_empty(reach[s])) continue;
    for (const WeightedTarget& e : nwa.states[s].epsilon) {
      // The epsilon move's own weight is not applied, which can only make the reach larger and so
      // the cover test in the collapse harder to pass.
      widen(checked(e.target, n), ds::union_two_weights(reach[e.target], reach[s]));
    }
    for (const auto& [label, targets] : nwa.states[s].transitions) {
      if (label >= t_count) continue;
      for (const WeightedTarget& e : targets) {
        widen(checked(e.target, n),
              ds::union_two_weights(reach[e.target], ds::intersect_weights(reach[s], e.weight)));
      }
    }
  }
  return reach;
}

}  // namespace

bool collapse_single_follow_transitions(Nwa& nwa, const TerminalFollowSets& follows, std::uint32_t t_count) {
  if (follows.empty() || t_count == 0 || nwa.states.empty()) return false;
  if (std::all_of(follows.begin(), follows.end(), [](const auto& row) { return row.empty(); })) return false;
  const std::vector<std::uint32_t> order = l2p::nwa_topological_order(nwa.states);
  // An empty order means that no state is free of incoming edges, so there is nowhere to begin. A
  // partial order goes on, and states outside it keep their moves and final weights.
  if (order.empty()) return false;
  const std::vector<absl::btree_set<std::uint32_t>> incoming = incoming_terminals(nwa, t_count);
  std::vector<std::optional<std::uint32_t>> follower(nwa.states.size());
  bool any = false;
  for (std::size_t s = 0; s < nwa.states.size(); ++s) {
    follower[s] = single_follower(incoming[s], follows);
    any |= follower[s].has_value();
  }
  if (!any) return false;
  const std::vector<Weight> reach = reach_weights(nwa, t_count);
  std::vector<std::optional<Weight>> finals(nwa.states.size());
  // A working copy of the final weights, updated as states are finished, so that a state sees the
  // acceptance its targets have just gained.
  for (std::size_t s = 0; s < nwa.states.size(); ++s) finals[s] = nwa.states[s].final_weight;
  bool changed = false;
  // Targets come before their sources, which lets collapses chain: once q accepts in place of its
  // own single move, a move into q can be tested against that new acceptance.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t s = *it;
    if (!follower[s]) continue;
    const std::uint32_t x = *follower[s];
    std::optional<Weight> accumulated = finals[s];
    NwaState& state = nwa.states[s];
    if (x < t_count && x < 0x80000000u) {
      if (auto moves = state.transitions.find(x); moves != state.transitions.end()) {
        std::vector<WeightedTarget> kept;
        for (WeightedTarget& e : moves->second) {
          const std::optional<Weight>& target_final = finals[checked(e.target, finals.size())];
          // What can really travel the move is the reach of this state cut by the edge weight;
          // without acceptance at the target there is nothing to compare, and the move stays.
          const Weight travelling = target_final ? ds::intersect_weights(reach[s], e.weight) : ds::empty_weight();
          // The move goes only if the target accepts all that travels it. Taking weights as sets,
          // reach {1,2} and edge {1,2,3} give {1,2}: a target final of {1,2} absorbs the move,
          // while {2,3} keeps it because 1 would be lost.
          if (!target_final || !non_empty(travelling) || !ds::weight_is_subset(travelling, *target_final)) {
            kept.push_back(std::move(e));
            continue;
          }
          changed = true;
          // The gained acceptance is the target's final weight cut by the edge weight, not by the
          // reach, and it is united with what this state already accepted.
          const Weight added = ds::intersect_weights(*target_final, e.weight);
          if (non_empty(added)) accumulated = accumulated ? ds::union_two_weights(*accumulated, added) : added;
        }
        if (kept.empty()) {
          state.transitions.erase(moves);
        } else {
          moves->second = std::move(kept);
        }
      }
    }
    finals[s] = accumulated;
    state.final_weight = accumulated;
  }
  // Removing moves can cut targets off from the starts. This renumbers the states, so it has to
  // come after the loop, whose `order`, `reach` and `finals` use the old ids.
  const bool pruned = prune_unreachable_nwa_states(nwa);
  return changed || pruned;
}

// --------------------------------------------------------- disallowed split

void split_disallowed_follows(Nwa& nwa, const DisallowedFollows& disallowed, std::uint32_t t_count,
                              std::optional<std::uint32_t> pass_through) {
  // Direct lookup by terminal; the pointers refer into `disallowed`, which must stay alive and
  // unmodified during the walk. A null row forbids nothing.
  std::vector<const ds::BitSet*> rows(t_count, nullptr);
  bool any = false;
  for (const auto& [c, set] : disallowed) {
    if (c < t_count && !set.is_empty()) {
      rows[c] = &set;
      any = true;
    }
  }
  if (!any) return;
  using ProductKey = std::pair<std::uint32_t, std::uint32_t>;  // (old state, context or NONE)
  platform::FlatHashMap<ProductKey, std::uint32_t, platform::MultiplicativeHash> ids;
  std::vector<NwaState> states;
  std::deque<ProductKey> work;
  // Numbers a (state, context) pair on first sight and queues it, so only pairs reachable from the
  // starts are built. One old state can become up to `t_count` + 1 new ones.
  auto id_of = [&](std::uint32_t s, std::uint32_t ctx) {
    auto [it, fresh] = ids.try_emplace(ProductKey{s, ctx}, static_cast<std::uint32_t>(states.size()));
    if (fresh) {
      states.emplace_back();
      work.push_back({s, ctx});
    }
    return it->second;
  };
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.starts) starts.push_back(id_of(checked(s, nwa.states.size()), NONE));
  while (!work.empty()) {
    const auto [s, ctx] = work.front();
    work.pop_front();
    const std::uint32_t v = ids.at(ProductKey{s, ctx});
    const NwaState& old = nwa.states[s];
    states[v].final_weight = old.final_weight;
    for (const WeightedTarget& e : old.epsilon) {
      const std::uint32_t t = id_of(checked(e.target, nwa.states.size()), ctx);
      // `states[v]` is looked up again after `id_of`, because that call may grow the vector and a
      // reference held across it would dangle.
      states[v].epsilon.push_back({t, e.weight});
    }
    for (const auto& [label, targets] : old.transitions) {
      std::uint32_t next = ctx;
      // The pass-through terminal and labels with the top bit set are never filtered and leave the
      // context alone. If 3 forbids 5, then 3, pass-through, 5 is still cut at the 5.
      if (!((pass_through && label == *pass_through) || label >= 0x80000000u)) {
        if (ctx != NONE && label < t_count && ctx < t_count && rows[ctx] && label < rows[ctx]->len &&
            rows[ctx]->contains(label)) {
          continue;
        }
        // Only the latest terminal matters: if 3 forbids 5 but 4 does not, the path 3, 4, 5
        // survives. A label that is no terminal clears the context.
        next = label < t_count ? label : NONE;
      }
      for (const WeightedTarget& e : targets) {
        const std::uint32_t t = id_of(checked(e.target, nwa.states.size()), next);
        states[v].transitions[label].push_back({t, e.weight});
      }
    }
  }
  nwa.states = std::move(states);
  nwa.starts = std::move(starts);
}

// --------------------------------------------------------- canonicalization

namespace {

// The future of a state written in new ids. Two old states can be merged when their signatures are
// equal, which works because their targets have been merged already.
struct Signature {
  std::optional<Weight> final_weight;
  std::vector<WeightedTarget> epsilon;
  automata::LabelMap<std::vector<WeightedTarget>> transitions;
};

std::vector<WeightedTarget> merged_targets(const std::vector<WeightedTarget>& list,
                                           const std::vector<std::uint32_t>& remap) {
  // The ordered map yields one edge per target in ascending order, so lists can be compared
  // position by position. If old targets 4 and 7 both became 2, their edges become one edge to 2
  // with the united weight.
  absl::btree_map<std::uint32_t, Weight> by_target;
  for (const WeightedTarget& e : list) {
    const std::uint32_t t = remap[checked(e.target, remap.size())];
    if (t == NONE) internal_stop("index out of bounds: canonical target not yet numbered");
    auto [it, fresh] = by_target.try_emplace(t, e.weight);
    if (!fresh) it->second = ds::union_two_weights(it->second, e.weight);
  }
  std::vector<WeightedTarget> out;
  for (auto& [t, w] : by_target) out.push_back({t, std::move(w)});
  return out;
}

void hash_list(platform::MultiplicativeHasher& h, const std::vector<WeightedTarget>& list) {
  // The length goes in first so that the boundary between neighbouring lists is part of the hash.
  h.add_word(list.size());
  for (const WeightedTarget& e : list) {
    h.add_word(e.target);
    h.add_word(ds::cached_weight_hash(e.weight));
  }
}

// Only selects a bucket; `signature_equals` decides, so a collision costs time but cannot merge
// different states.
std::uint64_t signature_hash(const Signature& sig) {
  platform::MultiplicativeHasher h;
  h.add_word(sig.final_weight ? 1 + ds::cached_weight_hash(*sig.final_weight) : 0);
  h.add_word(sig.transitions.size());
  for (const auto& [label, list] : sig.transitions) {
    h.add_word(label);
    hash_list(h, list);
  }
  hash_list(h, sig.epsilon);
  return h.finish();
}

bool lists_equal(const std::vector<WeightedTarget>& a, const std::vector<WeightedTarget>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].target != b[i].target || !ds::weight_eq(a[i].weight, b[i].weight)) return false;
  }
  return true;
}

bool signature_equals(const Signature& sig, const NwaState& state) {
  if (sig.final_weight.has_value() != state.final_weight.has_value()) return false;
  if (sig.final_weight && !ds::weight_eq(*sig.final_weight, *state.final_weight)) return false;
  // Equal sizes are required before the two maps are walked in step, otherwise `it` could run past
  // the end.
  if (sig.transitions.size() != state.transitions.size()) return false;
  auto it = state.transitions.begin();
  for (const auto& [label, list] : sig.transitions) {
    if (it->first != label || !lists_equal(list, it->second)) return false;
    ++it;
  }
  return lists_equal(sig.epsilon, state.epsilon);
}

}  // namespace

void canonicalize_terminal_nwa(Nwa& nwa) {
  if (nwa.states.size() < 2) return;
  // Unreachable states would only cost work and could count as merges. This prune stays in effect
  // even when the function returns early below.
  prune_unreachable_nwa_states(nwa);
  const std::vector<std::uint32_t> order = l2p::nwa_topological_order(nwa.states);
  if (order.size() != nwa.states.size()) return;
  std::vector<std::uint32_t> remap(nwa.states.size(), NONE);
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> index;
  std::vector<NwaState> fresh;
  std::uint64_t merges = 0;
  // Going backwards numbers each target before the states that point to it; `merged_targets` stops
  // if this does not hold.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NwaState& old = nwa.states[*it];
    Signature sig;
    sig.final_weight = old.final_weight;
    sig.epsilon = merged_targets(old.epsilon, remap);
    for (const auto& [label, list] : old.transitions) {
      std::vector<WeightedTarget> merged = merged_targets(list, remap);
      if (!merged.empty()) sig.transitions.emplace(label, std::move(merged));
    }
    std::vector<std::uint32_t>& bucket = index[signature_hash(sig)];
    std::uint32_t id = NONE;
    for (std::uint32_t candidate : bucket) {
      if (signature_equals(sig, fresh[candidate])) {
        id = candidate;
        ++merges;
        break;
      }
    }
    if (id == NONE) {
      id = static_cast<std::uint32_t>(fresh.size());
      // The values are given by position in the order of `NwaState`, which is not the field order
      // of `Signature`. The hash must be taken before these moves empty the signature.
      fresh.push_back({std::move(sig.epsilon), std::move(sig.final_weight), std::move(sig.transitions)});
      bucket.push_back(id);
    }
    remap[*it] = id;
  }
  // Without a merge the rebuilt states are thrown away, so the old numbering and any parallel
  // edges remain as they were.
  if (merges == 0) return;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.starts) {
    const std::uint32_t id = remap[checked(s, remap.size())];
    // Different old starts may now share one id; each is kept once, in order of first appearance.
    if (std::find(starts.begin(), starts.end(), id) == starts.end()) starts.push_back(id);
  }
  nwa.states = std::move(fresh);
  nwa.starts = std::move(starts);
}

// ------------------------------------------------------ coalesced follows

absl::btree_map<std::uint32_t, ds::BitSet> coalesce_disallowed_follows(
    const absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>& classes,
    const DisallowedFollows& disallowed, std::uint32_t n) {
  absl::btree_map<std::uint32_t, ds::BitSet> out;
  for (const auto& [k, members] : classes) {
    if (members.empty()) continue;
    // Becomes the set of terminals forbidden after every member of class k. It starts from the
    // first member's set, taking over that set's length, and can only shrink from there.
    ds::BitSet common = ds::bitset_new_zeroed(n);
    auto first = disallowed.find(*members.begin());
    if (first != disallowed.end()) common = first->second;
    for (auto m = std::next(members.begin()); m != members.end() && !common.is_empty(); ++m) {
      const auto entry = disallowed.find(*m);
      if (entry == disallowed.end()) {
        // A member without an entry forbids nothing, so the intersection is empty whatever the
        // other members say.
        std::fill(common.words.begin(), common.words.end(), 0);
        break;
      }
      // Words beyond a shorter member set are cleared too: that member allows
      // every terminal past its length.
      for (std::size_t w = 0; w < common.words.size(); ++w) {
        common.words[w] &= w < entry->second.words.size() ? entry->second.words[w] : 0;
      }
    }
    ds::BitSet r = ds::bitset_new_zeroed(n);
    for (const auto& [k2, members2] : classes) {
      if (k2 >= n) continue;
      // With classes 2:{2,5} and 3:{3,4}, and 2 forbidding {3,4} but 5 only {3}, the common set is
      // {3}. Member 4 is not in it, so 2 does not forbid 3; were class 3 just {3}, it would.
      const bool all = std::all_of(members2.begin(), members2.end(),
                                   [&](std::uint32_t m) { return m < common.len && common.contains(m); });
      if (all) r.insert(k2);
    }
    out.emplace(k, std::move(r));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
