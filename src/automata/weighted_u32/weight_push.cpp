/*
 * Computes for each state of an automaton its support: the union of its final weight and of every
 * outgoing weight cut down to the support of its target. Both entry points walk the given order
 * backwards, so that order must list a state before its targets; a target not yet visited still
 * has the empty support, and transitions into it would be dropped. One entry point leaves the
 * automaton alone and returns the surviving transitions beside the supports, the other rewrites
 * the transitions in place and fills counters. Both share one restrictor, which holds the supports
 * found so far and reuses intersections across states.
 */
#include "automata/weighted_u32/weight_push.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "platform/diagnostics.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::Clock;
using internal::ms_since;

// Per-target state of one push: in-degrees, supports, the intersection memo
// and the prepared forms of supports that many transitions meet.
class Restrictor {
 public:
  explicit Restrictor(const Dwa& dwa) : supports(dwa.states.size(), ds::empty_weight()), in_degree_(dwa.states.size(), 0) {
    // Counted once, before any push step: transitions that general_push later removes still count,
    // and parallel labels into one target count separately.
    for (const DwaState& s : dwa.states) {
      for (const auto& [label, move] : s.transitions) {
        if (move.target < in_degree_.size()) ++in_degree_[move.target];
      }
    }
  }

  // w ∩ support(t) for a partial support, through the prepared form when 8
  // or more transitions lead into t.
  Weight restrict_partial(const Weight& w, StateId t, PushCounters& c, bool timed) {
    const ds::PreparedWeight* prepared = nullptr;
    if (in_degree_[t] >= 8) {
      // Keyed by the identity of the support, not by state, so targets whose supports are the same
      // record share one prepared form.
      auto [it, inserted] = prepared_.try_emplace(supports[t].identity());
      if (inserted) {
        it->second = ds::prepare_weight(supports[t]);
        ++c.intersection_indexes;
      }
      // Points into the map, so it must be used before the next insertion, which may move the
      // entries.
      prepared = &it->second;
      ++c.indexed_intersection_uses;
    }
    Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
    Weight r = cached_weight_intersection(cache_, w, supports[t], prepared);
    if (timed) c.intersection_ms += ms_since(start);
    return r;
  }

  std::size_t cache_entries() const { return cache_.size(); }

  // One slot per state, empty until the push reaches that state and writes its union; states
  // missing from the order keep the empty weight.
  std::vector<Weight> supports;

 private:
  std::vector<std::uint64_t> in_degree_;
  IntersectionCache cache_ = new_intersection_cache();
  platform::FlatHashMap<std::uintptr_t, ds::PreparedWeight> prepared_;
};

// Parts of one state's support: FULL absorbs everything after it.
struct SupportParts {
  std::vector<Weight> parts;
  bool full = false;

  void add(const Weight& w) {
    if (full || ds::weight_is_empty(w)) return;
    if (ds::weight_is_full(w)) {
      // The parts gathered so far add nothing to a full union, so finish() can skip the union
      // altogether.
      parts.clear();
      full = true;
      return;
    }
    parts.push_back(w);
  }
  void add_final(const std::optional<Weight>& f) {
    if (f) add(*f);
  }
  Weight finish() const { return full ? ds::full_weight() : ds::union_weights(std::span<const Weight>(parts)); }
};

// Feeds the ids in sequence, so equal sets hash alike only because record() sorts the key first.
struct UnionKeyHash {
  std::size_t operator()(const std::vector<std::uintptr_t>& key) const {
    platform::MultiplicativeHasher h;
    for (std::uintptr_t id : key) h.add_word(id);
    return h.finish();
  }
};

// Measures how often the same union is asked for again, which shows what remembering unions could
// save; it never changes a result.
class UnionStatistics {
 public:
  void record(const SupportParts& p, PushCounters& c) {
    if (p.full) return;
    std::uint64_t n = p.parts.size();
    c.reachable_parts += n;
    // Sizes 0 to 4 have a slot each, 5 to 16 share slot 5 and larger ones slot 6: 3 parts count in
    // slot 3, 9 in slot 5, 17 in slot 6.
    c.union_sizes[n <= 4 ? n : n <= 16 ? 5 : 6] += 1;
    c.max_union_size = std::max(c.max_union_size, n);
    if (n < 2) return;
    ++c.union_key_occurrences;
    std::vector<std::uintptr_t> key;
    for (const Weight& w : p.parts) key.push_back(w.identity());
    // Sorting and dropping repeats makes the key independent of transition order: ids 7, 3, 7 and
    // ids 3, 7 both give the key 3, 7. The size recorded above still counts the repeat.
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    if (keys_.insert(std::move(key)).second) {
      ++c.union_unique_keys;
    } else {
      ++c.union_key_repeats;
    }
  }

 private:
  platform::FlatHashSet<std::vector<std::uintptr_t>, UnionKeyHash> keys_;
};

void write_push_line(const PushCounters& c) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  auto ms = [](double v) { return platform::format_ms(v); };
  std::string sizes = "[";
  for (std::size_t i = 0; i < c.union_sizes.size(); ++i) sizes += (i ? "," : "") + n(c.union_sizes[i]);
  sizes += "]";
  platform::profile_line(
      "weighted_dwa_minimize_push",
      "states=" + n(c.states) + " topo_ms=" + ms(c.topo_ms) + " target_full=" + n(c.target_full) +
          " target_empty=" + n(c.target_empty) + " target_partial=" + n(c.target_partial) +
          " intersection_ms=" + ms(c.intersection_ms) + " intersection_cache_entries=" + n(c.intersection_cache_entries) +
          " intersection_indexes=" + n(c.intersection_indexes) +
          " indexed_intersection_uses=" + n(c.indexed_intersection_uses) + " reachable_parts=" + n(c.reachable_parts) +
          " union_ms=" + ms(c.union_ms) + " union_sizes=" + sizes + " max_union_size=" + n(c.max_union_size) +
          " union_key_occurrences=" + n(c.union_key_occurrences) + " union_unique_keys=" + n(c.union_unique_keys) +
          " union_key_repeats=" + n(c.union_key_repeats) + " pushed_transitions=" + n(c.pushed_transitions) +
          " apply_ms=" + ms(c.apply_ms));
}

}  // namespace

DirectPush direct_push(const Dwa& dwa, const std::vector<StateId>& order) {
  Restrictor restrict(dwa);
  // restrict_partial needs counters to write to; these are discarded.
  PushCounters unused;
  DirectPush out;
  out.productive.resize(dwa.states.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    StateId s = *it;
    SupportParts parts;
    parts.add_final(dwa.states[s].final_weight);
    for (const auto& [label, move] : dwa.states[s].transitions) {
      StateId t = move.target;
      // A target outside the state table yields no productive transition and adds nothing to the
      // support.
      if (t >= dwa.states.size()) continue;
      const Weight& p = restrict.supports[t];
      if (ds::weight_is_empty(p)) continue;
      // A full support cuts nothing, so the weight is taken as it is and the cache is not touched.
      Weight r = ds::weight_is_full(p) ? move.weight : restrict.restrict_partial(move.weight, t, unused, false);
      if (ds::weight_is_empty(r)) continue;
      // Must come before the next line, which moves r away.
      parts.add(r);
      out.productive[s].push_back(ProductiveTransition{std::move(r), label, t});
    }
    // Written only after all transitions of s are read; states earlier in the order, visited next,
    // rely on it.
    restrict.supports[s] = parts.finish();
  }
  out.supports = std::move(restrict.supports);
  return out;
}

std::vector<Weight> general_push(Dwa& dwa, const std::vector<StateId>& order, bool profile, PushCounters& c) {
  // A change to one transition, held back until the loop over the state's transitions is done,
  // since assigning or erasing labels there would disturb the map being iterated.
  struct Update {
    Label label;
    StateId target;
    std::optional<Weight> weight;  // none removes the label
  };
  c.states = dwa.states.size();
  Restrictor restrict(dwa);
  UnionStatistics unions;
  std::vector<Update> updates;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    StateId s = *it;
    DwaState& state = dwa.states[s];
    SupportParts parts;
    parts.add_final(state.final_weight);
    updates.clear();
    for (const auto& [label, move] : state.transitions) {
      StateId t = move.target;
      if (t >= dwa.states.size()) continue;
      const Weight& p = restrict.supports[t];
      if (ds::weight_is_full(p)) {
        ++c.target_full;
        parts.add(move.weight);
        continue;
      }
      if (ds::weight_is_empty(p)) {
        ++c.target_empty;
        // Nothing can be accepted through this target, so the label goes and the support gains no
        // part.
        updates.push_back(Update{label, t, std::nullopt});
        continue;
      }
      ++c.target_partial;
      Weight r = restrict.restrict_partial(move.weight, t, c, profile);
      parts.add(r);
      // An unchanged weight needs no rewrite. This also keeps a transition whose weight was empty
      // from the start, since its restriction is equally empty.
      if (ds::weight_eq(r, move.weight)) continue;
      updates.push_back(Update{label, t, ds::weight_is_empty(r) ? std::nullopt : std::optional<Weight>(std::move(r))});
    }
    if (profile) unions.record(parts, c);
    Clock::time_point union_start = profile ? Clock::now() : Clock::time_point{};
    restrict.supports[s] = parts.finish();
    if (profile) c.union_ms += ms_since(union_start);
    // Counts removed labels as well as rewritten weights.
    c.pushed_transitions += updates.size();
    Clock::time_point apply_start = profile ? Clock::now() : Clock::time_point{};
    for (Update& u : updates) {
      if (u.weight) {
        state.transitions[u.label] = WeightedTarget{u.target, std::move(*u.weight)};
      } else {
        state.transitions.erase(u.label);
      }
    }
    if (profile) c.apply_ms += ms_since(apply_start);
  }
  c.intersection_cache_entries = restrict.cache_entries();
  if (profile) write_push_line(c);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // vector would be copied.
  return std::move(restrict.supports);
}

}  // namespace quarvel::automata::weighted_u32
