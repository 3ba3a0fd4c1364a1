/*
 * Shrinks acyclic automata that may have several moves per label, in two ways that share the
 * height buckets and the numbering of output states. `token_deterministic_nwa_minimize` first cuts
 * each move to what its target can still accept, then merges states of one height that agree
 * wherever their domains overlap. `token_deterministic_nwa_source_quotient` compares no weights
 * and merges states of one height by the source numbers the caller supplies. Both go from height 0
 * upward and give all groups of a height their output ids before filling them, so moves can be
 * redirected through a finished table. Output weights are unions over the merged moves.
 */
#include "automata/weighted_u32/minimize_token_deterministic_nwa.hpp"

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <array>
#include <string>

#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "automata/weighted_u32/pairwise_small_merge.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::Clock;
using internal::ms_since;
using internal::Stopwatch;

// Marks a state that has no output state, either because its height has not been processed yet or
// because it was filtered out.
constexpr std::uint32_t NO_GROUP = 0xFFFFFFFFu;

using internal::count;
std::string ms(double v) { return platform::format_ms(v); }

// (label, class of target), labels in signed order, then classes.
struct MoveKey {
  Label label;
  std::uint32_t target_class;
};
// Signatures and output moves rely on this one order; `compatible` walks two signatures side by
// side and would miss equal keys if they were sorted differently.
struct MoveKeyLess {
  bool operator()(const MoveKey& a, const MoveKey& b) const {
    if (a.label != b.label) return LabelLess{}(a.label, b.label);
    return a.target_class < b.target_class;
  }
};
template <class Value>
using MoveMap = absl::btree_map<MoveKey, Value, MoveKeyLess>;

// Heights over the current moves and, per height, the states that `keep`
// admits in ascending id order.
template <class Keep>
std::vector<std::vector<StateId>> height_buckets(const Nwa& nwa, const std::vector<StateId>& order, Keep&& keep) {
  // Uses the moves as they are at the time of the call. After a push the dropped moves no longer
  // count, and the earlier topological order still holds because a push only removes moves.
  std::vector<std::uint64_t> heights = nwa_state_heights(nwa.states, order);
  std::uint64_t top = 0;
  for (std::uint64_t h : heights) top = std::max(top, h);
  // The top height covers all states, also those `keep` rejects, so a bucket can be empty. An
  // automaton without states gives one empty bucket.
  std::vector<std::vector<StateId>> buckets(nwa.states.empty() ? 1 : top + 1);
  for (StateId s = 0; s < nwa.states.size(); ++s) {
    if (keep(s)) buckets[heights[s]].push_back(s);
  }
  return buckets;
}

// Starts that got no group are left out. Two starts merged into one group put the same output id
// into the list twice, as duplicates are kept.
std::vector<StateId> output_starts(const std::vector<StateId>& starts, const std::vector<std::uint32_t>& group) {
  std::vector<StateId> out;
  for (StateId s : starts) {
    if (s < group.size() && group[s] != NO_GROUP) out.push_back(group[s]);
  }
  return out;
}

bool profile_enabled() { return compile_profile_enabled(); }

// ------------------------------------------------------------ minimization

bool has_nonempty_move(const NwaState& s) {
  for (const auto& [label, list] : s.transitions) {
    for (const WeightedTarget& m : list) {
      if (!ds::weight_is_empty(m.weight)) return true;
    }
  }
  return false;
}


// Works on the caller's automaton through a reference, so that automaton must outlive the object
// and `push` changes it in place. The calls have an order: `push` first, if at all, then `live` to
// select states, then `colour`. The `pushed` flag given to `live` and `colour` must tell whether
// `push` has run, since it decides where the domains come from.
class TokenNwaMinimizer {
 public:
  explicit TokenNwaMinimizer(Nwa& nwa) : nwa_(nwa), domain_(nwa.states.size()) {}

  // Goes from the last state in topological order to the first, so `future` of a target is
  // complete before a move into it is cut. The future of a state is the union of its final weight
  // and its cut moves. Seen as sets, a move {1,2,3} into a state with future {2,3,4} becomes
  // {2,3}, and only {2,3} passes on to the source.
  void push(const std::vector<StateId>& order) {
    std::vector<Weight> future(nwa_.states.size(), ds::empty_weight());
    ds::WeightPairMemo cache(true);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      NwaState& s = nwa_.states[*it];
      std::vector<Weight> parts;
      if (s.final_weight && !ds::weight_is_empty(*s.final_weight)) parts.push_back(*s.final_weight);
      for (auto label = s.transitions.begin(); label != s.transitions.end();) {
        std::vector<WeightedTarget>& list = label->second;
        for (WeightedTarget& move : list) {
          move.weight = pushed(move.weight, future[move.target], cache);
          if (!ds::weight_is_empty(move.weight)) parts.push_back(move.weight);
        }
        // Drops moves that can no longer accept anything; a label whose list runs empty goes as
        // well, so later walks do not meet empty lists.
        std::erase_if(list, [](const WeightedTarget& m) { return ds::weight_is_empty(m.weight); });
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        label = list.empty() ? s.transitions.erase(label) : std::next(label);
      }
      future[*it] = union_distinct_nonempty_weights(std::move(parts), stats_);
    }
    // From here on each state has a domain, which `live` and `colour` read when told that the push
    // has run.
    for (std::size_t i = 0; i < future.size(); ++i) domain_[i] = std::move(future[i]);
  }

  // Buckets must come in ascending height. A signature names targets by class, and those classes
  // exist only if all lower heights are done. With a first class of 3 and two groups, the groups
  // become output states 3 and 4.
  Nwa colour(const std::vector<std::vector<StateId>>& buckets, bool pushed) {
    Nwa out;
    class_.assign(nwa_.states.size(), NO_GROUP);
    for (const std::vector<StateId>& bucket : buckets) {
      if (bucket.empty()) continue;
      std::vector<std::vector<StateId>> groups;
      // A lone state has nothing to be compared with, so neither its domain nor its signature is
      // computed.
      if (bucket.size() == 1) {
        groups.push_back(bucket);
      } else {
        if (!pushed) {
          // Without a push the domain is simply the union of the state's own final and move
          // weights, taken as they stand and not cut by what the targets accept.
          for (StateId s : bucket) domain_[s] = union_distinct_nonempty_weights(own_weights(s), stats_);
        }
        Stopwatch clock(true);
        std::vector<Signature> signatures;
        signatures.reserve(bucket.size());
        for (StateId s : bucket) signatures.push_back(signature(s));
        groups = first_fit(bucket, signatures);
        colour_ms_ += clock.ms();
      }
      std::size_t first_class = out.states.size();
      for (const std::vector<StateId>& g : groups) {
        // The current size is the id of the state appended just after this loop, so all members of
        // a group get the same number.
        for (StateId s : g) class_[s] = static_cast<std::uint32_t>(out.states.size());
        out.states.emplace_back();
      }
      for (std::size_t k = 0; k < groups.size(); ++k) fill(out, static_cast<StateId>(first_class + k), groups[k]);
    }
    out.starts = output_starts(nwa_.starts, class_);
    return out;
  }

  // With the push: a non-empty domain; without: a non-empty final weight
  // or a move with a non-empty weight.
  bool live(StateId s, bool pushed) const {
    // Dereferences the optional, so `push` must have run before this is called with true.
    if (pushed) return !ds::weight_is_empty(*domain_[s]);
    const NwaState& state = nwa_.states[s];
    return (state.final_weight && !ds::weight_is_empty(*state.final_weight)) || has_nonempty_move(state);
  }

  const PushStats& stats() const { return stats_; }
  double colour_ms() const { return colour_ms_; }

 private:
  using Signature = MoveMap<Weight>;

  // Intersects a move weight with the future of its target, trying the cheap answers first: empty
  // or full operands, equality, a subset test, then the memo. Only a pair that passes all of these
  // is intersected and stored. For w = {1,2} and future = {1,2,3} the subset test already answers
  // with w.
  Weight pushed(const Weight& w, const Weight& future, ds::WeightPairMemo& cache) {
    ++stats_.branch_intersections;
    if (ds::weight_is_empty(w) || ds::weight_is_empty(future)) return ds::empty_weight();
    if (ds::weight_is_full(w)) return future;
    if (ds::weight_is_full(future) || w == future) {
      ++stats_.noop_hits;
      return w;
    }
    ++stats_.subset_checks;
    Clock::time_point t0 = Clock::now();
    bool inside = ds::weight_is_subset(w, future);
    stats_.subset_ms += ms_since(t0);
    if (inside) {
      ++stats_.subset_hits;
      return w;
    }
    // A weight that converts to false stands for a miss.
    if (Weight hit = cache.find(w, future)) {
      ++stats_.intersection_cache_hits;
      return hit;
    }
    ++stats_.intersection_cache_misses;
    Weight p = ds::intersect_weights(w, future);
    cache.insert(w, future, p);
    return p;
  }

  // May return EMPTY weights too; the caller's union filters them out.
  std::vector<Weight> own_weights(StateId s) const {
    const NwaState& state = nwa_.states[s];
    std::vector<Weight> parts;
    if (state.final_weight) parts.push_back(*state.final_weight);
    for (const auto& [label, list] : state.transitions) {
      for (const WeightedTarget& m : list) parts.push_back(m.weight);
    }
    return parts;
  }

  // Describes a state by the united weight per label and target class, so that moves into
  // different but already merged targets compare as one. Moves on label 7 with weights {1} and {2}
  // into two members of class 2 give the single entry (7, 2) with {1,2}. Moves without weight or
  // without a target class are ignored.
  Signature signature(StateId s) const {
    Signature sig;
    for (const auto& [label, list] : nwa_.states[s].transitions) {
      for (const WeightedTarget& m : list) {
        std::uint32_t c = m.target < class_.size() ? class_[m.target] : NO_GROUP;
        if (c == NO_GROUP || ds::weight_is_empty(m.weight)) continue;
        auto [it, inserted] = sig.try_emplace(MoveKey{label, c}, m.weight);
        if (!inserted) it->second = ds::union_two_weights(it->second, m.weight);
      }
    }
    return sig;
  }

  const Weight& domain(StateId s, const char* missing) const {
    if (!domain_[s]) internal_stop(missing);
    return *domain_[s];
  }

  // Two states may merge if they act alike on the part of the weights both can accept; what only
  // one of them accepts does not matter. With domains {1,2} and {2,3} the common part is {2}: a
  // move that only the first state has is fine with weight {1}, but blocks the merge with weight
  // {1,2}, because 2 would gain a path in the second state.
  bool compatible(StateId c, const Signature& sc, StateId m, const Signature& sm) const {
    Weight common = ds::intersect_weights(domain(c, "candidate domain must exist"), domain(m, "member domain must exist"));
    // Disjoint domains fit together whatever the moves and final weights are.
    if (ds::weight_is_empty(common)) return true;
    auto cut_final = [&](StateId s) {
      const auto& f = nwa_.states[s].final_weight;
      return f ? ds::intersect_weights(*f, common) : ds::empty_weight();
    };
    if (!ds::weight_eq(cut_final(c), cut_final(m))) return false;
    auto i = sc.begin(), j = sm.begin();
    MoveKeyLess less;
    while (i != sc.end() || j != sm.end()) {
      // The key exists only in the first signature, so its weight has to vanish on the common
      // part; the next branch is the mirror case.
      if (j == sm.end() || (i != sc.end() && less(i->first, j->first))) {
        if (!ds::weights_disjoint(i++->second, common)) return false;
      } else if (i == sc.end() || less(j->first, i->first)) {
        if (!ds::weights_disjoint(j++->second, common)) return false;
      } else {
        if (!ds::weight_eq(ds::intersect_weights(i->second, common), ds::intersect_weights(j->second, common))) {
          return false;
        }
        ++i;
        ++j;
      }
    }
    return true;
  }

  std::vector<std::vector<StateId>> first_fit(const std::vector<StateId>& bucket,
                                              const std::vector<Signature>& signatures) const {
    // Each state joins the first group that accepts it, so the result depends on bucket order and
    // need not have the fewest groups. Positions are stored because they index both `bucket` and
    // `signatures`.
    std::vector<std::vector<std::size_t>> groups;  // positions in the bucket
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      std::size_t chosen = groups.size();
      for (std::size_t g = 0; g < groups.size() && chosen == groups.size(); ++g) {
        // All members must be checked, as compatibility is not transitive: a state with domain {2}
        // fits two states with domain {1} that contradict each other.
        bool all = std::all_of(groups[g].begin(), groups[g].end(), [&](std::size_t k) {
          return compatible(bucket[i], signatures[i], bucket[k], signatures[k]);
        });
        if (all) chosen = g;
      }
      if (chosen == groups.size()) groups.emplace_back();
      groups[chosen].push_back(i);
    }
    std::vector<std::vector<StateId>> states(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t k : groups[g]) states[g].push_back(bucket[k]);
    }
    return states;
  }

  // Members in bucket order. A move into a state without class (possible
  // only when the trimmed promise is broken) leads nowhere that accepts, so
  // it is left out instead of pointing past the output.
  void fill(Nwa& out, StateId into, const std::vector<StateId>& members) const {
    // Weights are gathered per key first and united once, rather than growing a union move by
    // move.
    std::vector<Weight> finals;
    MoveMap<std::vector<Weight>> moves;
    for (StateId s : members) {
      const NwaState& state = nwa_.states[s];
      if (state.final_weight) finals.push_back(*state.final_weight);
      for (const auto& [label, list] : state.transitions) {
        for (const WeightedTarget& m : list) {
          std::uint32_t c = m.target < class_.size() ? class_[m.target] : NO_GROUP;
          if (c == NO_GROUP) continue;
          moves[MoveKey{label, c}].push_back(m.weight);
        }
      }
    }
    Weight final_weight = ds::union_weights(std::span<const Weight>(finals));
    if (!ds::weight_is_empty(final_weight)) out.states[into].final_weight = std::move(final_weight);
    for (auto& [key, weights] : moves) {
      Weight united = ds::union_weights(std::span<const Weight>(weights));
      if (!ds::weight_is_empty(united)) nwa_add_transition(out, into, key.label, key.target_class, std::move(united));
    }
  }

  Nwa& nwa_;
  // Unset until `push` or `colour` computes it; without a push, states alone in their bucket stay
  // unset.
  std::vector<std::optional<Weight>> domain_;
  // Output state per input state, filled height by height in `colour`.
  std::vector<std::uint32_t> class_;
  // The part counts and union time also grow in `colour` when the push was skipped.
  PushStats stats_;
  double colour_ms_ = 0;
};

// ------------------------------------------------------------ quotient

struct SourceGroup {
  // No two members share a source. A group marked `sourceless` holds one state and takes in no
  // other.
  std::vector<StateId> members;
  platform::FlatHashSet<std::uint64_t> sources;
  bool sourceless = false;
};

class PartsHistogram {
 public:
  explicit PartsHistogram(bool on) : on_(on) {}
  void add(std::size_t parts) {
    // Slot is the count minus one, with 8 and more sharing the last: 3 parts go to "three", 12 to
    // "overflow". `parts` must be at least 1, because 0 would wrap around to an index far outside
    // the array; both callers pass the size of a non-empty list.
    if (on_) ++counts_[std::min<std::size_t>(parts, 8) - 1];
  }
  void write() const {
    if (!on_) return;
    static constexpr const char* KEYS[] = {"one", "two", "three", "four", "five", "six", "seven", "overflow"};
    std::string fields;
    for (std::size_t i = 0; i < 8; ++i) fields += std::string(i ? " " : "") + KEYS[i] + "=" + count(counts_[i]);
    platform::profile_line("token_nwa_source_quotient_parts", fields);
  }

 private:
  bool on_;
  std::array<std::uint64_t, 8> counts_{};
};

// A single part is returned as it is, even if EMPTY, so callers still test the result before
// adding a move.
Weight union_of_parts(std::span<const Weight> parts) {
  if (parts.size() == 1) return parts[0];
  return parts.size() == 2 ? ds::union_weights(parts) : ds::union_weights_nary(parts);
}

// Puts each state into the first group that lacks its source, so the k-th state of a source lands
// in the k-th group that has sources. Sources 4, 4, 9 and none give three groups: the first and
// third state together, the second alone, and the last alone. No weight is looked at, so the
// caller's numbers alone decide what is merged.
std::vector<SourceGroup> group_by_source(const std::vector<StateId>& bucket,
                                         const std::vector<std::optional<std::uint64_t>>& sources) {
  std::vector<SourceGroup> groups;
  for (StateId s : bucket) {
    if (!sources[s]) {
      groups.push_back(SourceGroup{{s}, {}, true});
      continue;
    }
    std::uint64_t source = *sources[s];
    auto fits = [&](const SourceGroup& g) { return !g.sourceless && !g.sources.contains(source); };
    auto it = std::find_if(groups.begin(), groups.end(), fits);
    if (it == groups.end()) {
      groups.push_back(SourceGroup{{}, {}, false});
      it = std::prev(groups.end());
    }
    it->members.push_back(s);
    it->sources.insert(source);
  }
  return groups;
}

struct QuotientCounters {
  // Counts every grouped state, including those alone in their group.
  std::uint64_t merged_states = 0;
  std::uint64_t branch_parts = 0;
  double grouping_ms = 0;
  double reconstruction_ms = 0;
};

// Stops on a target without a group, where the minimizer's `fill` skips the move. Buckets of the
// quotient are not filtered by weight, so reachable targets at lower heights have their group
// already.
std::uint32_t group_of(const std::vector<std::uint32_t>& group, StateId target) {
  if (target >= group.size() || group[target] == NO_GROUP) {
    internal_stop("source-domain quotient: move into a state without a group");
  }
  return group[target];
}

// Handles a group of one without the ordered map. The moves still need merging, because several
// targets of a label may have fallen into one group: targets in groups 5, 2, 5 sort to 2, 5, 5 and
// yield two moves, the second with the union of two weights.
void copy_member(const NwaState& state, NwaState& into, const std::vector<std::uint32_t>& group, PartsHistogram& parts,
                 QuotientCounters& n) {
  if (state.final_weight && !ds::weight_is_empty(*state.final_weight)) into.final_weight = state.final_weight;
  absl::InlinedVector<std::pair<std::uint32_t, Weight>, 8> pairs;
  for (const auto& [label, list] : state.transitions) {
    n.branch_parts += list.size();
    pairs.clear();
    for (const WeightedTarget& m : list) pairs.emplace_back(group_of(group, m.target), m.weight);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Weight> run;
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i;
      run.clear();
      for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) run.push_back(pairs[j].second);
      parts.add(run.size());
      Weight w = union_of_parts(run);
      // The label is looked up only for a non-empty weight, so no empty list is created in the
      // output.
      if (!ds::weight_is_empty(w)) into.transitions[label].push_back(WeightedTarget{pairs[i].first, std::move(w)});
      i = j;
    }
  }
}

// Counterpart of `copy_member` for several members: moves of all of them are collected under label
// and target group, then each key becomes at most one output move.
void sum_members(const Nwa& nwa, const SourceGroup& g, Nwa& out, StateId into, const std::vector<std::uint32_t>& group,
                 PartsHistogram& parts, QuotientCounters& n) {
  std::vector<Weight> finals;
  MoveMap<absl::InlinedVector<Weight, 4>> moves;
  for (StateId s : g.members) {
    const NwaState& state = nwa.states[s];
    if (state.final_weight) finals.push_back(*state.final_weight);
    for (const auto& [label, list] : state.transitions) {
      for (const WeightedTarget& m : list) {
        ++n.branch_parts;
        moves[MoveKey{label, group_of(group, m.target)}].push_back(m.weight);
      }
    }
  }
  Weight final_weight = ds::union_weights(std::span<const Weight>(finals));
  if (!ds::weight_is_empty(final_weight)) out.states[into].final_weight = std::move(final_weight);
  for (const auto& [key, weights] : moves) {
    parts.add(weights.size());
    Weight w = union_of_parts(std::span<const Weight>(weights.data(), weights.size()));
    if (!ds::weight_is_empty(w)) nwa_add_transition(out, into, key.label, key.target_class, std::move(w));
  }
}

}  // namespace

// Removes repeated handles by identity before the union, which saves work but does not change the
// result. Equal weights with different identities both stay. The parts A, EMPTY, A, B raise
// `reachable_parts` by 3 and `unique_reachable_parts` by 2.
Weight union_distinct_nonempty_weights(std::vector<Weight>&& parts, PushStats& stats) {
  std::vector<Weight> kept;
  kept.reserve(parts.size());
  platform::FlatHashSet<std::uintptr_t> seen;
  for (Weight& w : parts) {
    if (ds::weight_is_empty(w)) continue;
    ++stats.reachable_parts;
    if (!seen.insert(w.identity()).second) continue;
    ++stats.unique_reachable_parts;
    kept.push_back(std::move(w));
  }
  Clock::time_point t0 = Clock::now();
  Weight united = ds::union_weights(std::span<const Weight>(kept));
  stats.union_ms += ms_since(t0);
  return united;
}

Nwa token_deterministic_nwa_minimize(Nwa nwa) {
  // Taken before the push, which removes moves from `nwa`.
  std::uint64_t input_states = nwa.states.size(), input_transitions = nwa_transition_count(nwa);
  Clock::time_point start = Clock::now();
  std::optional<std::vector<StateId>> order = nwa_topological_order(nwa.states);
  // A cycle is an error here, whereas `weighted_dwa_minimize` hands a cyclic input back.
  if (!order) {
    throw ConstraintError::compilation(
        "token-deterministic NWA minimization requires an acyclic epsilon-free automaton");
  }
  std::vector<bool> reachable = nwa_reachable_states(nwa);
  bool trimmed = platform::setting_present_fresh("QUARVEL_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED");
  Clock::time_point push_start = Clock::now();
  TokenNwaMinimizer run(nwa);
  // The setting's presence skips the push; liveness and domains then come from the weights as
  // given, which is why `!trimmed` is passed on below.
  if (!trimmed) run.push(*order);
  double push_ms = ms_since(push_start);
  // Has to follow the push, since `live` reads its domains and the heights should reflect only the
  // moves that are left.
  std::vector<std::vector<StateId>> buckets =
      height_buckets(nwa, *order, [&](StateId s) { return reachable[s] && run.live(s, !trimmed); });
  Nwa out = run.colour(buckets, !trimmed);
  if (profile_enabled()) {
    const PushStats& p = run.stats();
    platform::profile_line(
        "token_deterministic_nwa_minimize",
        "input_states=" + count(input_states) + " input_transitions=" + count(input_transitions) +
            " push_skipped=" + platform::format_bool(trimmed) + " push_ms=" + ms(push_ms) +
            " push_branch_intersections=" + count(p.branch_intersections) + " push_noop_hits=" + count(p.noop_hits) +
            " push_subset_checks=" + count(p.subset_checks) + " push_subset_hits=" + count(p.subset_hits) +
            " push_subset_ms=" + ms(p.subset_ms) + " push_intersection_cache_hits=" + count(p.intersection_cache_hits) +
            " push_intersection_cache_misses=" + count(p.intersection_cache_misses) +
            " push_reachable_parts=" + count(p.reachable_parts) +
            " push_unique_reachable_parts=" + count(p.unique_reachable_parts) + " push_union_ms=" + ms(p.union_ms) +
            " color_ms=" + ms(run.colour_ms()) + " output_states=" + count(out.states.size()) +
            " output_transitions=" + count(nwa_transition_count(out)) + " total_ms=" + ms(ms_since(start)));
  }
  return out;
}

Nwa token_deterministic_nwa_source_quotient(Nwa nwa, const std::vector<std::optional<std::uint64_t>>& sources) {
  // `group_by_source` indexes `sources` by state id without a check, so the lengths must match.
  if (sources.size() != nwa.states.size()) {
    throw ConstraintError::compilation("token-deterministic NWA source metadata length mismatch");
  }
  std::uint64_t input_transitions = nwa_transition_count(nwa);
  Clock::time_point start = Clock::now();
  PartsHistogram parts(platform::setting_present_fresh("QUARVEL_PROFILE_TOKEN_NWA_QUOTIENT_PARTS"));
  std::optional<std::vector<StateId>> order = nwa_topological_order(nwa.states);
  if (!order) {
    throw ConstraintError::compilation("source-domain token NWA quotient requires an acyclic epsilon-free automaton");
  }
  std::vector<bool> reachable = nwa_reachable_states(nwa);
  // Keeps every reachable state, also one that accepts nothing, as no push or liveness test is
  // done here.
  std::vector<std::vector<StateId>> buckets = height_buckets(nwa, *order, [&](StateId s) { return reachable[s]; });
  std::vector<std::uint32_t> group(nwa.states.size(), NO_GROUP);
  Nwa out;
  QuotientCounters n;
  std::uint64_t groups = 0;
  for (const std::vector<StateId>& bucket : buckets) {
    Clock::time_point t0 = Clock::now();
    std::vector<SourceGroup> bucket_groups = group_by_source(bucket, sources);
    Clock::time_point t1 = Clock::now();
    n.grouping_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::size_t first = out.states.size();
    for (const SourceGroup& g : bucket_groups) {
      // All groups of the height get their ids before any is filled, which also means `out.states`
      // does not grow while `copy_member` holds a reference into it.
      for (StateId s : g.members) group[s] = static_cast<std::uint32_t>(out.states.size());
      n.merged_states += g.members.size();
      out.states.emplace_back();
    }
    for (std::size_t k = 0; k < bucket_groups.size(); ++k) {
      const SourceGroup& g = bucket_groups[k];
      auto into = static_cast<StateId>(first + k);
      if (g.members.size() == 1) {
        copy_member(nwa.states[g.members[0]], out.states[into], group, parts, n);
      } else {
        sum_members(nwa, g, out, into, group, parts, n);
      }
    }
    groups += bucket_groups.size();
    n.reconstruction_ms += ms_since(t1);
  }
  out.starts = output_starts(nwa.starts, group);
  // Depends on its own setting and not on the compile profile switch below.
  parts.write();
  if (profile_enabled()) {
    platform::profile_line(
        "token_deterministic_nwa_source_quotient",
        "input_states=" + count(nwa.states.size()) + " input_transitions=" + count(input_transitions) +
            " groups=" + count(groups) + " merged_states=" + count(n.merged_states) +
            " branch_parts=" + count(n.branch_parts) + " grouping_ms=" + ms(n.grouping_ms) +
            " reconstruction_ms=" + ms(n.reconstruction_ms) + " output_states=" + count(out.states.size()) +
            " output_transitions=" + count(nwa_transition_count(out)) + " total_ms=" + ms(ms_since(start)));
  }
  return out;
}

}  // namespace quarvel::automata::weighted_u32
