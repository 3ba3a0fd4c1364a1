/*
 * Turns an acyclic weighted NFA into a deterministic automaton by subset construction: a DWA state
 * stands for a list of NWA states, each with a residual weight that says for which TSIDs and
 * tokens it is reached. A work list starts with the epsilon closure of the start states; expanding
 * a subset yields contributions per label, and these become one move per label to an interned
 * subset. Final weights are computed afterwards, in parallel, from the recorded subsets.
 * Transitions are expanded one by one or grouped by shared weight, and the grouped entry point can
 * compare its result with the ordinary one on request.
 */
#include "automata/weighted_u32/determinize.hpp"

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>
#include <tbb/blocked_range.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "ds/weight_caches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/profile_fields.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using ds::Weight;
using internal::Clock;
using internal::ms_since;
using internal::ScopeTimer;

[[noreturn]] void state_out_of_range(StateId state, std::size_t count) {
  internal_stop("weighted determinization: index out of range: state " + std::to_string(state) + " of " +
                std::to_string(count) + " states");
}

struct FinalCounters {
  std::uint64_t subsets = 0;
  std::uint64_t subset_entries = 0;
  std::uint64_t entries = 0;
  std::uint64_t nonempty_contributions = 0;
  std::uint64_t max_entries = 0;
  double intersection_ms = 0;
  double union_ms = 0;

  // Sums the counters of two subsets but takes the larger max_entries: folding subsets with 3 and
  // 5 final entries gives entries 8 and max_entries 5.
  void fold(const FinalCounters& o) {
    subsets += o.subsets;
    subset_entries += o.subset_entries;
    entries += o.entries;
    nonempty_contributions += o.nonempty_contributions;
    max_entries = std::max(max_entries, o.max_entries);
    intersection_ms += o.intersection_ms;
    union_ms += o.union_ms;
  }
};

// The plain counters are advanced even when profiling is off; the flag governs the clock reads of
// the run and whether lines are written.
struct DeterminizeProfile {
  bool on = false;
  std::uint64_t subset_entries = 0;
  std::uint64_t max_subset_entries = 0;
  std::uint64_t raw_transition_visits = 0;
  std::uint64_t weight_group_visits = 0;
  std::uint64_t labels = 0;
  std::uint64_t target_contributions = 0;
  std::uint64_t single_contribution_labels = 0;
  std::uint64_t single_contribution_no_epsilon_labels = 0;
  std::uint64_t direct_single_target_labels = 0;
  std::uint64_t direct_singleton_cache_hits = 0;
  std::uint64_t direct_singleton_cache_misses = 0;
  std::uint64_t direct_singleton_fast_path_groups = 0;
  std::uint64_t direct_singleton_fast_path_labels = 0;
  std::uint64_t multi_single_target_labels = 0;
  std::uint64_t multi_single_target_contributions = 0;
  std::uint64_t direct_multi_target_labels = 0;
  std::uint64_t multi_all_no_epsilon_labels = 0;
  std::uint64_t multi_all_no_epsilon_contributions = 0;
  double weight_group_build_ms = 0;
  double expand_ms = 0;
  double combine_ms = 0;
  double edge_union_ms = 0;
  double closure_ms = 0;
  double normalize_ms = 0;
  double canonicalize_ms = 0;
  double subset_lookup_ms = 0;
  double final_weights_ms = 0;
  FinalCounters final;
};

// ------------------------------------------------------------------ subsets

struct SubsetHash {
  using is_transparent = void;
  // Hashing a plain span lets the map be searched with a candidate list before a shared record is
  // allocated for it. The hash depends on position, so entries must be sorted by state for equal
  // subsets to meet.
  std::size_t operator()(std::span<const SubsetEntry> entries) const {
    platform::MultiplicativeHasher h;
    h.add_word(entries.size());
    for (const SubsetEntry& e : entries) {
      h.add_word(e.state);
      h.add_word(ds::cached_weight_hash(e.residual));
    }
    return h.finish();
  }
  std::size_t operator()(const WeightedSubset& s) const { return (*this)(std::span<const SubsetEntry>(*s)); }
};

struct SubsetEq {
  using is_transparent = void;
  static std::span<const SubsetEntry> view(std::span<const SubsetEntry> s) { return s; }
  static std::span<const SubsetEntry> view(const WeightedSubset& s) { return *s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    auto x = view(a), y = view(b);
    // Two views of the same storage are equal without looking at a single weight.
    if (x.data() == y.data() && x.size() == y.size()) return true;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The cheap state comparison goes first, so weights are compared just where the states
      // already match.
      if (x[i].state != y[i].state || !ds::weight_eq(x[i].residual, y[i].residual)) return false;
    }
    return true;
  }
};

using SubsetMap = platform::FlatHashMap<WeightedSubset, StateId, SubsetHash, SubsetEq>;
using ResidualMap = platform::FlatHashMap<StateId, Weight>;

struct Contribution {
  StateId target;
  Weight weight;
};
using ContributionList = absl::InlinedVector<Contribution, 1>;

struct SingletonKeyHash {
  std::size_t operator()(const std::pair<StateId, std::uintptr_t>& k) const {
    platform::MultiplicativeHasher h;
    h.add_word(k.first);
    h.add_word(k.second);
    return h.finish();
  }
};

// A state outside the automaton yields false here, which sends its label down the general path
// instead of a shortcut.
bool is_state_without_epsilon(const Nwa& nwa, StateId s) {
  return s < nwa.states.size() && nwa.states[s].epsilon.empty();
}

// The least map containing `map` that is closed under the epsilon edges.
ResidualMap weighted_epsilon_closure(const std::vector<NwaState>& states, ResidualMap map) {
  // A lone state without epsilon edges is its own closure, so the queue is not set up at all.
  if (map.size() == 1) {
    StateId only = map.begin()->first;
    if (only < states.size() && states[only].epsilon.empty()) return map;
  }
  std::deque<StateId> queue;
  // The queue is loaded in state order so that the work done never depends on
  // the hash map's layout (the result is the same fixpoint in any order).
  for (const auto& [s, r] : map) queue.push_back(s);
  std::sort(queue.begin(), queue.end());
  while (!queue.empty()) {
    StateId q = queue.front();
    queue.pop_front();
    // A state outside the automaton stays in the map without being followed; expanding the subset
    // later stops with an index error.
    if (q >= states.size()) continue;
    for (const WeightedTarget& edge : states[q].epsilon) {
      // The residual is looked up again for each edge and copied, because inserting a target below
      // may rehash the map and would leave a kept reference dangling.
      Weight r = map.at(q);
      Weight d = ds::intersect_weights(r, edge.weight);
      if (ds::weight_is_empty(d)) continue;
      auto it = map.find(edge.target);
      if (it == map.end()) {
        map.emplace(edge.target, std::move(d));
      } else {
        // A weight that adds nothing ends the spread here. If the target holds A and receives B,
        // which A does not contain, it now holds A united with B and is queued again, so that its
        // own successors receive B too.
        if (ds::weight_is_subset(d, it->second)) continue;
        it->second = ds::union_two_weights(it->second, d);
      }
      queue.push_back(edge.target);
    }
  }
  return map;
}

// Dropping empty residuals keeps unreachable states from making two otherwise equal subsets
// differ. The entries come out in hash order, so callers sort them before interning.
std::vector<SubsetEntry> collect_nonempty_residuals(ResidualMap&& map) {
  std::vector<SubsetEntry> entries;
  entries.reserve(map.size());
  for (auto& [s, r] : map) {
    if (!ds::weight_is_empty(r)) entries.push_back(SubsetEntry{s, std::move(r)});
  }
  return entries;
}

// An unstable sort is enough: the entries come from a map, so no state occurs twice and the order
// is unique.
void sort_by_state(std::vector<SubsetEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SubsetEntry& a, const SubsetEntry& b) { return a.state < b.state; });
}

// ---------------------------------------------------------------- the run

class Determinizer {
 public:
  // The automaton, the profile and the limits are held by reference and must outlive this object.
  Determinizer(const Nwa& nwa, bool grouped, DeterminizeProfile& profile, const DeterminizeLimits& limits)
      : nwa_(nwa), grouped_(grouped), p_(profile), limits_(limits) {}

  // Meant to be called once, as it moves the DWA out. The subsets stay behind in the object and
  // are read afterwards for the final weights and the profile lines.
  Dwa run() {
    Clock::time_point start = p_.on ? Clock::now() : Clock::time_point{};
    if (grouped_) groups_ = build_weight_groups(nwa_);
    if (p_.on) p_.weight_group_build_ms = ms_since(start);
    dwa_ = dwa_new();

    ResidualMap starts;
    // A start state listed twice is entered once, because emplace leaves the first entry in place.
    for (StateId s : nwa_.starts) starts.emplace(s, ds::full_weight());
    std::vector<SubsetEntry> first = collect_nonempty_residuals(weighted_epsilon_closure(nwa_.states, std::move(starts)));
    // Without a start state nothing is recorded in subsets_, which is how the caller recognises
    // this case.
    if (first.empty()) return std::move(dwa_);
    sort_by_state(first);
    held_entries_ = first.size();
    auto subset = std::make_shared<const std::vector<SubsetEntry>>(std::move(first));
    subsets_.push_back(subset);
    // The first subset takes id 0 without adding a state, so it relies on dwa_new supplying
    // exactly that state. Subsets interned later are numbered from the current number of states.
    map_.emplace(subset, 0);
    worklist_.emplace_back(0, std::move(subset));

    while (!worklist_.empty()) {
      // The pair is moved out before the pop, so current keeps the entry list alive while the
      // expansion adds to the work list.
      auto [id, current] = std::move(worklist_.front());
      worklist_.pop_front();
      p_.subset_entries += current->size();
      p_.max_subset_entries = std::max<std::uint64_t>(p_.max_subset_entries, current->size());
      {
        ScopeTimer t(p_.on, p_.expand_ms);
        if (grouped_) {
          expand_grouped(id, *current);
        } else {
          expand_ordinary(*current);
        }
      }
      // Labels are handled in their fixed order, since each may create the next state number. The
      // lists are used up here, as handling may move weights out of them, and are cleared before
      // the next subset.
      for (auto& [label, list] : contributions_) handle_label(id, label, list);
      contributions_.clear();
    }
    if (p_.on) {
      platform::profile_line("determinize_scoped_weight_cache",
                             "intersections=" + std::to_string(memos_.intersections.size()));
    }
    return std::move(dwa_);
  }

  const std::vector<WeightedSubset>& subsets() const { return subsets_; }
  std::uint64_t subset_map_entries() const { return map_.size(); }

 private:
  const NwaState& nwa_state(StateId q) const {
    if (q >= nwa_.states.size()) state_out_of_range(q, nwa_.states.size());
    return nwa_.states[q];
  }

  void expand_ordinary(const std::vector<SubsetEntry>& subset) {
    for (const SubsetEntry& e : subset) {
      for (const auto& [label, targets] : nwa_state(e.state).transitions) {
        for (const WeightedTarget& wt : targets) {
          ++p_.raw_transition_visits;
          Weight c = ds::intersect_weights_memo(memos_, e.residual, wt.weight);
          // Empty intersections are dropped at this point, so the later steps can take each
          // contribution as non-empty. A label whose intersections are all empty gets no move.
          if (!ds::weight_is_empty(c)) contributions_[label].push_back(Contribution{wt.target, std::move(c)});
        }
      }
    }
  }

  const std::vector<WeightGroup>& groups_of(StateId q) const {
    if (q >= groups_.size()) state_out_of_range(q, groups_.size());
    return groups_[q];
  }

  // Intersects the residual once per distinct weight of a state instead of once per transition. If
  // 40 labels of a state carry the same weight, one intersection serves them all, and its result
  // is copied to each contribution.
  void expand_grouped(StateId id, const std::vector<SubsetEntry>& subset) {
    bool single = subset.size() == 1;
    for (const SubsetEntry& e : subset) {
      for (const WeightGroup& g : groups_of(e.state)) {
        ++p_.weight_group_visits;
        p_.raw_transition_visits += g.members.size();
        Weight c = ds::intersect_weights_memo(memos_, e.residual, g.weight);
        if (ds::weight_is_empty(c)) continue;
        bool fast = false;
        for (const WeightGroupMember& m : g.members) {
          // With one entry in the subset and one target for the label, no other contribution can
          // arrive for that label, and a direct target needs no closure. The move can thus be
          // written at once. States made here are numbered before those of handle_label, so
          // grouped and ordinary runs may number their states differently.
          if (single && m.direct) {
            fast = true;
            ++p_.labels;
            ++p_.target_contributions;
            ++p_.single_contribution_labels;
            ++p_.single_contribution_no_epsilon_labels;
            ++p_.direct_single_target_labels;
            ++p_.direct_singleton_fast_path_labels;
            // The target is interned before the state is indexed, because interning can grow the
            // state vector and invalidate a reference into it.
            StateId target = singleton_state(m.target, c);
            dwa_.states[id].transitions[m.label] = WeightedTarget{target, c};
          } else {
            contributions_[m.label].push_back(Contribution{m.target, c});
          }
        }
        if (fast) ++p_.direct_singleton_fast_path_groups;
      }
    }
  }

  // Finds the DWA state for one NWA state with one residual. The key uses the weight's identity,
  // so a repeated pair avoids building an entry list and hashing it; a miss still goes through the
  // full subset map, which may already know the subset.
  StateId singleton_state(StateId target, const Weight& c) {
    ScopeTimer t(p_.on, p_.subset_lookup_ms);
    auto key = std::make_pair(target, c.identity());
    auto it = singletons_.find(key);
    if (it != singletons_.end()) {
      ++p_.direct_singleton_cache_hits;
      return it->second;
    }
    ++p_.direct_singleton_cache_misses;
    StateId id = intern_subset({SubsetEntry{target, c}});
    singletons_.emplace(key, id);
    return id;
  }

  // Expects entries sorted by state, without duplicates or empty residuals; otherwise equal
  // subsets would get different states. A known subset returns its id without touching the limits.
  StateId intern_subset(std::vector<SubsetEntry>&& entries) {
    auto it = map_.find(std::span<const SubsetEntry>(entries));
    if (it != map_.end()) return it->second;
    // The test comes before the state is added, so exactly max_states states are allowed: with a
    // limit of 3, ids 0 to 2 are given out and the next new subset throws.
    if (dwa_.states.size() >= limits_.max_states) {
      throw ConstraintError::compilation("weighted determinization is too large to compile (more than " +
                                         std::to_string(limits_.max_states) + " automaton states)");
    }
    // This counts the entries of all recorded subsets together, including the first. With a limit
    // of 10 and 8 entries held, a new subset of 2 is accepted and one of 3 throws.
    held_entries_ += entries.size();
    if (held_entries_ > limits_.max_subset_entries) {
      throw ConstraintError::compilation("weighted determinization is too large to compile (more than " +
                                         std::to_string(limits_.max_subset_entries) + " subset entries)");
    }
    // The state and its subset are appended together, so position i in subsets_ belongs to DWA
    // state i. The final weights are assigned by that match.
    auto id = static_cast<StateId>(dwa_.states.size());
    dwa_.states.emplace_back();
    auto subset = std::make_shared<const std::vector<SubsetEntry>>(std::move(entries));
    subsets_.push_back(subset);
    map_.emplace(subset, id);
    worklist_.emplace_back(id, std::move(subset));
    return id;
  }

  StateId interned(std::vector<SubsetEntry>&& entries) {
    ScopeTimer t(p_.on, p_.subset_lookup_ms);
    return intern_subset(std::move(entries));
  }

  // Counts of the multi-contribution kind are kept just for labels whose targets all lack epsilon
  // edges; the others show up in the label and contribution totals.
  void count_label(const ContributionList& list, bool all_no_epsilon) {
    std::size_t n = list.size();
    ++p_.labels;
    p_.target_contributions += n;
    if (n == 1) {
      ++p_.single_contribution_labels;
      if (all_no_epsilon) ++p_.single_contribution_no_epsilon_labels;
      return;
    }
    if (!all_no_epsilon) return;
    ++p_.multi_all_no_epsilon_labels;
    p_.multi_all_no_epsilon_contributions += n;
    bool one_target = std::all_of(list.begin(), list.end(),
                                  [&](const Contribution& c) { return c.target == list.front().target; });
    if (one_target) {
      ++p_.multi_single_target_labels;
      p_.multi_single_target_contributions += n;
    }
  }

  // Picks the cheapest way that fits the label. One contribution without epsilon edges uses the
  // singleton cache, point weights are aggregated as pairs, and other epsilon-free lists are
  // united per target. A single target with epsilon edges is enough to send the whole list to
  // general_path, since the closure can then add states or widen residuals.
  void handle_label(StateId id, Label label, ContributionList& list) {
    bool all_no_epsilon = std::all_of(list.begin(), list.end(),
                                      [&](const Contribution& c) { return is_state_without_epsilon(nwa_, c.target); });
    count_label(list, all_no_epsilon);
    WeightedTarget move;
    if (list.size() == 1 && all_no_epsilon) {
      ++p_.direct_single_target_labels;
      move = WeightedTarget{singleton_state(list[0].target, list[0].weight), list[0].weight};
    } else if (all_no_epsilon && std::all_of(list.begin(), list.end(), [](const Contribution& c) {
                 return ds::weight_point_entry(c.weight).has_value();
               })) {
      move = point_aggregation(list);
    } else if (all_no_epsilon) {
      ++p_.direct_multi_target_labels;
      move = direct_multi_target(list);
    } else {
      move = general_path(list);
    }
    // The move is complete before the state is indexed, because building it may have appended
    // states and relocated the vector.
    dwa_.states[id].transitions[label] = std::move(move);
  }

  // Every contribution holds one TSID: per target the residual is built from
  // (TSID, token set) pairs, which the run builder unites and coalesces.
  WeightedTarget point_aggregation(const ContributionList& list) {
    struct PointEntry {
      StateId target;
      std::uint32_t tsid;
      ds::TokenSet tokens;
    };
    std::vector<PointEntry> points;
    points.reserve(list.size());
    for (const Contribution& c : list) {
      auto point = ds::weight_point_entry(c.weight);
      if (!point) internal_stop("point-entry aggregation requires point weights");
      points.push_back(PointEntry{c.target, point->first, std::move(point->second)});
    }
    std::vector<ds::TsidTokenSet> all;
    all.reserve(points.size());
    // The token sets are copied, not moved, because the same points are grouped by target again
    // further down.
    for (const PointEntry& p : points) all.emplace_back(p.tsid, p.tokens);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The edge weight unites the points of all targets, while the residuals below are built for
    // each target alone.
    Weight w = ds::weight_from_tsid_token_pairs_union(std::move(all));

    // Sorting by target and then TSID brings the points of one target together and hands the
    // builder ascending TSIDs. Points (7, 2), (5, 9), (7, 1) become (5, 9), (7, 1), (7, 2): state
    // 5 gets one pair and state 7 gets two. The entries also come out in state order, as interning
    // needs.
    std::stable_sort(points.begin(), points.end(), [](const PointEntry& a, const PointEntry& b) {
      return a.target != b.target ? a.target < b.target : a.tsid < b.tsid;
    });
    std::vector<SubsetEntry> entries;
    for (std::size_t i = 0; i < points.size();) {
      std::size_t j = i;
      std::vector<ds::TsidTokenSet> pairs;
      for (; j < points.size() && points[j].target == points[i].target; ++j) {
        pairs.emplace_back(points[j].tsid, points[j].tokens);
      }
      Weight residual = ds::weight_from_tsid_token_pairs_union(std::move(pairs));
      if (!ds::weight_is_empty(residual)) entries.push_back(SubsetEntry{points[i].target, std::move(residual)});
      i = j;
    }
    return WeightedTarget{interned(std::move(entries)), std::move(w)};
  }

  // Works without a closure because no target has epsilon edges. Sorting by target groups the
  // contributions and at the same time puts the entries into the order that interning expects.
  // Residuals need no test for emptiness, as the expansion let no empty weight through.
  WeightedTarget direct_multi_target(ContributionList& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Contribution& a, const Contribution& b) { return a.target < b.target; });
    // The contributions of one target are united in one n-ary pass: a chain
    // of two-weight unions would intern every partial union, and during a
    // compile those dead entries keep their contents, so a long run would
    // cost the square of its length.
    std::vector<SubsetEntry> entries;
    absl::InlinedVector<const Weight*, 8> run;
    for (std::size_t i = 0; i < list.size();) {
      const StateId target = list[i].target;
      run.clear();
      for (; i < list.size() && list[i].target == target; ++i) run.push_back(&list[i].weight);
      // The inner loop has already moved i past the run, so a run of one is at i - 1. For targets
      // 3, 3, 5 the first run unites positions 0 and 1, and the second takes position 2. The
      // weight may be moved out because the list is not read again.
      Weight residual = run.size() == 1 ? std::move(list[i - 1].weight)
                                        : ds::union_weights(std::span<const Weight* const>(run.data(), run.size()));
      entries.push_back(SubsetEntry{target, std::move(residual)});
    }
    std::vector<Weight> merged;
    merged.reserve(entries.size());
    // The residuals are copied before the entries are given away. Their union equals the union of
    // all contributions, so the edge weight needs no second pass over the list.
    for (const SubsetEntry& e : entries) merged.push_back(e.residual);
    Weight w = ds::union_weights(std::span<const Weight>(merged));
    return WeightedTarget{interned(std::move(entries)), std::move(w)};
  }

  // Handles labels with at least one target that has epsilon edges: unite per target, take the
  // edge weight, close over epsilon, then sort and intern.
  WeightedTarget general_path(const ContributionList& list) {
    ResidualMap combined;
    {
      ScopeTimer t(p_.on, p_.combine_ms);
      platform::FlatHashMap<StateId, absl::InlinedVector<Weight, 2>> parts;
      for (const Contribution& c : list) parts[c.target].push_back(c.weight);
      for (auto& [target, weights] : parts) {
        // Each target must enter the closure with its whole weight, since emplace would keep just
        // the first contribution of a repeated target.
        combined.emplace(target, weights.size() == 1 ? weights[0]
                                                     : ds::union_weights(std::span<const Weight>(weights)));
      }
    }
    Weight w;
    {
      ScopeTimer t(p_.on, p_.edge_union_ms);
      std::vector<Weight> weights;
      weights.reserve(combined.size());
      for (const auto& [target, weight] : combined) weights.push_back(weight);
      // The edge weight is taken from the direct contributions before the closure. Epsilon edges
      // can just narrow a weight by intersection, so residuals added by the closure stay within
      // it.
      w = ds::union_weights(std::span<const Weight>(weights));
    }
    {
      ScopeTimer t(p_.on, p_.closure_ms);
      combined = weighted_epsilon_closure(nwa_.states, std::move(combined));
    }
    {
      // Residuals are kept as they are whether or not the edge union is FULL.
      ScopeTimer t(p_.on, p_.normalize_ms);
      (void)ds::weight_is_full(w);
    }
    std::vector<SubsetEntry> entries;
    {
      ScopeTimer t(p_.on, p_.canonicalize_ms);
      // The closure result is in hash order, so the sort after this is what makes equal subsets
      // comparable.
      entries = collect_nonempty_residuals(std::move(combined));
      sort_by_state(entries);
    }
    return WeightedTarget{interned(std::move(entries)), std::move(w)};
  }

  const Nwa& nwa_;
  bool grouped_;
  DeterminizeProfile& p_;
  const DeterminizeLimits& limits_;
  std::uint64_t held_entries_ = 0;
  Dwa dwa_;
  std::vector<std::vector<WeightGroup>> groups_;
  // Shares its subset records with subsets_ and the work list, so each entry list is stored once.
  SubsetMap map_;
  std::vector<WeightedSubset> subsets_;  // by DWA state id
  // First in, first out: subsets are expanded in the order in which they were numbered.
  std::deque<std::pair<StateId, WeightedSubset>> worklist_;
  // Ordered by signed label, so that the numbering of new states is fixed.
  LabelMap<ContributionList> contributions_;
  platform::FlatHashMap<std::pair<StateId, std::uintptr_t>, StateId, SingletonKeyHash> singletons_;
  ds::WeightOpMemos memos_;
};

// ------------------------------------------------------------ final weights

Weight subset_final_weight_profiled(const Nwa& nwa, const std::vector<SubsetEntry>& subset,
                                    const FinalWeightIndex& index, FinalCounters& counters) {
  // Set to one so that folding the per-subset records gives the number of subsets.
  counters.subsets = 1;
  counters.subset_entries = subset.size();
  Weight acc = ds::empty_weight();
  for (const SubsetEntry& e : subset) {
    if (e.state >= nwa.states.size()) state_out_of_range(e.state, nwa.states.size());
    const auto& f = nwa.states[e.state].final_weight;
    if (!f) continue;
    ++counters.entries;
    Clock::time_point t0 = Clock::now();
    // Takes the same route as subset_final_weight, so profiling changes the timing records but not
    // the final weight.
    Weight x = intersect_with_final_index(e.residual, *f, index);
    counters.intersection_ms += ms_since(t0);
    if (ds::weight_is_empty(x)) continue;
    ++counters.nonempty_contributions;
    Clock::time_point t1 = Clock::now();
    acc = ds::union_two_weights(acc, x);
    counters.union_ms += ms_since(t1);
  }
  counters.max_entries = counters.entries;
  return acc;
}

// Expects subsets indexed by DWA state id, with a state present for each of them.
void assign_final_weights(const Nwa& nwa, const std::vector<WeightedSubset>& subsets, Dwa& dwa,
                          DeterminizeProfile& p) {
  FinalWeightIndex index = build_final_weight_index(nwa.states);
  Clock::time_point start = p.on ? Clock::now() : Clock::time_point{};
  std::vector<Weight> results(subsets.size());
  // Left without elements when profiling is off; the tasks then do not touch it. Otherwise each
  // task writes its own positions, so no lock is needed.
  std::vector<FinalCounters> counters(p.on ? subsets.size() : 0);
  // One task per subset on whatever pool the caller runs in; results are
  // collected by position, so the outcome does not depend on the schedule.
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, subsets.size(), 8),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        results[i] = p.on ? subset_final_weight_profiled(nwa, *subsets[i], index, counters[i])
                                          : subset_final_weight(nwa, *subsets[i], index);
                      }
                    });
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An empty result leaves the state without a final weight instead of storing an EMPTY one.
    if (!ds::weight_is_empty(results[i])) dwa.states[i].final_weight = std::move(results[i]);
  }
  if (!p.on) return;
  p.final_weights_ms = ms_since(start);
  for (const FinalCounters& c : counters) p.final.fold(c);
}

// Reports how often entries of one subset share a final weight. Sorting the identities puts equal
// ones side by side, so counting runs is enough: identities A, A, B give 3 entries in 2 groups, 1
// saved intersection and a largest group of 2.
void write_final_groups_line(const Nwa& nwa, const std::vector<WeightedSubset>& subsets) {
  std::uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_group = 0;
  for (const WeightedSubset& subset : subsets) {
    std::vector<std::uintptr_t> finals;
    for (const SubsetEntry& e : *subset) {
      // The state is not range-checked here, because assign_final_weights runs first and stops on
      // a state outside the automaton.
      const auto& f = nwa.states[e.state].final_weight;
      if (f) finals.push_back(f->identity());
    }
    if (finals.empty()) continue;
    std::sort(finals.begin(), finals.end());
    std::uint64_t distinct = 0, largest = 0;
    for (std::size_t i = 0; i < finals.size();) {
      std::size_t j = i;
      while (j < finals.size() && finals[j] == finals[i]) ++j;
      ++distinct;
      largest = std::max<std::uint64_t>(largest, j - i);
      i = j;
    }
    entries += finals.size();
    groups += distinct;
    if (largest >= 2) ++reused;
    max_groups = std::max(max_groups, distinct);
    max_group = std::max(max_group, largest);
  }
  // The guard keeps the unsigned difference from wrapping.
  std::uint64_t saved = entries > groups ? entries - groups : 0;
  platform::profile_line("determinize_final_groups",
                         "entries=" + std::to_string(entries) + " groups=" + std::to_string(groups) +
                             " saved_intersections=" + std::to_string(saved) +
                             " subsets_with_reused_group=" + std::to_string(reused) +
                             " max_groups_per_subset=" + std::to_string(max_groups) +
                             " max_entries_per_group=" + std::to_string(max_group));
}

void write_final_shape_line(const Nwa& nwa, const std::vector<WeightedSubset>& subsets) {
  std::uint64_t pairs = 0, path_ranges = 0, state_ranges = 0, max_path = 0, max_state = 0;
  platform::FlatHashSet<std::pair<std::uintptr_t, std::uintptr_t>> unique_pairs;
  platform::FlatHashSet<std::uintptr_t> paths, finals;
  for (const WeightedSubset& subset : subsets) {
    for (const SubsetEntry& e : *subset) {
      const auto& f = nwa.states[e.state].final_weight;
      if (!f) continue;
      ++pairs;
      unique_pairs.emplace(e.residual.identity(), f->identity());
      paths.insert(e.residual.identity());
      finals.insert(f->identity());
      // Ranges are added per pair, not per distinct weight: a residual with 3 ranges that meets
      // two final weights adds 3 each time it appears in a pair.
      std::uint64_t pr = ds::count_outer_ranges(e.residual), sr = ds::count_outer_ranges(*f);
      path_ranges += pr;
      state_ranges += sr;
      max_path = std::max(max_path, pr);
      max_state = std::max(max_state, sr);
    }
  }
  platform::profile_line("determinize_final_shape",
                         "pairs=" + std::to_string(pairs) + " unique_pairs=" + std::to_string(unique_pairs.size()) +
                             " unique_path_weights=" + std::to_string(paths.size()) +
                             " unique_state_weights=" + std::to_string(finals.size()) +
                             " path_outer_ranges=" + std::to_string(path_ranges) +
                             " state_outer_ranges=" + std::to_string(state_ranges) +
                             " max_path_outer_ranges=" + std::to_string(max_path) +
                             " max_state_outer_ranges=" + std::to_string(max_state));
}

void write_determinize_line(const Nwa& nwa, const Dwa& dwa, std::uint64_t subset_map_entries, bool grouped,
                            const DeterminizeProfile& p) {
  std::uint64_t max_weight_dim = 0;
  for (const DwaState& s : dwa.states) {
    // Looks at final weights alone; the weights on moves do not enter this figure.
    if (s.final_weight) max_weight_dim = std::max<std::uint64_t>(max_weight_dim, (*s.final_weight)->size());
  }
  platform::ProfileFields f;
  f.count("nwa_states", nwa.states.size())
      .count("dwa_states", dwa.states.size())
      .count("subset_map_entries", subset_map_entries)
      .count("max_weight_dim", max_weight_dim)
      .count("subset_entries", p.subset_entries)
      .count("max_subset_entries", p.max_subset_entries)
      .count("raw_transition_visits", p.raw_transition_visits)
      .flag("weight_grouped_transitions", grouped)
      .ms("weight_group_build_ms", p.weight_group_build_ms)
      .count("weight_group_visits", p.weight_group_visits)
      .count("labels", p.labels)
      .count("target_contributions", p.target_contributions)
      .count("single_contribution_labels", p.single_contribution_labels)
      .count("single_contribution_no_epsilon_labels", p.single_contribution_no_epsilon_labels)
      .count("direct_single_target_labels", p.direct_single_target_labels)
      .count("direct_singleton_cache_hits", p.direct_singleton_cache_hits)
      .count("direct_singleton_cache_misses", p.direct_singleton_cache_misses)
      .count("direct_singleton_fast_path_groups", p.direct_singleton_fast_path_groups)
      .count("direct_singleton_fast_path_labels", p.direct_singleton_fast_path_labels)
      .count("multi_contribution_single_target_no_epsilon_labels", p.multi_single_target_labels)
      .count("multi_contribution_single_target_no_epsilon_contributions", p.multi_single_target_contributions)
      .count("direct_multi_target_labels", p.direct_multi_target_labels)
      .count("multi_contribution_all_no_epsilon_labels", p.multi_all_no_epsilon_labels)
      .count("multi_contribution_all_no_epsilon_contributions", p.multi_all_no_epsilon_contributions)
      .ms("expand_ms", p.expand_ms)
      .ms("combine_ms", p.combine_ms)
      .ms("edge_union_ms", p.edge_union_ms)
      .ms("closure_ms", p.closure_ms)
      .ms("normalize_ms", p.normalize_ms)
      .ms("canonicalize_ms", p.canonicalize_ms)
      .ms("subset_lookup_ms", p.subset_lookup_ms)
      .ms("final_weights_ms", p.final_weights_ms)
      .count("final_subsets", p.final.subsets)
      .count("final_subset_entries", p.final.subset_entries)
      .count("final_entries", p.final.entries)
      .count("final_nonempty_contributions", p.final.nonempty_contributions)
      .count("final_max_entries", p.final.max_entries)
      .ms("final_intersection_ms", p.final.intersection_ms)
      .ms("final_union_ms", p.final.union_ms);
  platform::profile_line("determinize", f.text());
}

}  // namespace

// Groups each state's transitions by the identity of their weight, in order of first appearance. A
// member is direct when its label has a single target and that target has no epsilon edges, which
// is the condition the singleton shortcut of expand_grouped builds on.
std::vector<std::vector<WeightGroup>> build_weight_groups(const Nwa& nwa) {
  std::vector<std::vector<WeightGroup>> table(nwa.states.size());
  for (std::size_t s = 0; s < nwa.states.size(); ++s) {
    platform::FlatHashMap<std::uintptr_t, std::size_t> group_of;
    std::vector<WeightGroup>& groups = table[s];
    for (const auto& [label, targets] : nwa.states[s].transitions) {
      bool one_pair = targets.size() == 1;
      for (const WeightedTarget& wt : targets) {
        bool direct = false;
        if (one_pair) {
          // The range test is needed just here because the target's state is read next; labels
          // with several targets are not looked up at this stage.
          if (wt.target >= nwa.states.size()) state_out_of_range(wt.target, nwa.states.size());
          direct = nwa.states[wt.target].epsilon.empty();
        }
        // The current group count becomes the index of a new group. For a weight already seen, the
        // stored index is kept and the label joins that group.
        auto [it, inserted] = group_of.try_emplace(wt.weight.identity(), groups.size());
        if (inserted) groups.push_back(WeightGroup{wt.weight, {}});
        groups[it->second].members.push_back(WeightGroupMember{label, wt.target, direct});
      }
    }
  }
  return table;
}

FinalWeightIndex build_final_weight_index(const std::vector<NwaState>& states) {
  FinalWeightIndex index;
  for (const NwaState& s : states) {
    // States that share a final weight share one index entry, so the preparation is done once per
    // identity.
    if (!s.final_weight || index.contains(s.final_weight->identity())) continue;
    // Weights with fewer than 32 outer ranges are left out, and lookups for them fall back to the
    // plain intersection.
    if (ds::count_outer_ranges(*s.final_weight) >= 32) {
      index.emplace(s.final_weight->identity(), ds::prepare_weight(*s.final_weight));
    }
  }
  return index;
}

Weight intersect_with_final_index(const Weight& residual, const Weight& final_weight, const FinalWeightIndex& index) {
  // The prepared form is used for a short residual against a long final weight: 8 ranges against
  // 32 qualifies, while 9 against 32 or 8 against 31 does not. Both routes compute the same
  // intersection. An empty index is tested first, which saves counting the ranges.
  if (!index.empty() && ds::count_outer_ranges(residual) <= 8) {
    auto it = index.find(final_weight.identity());
    if (it != index.end()) return ds::intersect_weight_prepared(residual, it->second);
  }
  return ds::intersect_weights(residual, final_weight);
}

// A subset accepts wherever one of its states does: each residual is intersected with that state's
// final weight and the results are united. A subset without final states yields EMPTY.
Weight subset_final_weight(const Nwa& nwa, const std::vector<SubsetEntry>& subset, const FinalWeightIndex& index) {
  Weight acc = ds::empty_weight();
  for (const SubsetEntry& e : subset) {
    if (e.state >= nwa.states.size()) state_out_of_range(e.state, nwa.states.size());
    const auto& f = nwa.states[e.state].final_weight;
    if (f) acc = ds::union_two_weights(acc, intersect_with_final_index(e.residual, *f, index));
  }
  return acc;
}

Dwa weighted_determinize(const Nwa& nwa, bool grouped_transitions, bool profile) {
  return weighted_determinize(nwa, grouped_transitions, profile, DeterminizeLimits{});
}

Dwa weighted_determinize(const Nwa& nwa, bool grouped_transitions, bool profile, const DeterminizeLimits& limits) {
  // Tested before anything is built, so a cyclic automaton throws without partial work.
  if (!nwa_is_acyclic(nwa)) {
    throw ConstraintError::compilation("weighted determinization currently supports only acyclic NWAs");
  }
  DeterminizeProfile p;
  p.on = profile;
  Determinizer run(nwa, grouped_transitions, p, limits);
  Dwa dwa = run.run();
  // No subset means no usable start state. The fresh DWA is returned as it is, without final
  // weights or profile lines.
  if (run.subsets().empty()) return dwa;
  // Has to come before the profile lines, which read the final weights and the timings recorded
  // here.
  assign_final_weights(nwa, run.subsets(), dwa, p);
  if (profile) {
    write_final_groups_line(nwa, run.subsets());
    write_final_shape_line(nwa, run.subsets());
    write_determinize_line(nwa, dwa, run.subset_map_entries(), grouped_transitions, p);
  }
  return dwa;
}

ConstraintError grouped_determinize_mismatch(std::span<const Label> witness) {
  std::string text = "[";
  for (std::size_t i = 0; i < witness.size(); ++i) {
    if (i > 0) text += ", ";
    // Labels print as signed numbers, so 4294967295 appears as -1.
    text += std::to_string(static_cast<std::int32_t>(witness[i]));
  }
  return ConstraintError::compilation("grouped-weight determinization differs from the ordinary path on labels " +
                                      text + "]");
}

Dwa determinize_grouped_weight(const Nwa& nwa) {
  std::optional<std::string> profile_setting = platform::read_setting_fresh("QUARVEL_PROFILE_DETERMINIZE");
  // Profiling needs the exact value 1, whereas the equivalence check below is switched on by the
  // mere presence of its setting.
  bool profile = profile_setting && *profile_setting == "1";
  Dwa grouped = weighted_determinize(nwa, true, profile);
  if (!platform::setting_present_fresh("QUARVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE")) return grouped;
  // The reference run is made without profiling, so its counters do not mix with the lines already
  // written for the grouped run.
  Dwa reference = weighted_determinize(nwa, false, false);
  std::optional<std::vector<Label>> witness = exact_dwa_equivalence(grouped, reference);
  // A witness is a label sequence on which the two automata differ; throwing here means a
  // differing result is not returned.
  if (witness) throw grouped_determinize_mismatch(*witness);
  if (profile) platform::profile_line("determinize_grouped_weight_equivalence", "result=equivalent");
  return grouped;
}

}  // namespace quarvel::automata::weighted_u32
