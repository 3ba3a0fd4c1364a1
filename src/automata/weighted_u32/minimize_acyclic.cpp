/*
 * Merges states of an acyclic weighted automaton bottom-up, one height at a time, so that the
 * targets of a state already have their class when the state itself is grouped. Two paths share
 * the helpers at the top: the direct path only reads its input, while the general path owns its
 * automaton and rewrites it by pushing. Both number classes through `assign_classes`, which adds
 * one pending record per class and feeds the members into it, and both end in
 * `weighted_dwa_minimize_reconstruct`, which turns the records into output states. The order is
 * fixed: topological order, push, heights, then classes from height 0 upward.
 */
#include "automata/weighted_u32/minimize_acyclic.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "automata/weighted_u32/pairwise_small_merge.hpp"
#include "automata/weighted_u32/weight_push.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::Clock;
using internal::ms_since;
using internal::Stopwatch;

// Counts map entries, so moves with an EMPTY weight are included; the number goes into the profile
// lines.
std::uint64_t transition_count(const Dwa& dwa) {
  std::uint64_t n = 0;
  for (const DwaState& s : dwa.states) n += s.transitions.size();
  return n;
}

using internal::count;

// Heights over a successor walk: `for_each_target(s, f)` calls f for every
// counted target of s (all below the state count).
template <class ForEachTarget>
std::vector<std::uint64_t> state_heights(const std::vector<StateId>& order, std::size_t n, ForEachTarget&& for_each_target) {
  // `order` must be topological: walking it backwards makes the height of a target final before a
  // source reads it. Otherwise a target would still show the initial 0 and the source would come
  // out too low. A state with targets of heights 0 and 2 ends with best = 2 and gets height 3.
  std::vector<std::uint64_t> height(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // Tells a state without targets (height 0) from one whose targets all have height 0 (height
    // 1); `best` is 0 in both cases.
    bool any = false;
    std::uint64_t best = 0;
    for_each_target(*it, [&](StateId t) {
      any = true;
      best = std::max(best, height[t]);
    });
    height[*it] = any ? best + 1 : 0;
  }
  return height;
}

// Depth first from the start with an explicit stack; a state is marked when it
// is popped the first time, and its targets are pushed in label order.
template <class ForEachTarget>
std::vector<std::uint8_t> reachable_from(StateId start, std::size_t n, ForEachTarget&& for_each_target) {
  // `start` must be below n because it indexes `seen` without a check; both callers return early
  // on a start outside the states.
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<StateId> stack{start};
  while (!stack.empty()) {
    StateId s = stack.back();
    stack.pop_back();
    // Marking waits for the pop, so a state with several incoming moves can sit on the stack more
    // than once. Later copies end here, which keeps its targets from being pushed again.
    if (seen[s]) continue;
    seen[s] = 1;
    for_each_target(s, [&](StateId t) { stack.push_back(t); });
  }
  return seen;
}

// Bucket h holds the ids of the kept states of height h. `active` is the sum of the bucket sizes,
// and `max_size` is what the direct path checks against its limit.
struct HeightBuckets {
  std::vector<std::vector<std::uint64_t>> buckets;
  std::uint64_t active = 0;
  std::uint64_t max_size = 0;
};

// Keeps a state only if it is reachable and has a non-empty support; the others never enter a
// bucket and so keep NO_CLASS. Ids ascend within a bucket, which makes the class numbering
// repeatable.
HeightBuckets group_by_height(const std::vector<std::uint64_t>& height, const std::vector<std::uint8_t>& reachable,
                              const std::vector<Weight>& supports) {
  HeightBuckets out;
  std::uint64_t max_height = 0;
  for (std::uint64_t h : height) max_height = std::max(max_height, h);
  // The greatest height is taken over all states, also those filtered out below, so a bucket can
  // stay empty and callers skip it. Without any state `max_height` is still 0, hence the separate
  // case that creates no bucket.
  out.buckets.resize(height.empty() ? 0 : max_height + 1);
  for (std::size_t s = 0; s < height.size(); ++s) {
    if (reachable[s] && !ds::weight_is_empty(supports[s])) out.buckets[height[s]].push_back(s);
  }
  for (const auto& b : out.buckets) {
    out.active += b.size();
    out.max_size = std::max<std::uint64_t>(out.max_size, b.size());
  }
  return out;
}

// Group numbers to classes: members take next + group, `colors` pending
// classes are appended, and members are fed in bucket order.
template <class Feed>
std::uint64_t assign_classes(const std::vector<std::uint64_t>& bucket, const std::vector<std::uint64_t>& groups,
                             std::uint32_t& next_class, std::vector<std::uint32_t>& classes,
                             std::vector<PendingClass>& pending, Feed&& feed) {
  // Group numbers must be dense from 0, because the highest one plus one gives the number of
  // records and a gap would leave a record without members. With next_class = 5 and groups {0, 1,
  // 0} the members get classes 5, 6, 5, two records are appended, and next_class becomes 7.
  std::uint64_t colors = 0;
  for (std::uint64_t g : groups) colors = std::max(colors, g + 1);
  for (std::size_t i = 0; i < bucket.size(); ++i) classes[bucket[i]] = next_class + static_cast<std::uint32_t>(groups[i]);
  // The records must exist before feeding, since the feed callbacks index `pending` by class
  // number. That index is right only while pending.size() equals next_class on entry; both start
  // at 0 and grow by `colors` per call.
  pending.resize(pending.size() + colors);
  for (std::size_t i = 0; i < bucket.size(); ++i) feed(static_cast<StateId>(bucket[i]), next_class + static_cast<std::uint32_t>(groups[i]));
  // Advanced last because both loops above add the group number to the old value.
  next_class += static_cast<std::uint32_t>(colors);
  return colors;
}

// ---------------------------------------------------------------- direct path

void feed_direct(StateId s, const std::vector<ProductiveTransition>& productive, const std::optional<Weight>& final_weight,
                 const std::vector<std::uint32_t>& classes, PendingClass& into) {
  if (final_weight) into.final_weights.push_back(*final_weight);
  for (const ProductiveTransition& t : productive) {
    // Targets lie at lower heights, whose classes were assigned in earlier rounds. A target
    // without a class here means that the heights and the productive lists do not fit together.
    if (t.target >= classes.size() || classes[t.target] == NO_CLASS) {
      internal_stop("productive transition target must be colored first");
    }
    // The first member with this label fixes the target class; later members only append their
    // weight. The grouping must therefore put states together only if their productive moves on a
    // shared label lead to the same class.
    auto [it, inserted] = into.transitions.try_emplace(t.label, classes[t.target], std::vector<Weight>{});
    it->second.second.push_back(t.weight);
  }
}

// Gives up with nullopt on a cyclic automaton or a height of more than 64 states. `dwa` is only
// read, so the caller can still hand the untouched input to the general path.
std::optional<Dwa> minimize_small_direct(const Dwa& dwa) {
  Clock::time_point start = Clock::now();
  std::optional<std::vector<StateId>> order = topological_state_order(dwa.states);
  if (!order) return std::nullopt;
  std::size_t n = dwa.states.size();
  DirectPush pushed = direct_push(dwa, *order);
  if (dwa.start_state >= n || ds::weight_is_empty(pushed.supports[dwa.start_state])) return dwa_new();
  // Heights and reachability follow productive moves alone here, whereas the general path walks
  // every move in the maps whose target is in range.
  auto productive_targets = [&](StateId s, auto&& f) {
    for (const ProductiveTransition& t : pushed.productive[s]) f(t.target);
  };
  std::vector<std::uint64_t> height = state_heights(*order, n, productive_targets);
  std::vector<std::uint8_t> reachable = reachable_from(dwa.start_state, n, productive_targets);
  HeightBuckets heights = group_by_height(height, reachable, pushed.supports);
  // Bucket sizes are known only after the push and the height walk, so this is the earliest point
  // to decline; no merging has been done yet.
  if (heights.max_size > 64) return std::nullopt;

  std::vector<std::uint32_t> classes(n, NO_CLASS);
  std::vector<PendingClass> pending;
  std::uint32_t next_class = 0;
  for (std::size_t h = 0; h < heights.buckets.size(); ++h) {
    const std::vector<std::uint64_t>& bucket = heights.buckets[h];
    if (bucket.empty()) continue;
    // Height 0 states without productive moves differ only in their final weights, so one class
    // takes them all and no pairwise comparison is run. This relies on the pushed weights of
    // incoming moves being already limited to what each target accepts, as the class unites the
    // final weights.
    bool flat = h == 0 && std::all_of(bucket.begin(), bucket.end(), [&](std::uint64_t s) { return pushed.productive[s].empty(); });
    std::vector<std::uint64_t> groups =
        flat ? std::vector<std::uint64_t>(bucket.size(), 0)
             : pairwise_small_merge(dwa, bucket, pushed.supports, classes, pushed.productive);
    assign_classes(bucket, groups, next_class, classes, pending, [&](StateId s, std::uint32_t c) {
      feed_direct(s, pushed.productive[s], dwa.states[s].final_weight, classes, pending[c]);
    });
  }
  Dwa out = weighted_dwa_minimize_reconstruct(dwa.start_state, classes, std::move(pending));
  if (compile_profile_enabled()) {
    platform::profile_line("weighted_dwa_minimize_small_direct",
                           "input_states=" + count(n) + " input_transitions=" + count(transition_count(dwa)) +
                               " output_states=" + count(out.states.size()) +
                               " output_transitions=" + count(transition_count(out)) +
                               " total_ms=" + platform::format_ms(ms_since(start)));
  }
  return out;
}

// --------------------------------------------------------------- general path

struct MainLine {
  std::uint64_t input_states = 0, input_transitions = 0;
  // `push_ms` also covers counting the input transitions and the topological sort, because the
  // phase clock starts with the total clock.
  double push_ms = 0, productive_ms = 0, heights_ms = 0, reachable_ms = 0, group_ms = 0;
  // The color and merge times are sums over all heights that have candidates.
  double color_ms = 0, merge_ms = 0, reconstruct_ms = 0;
  std::uint64_t max_height = 0, active = 0, max_bucket = 0;
};

void write_main_line(const MainLine& m, const Dwa& out, double total_ms) {
  auto ms = [](double v) { return platform::format_ms(v); };
  platform::profile_line(
      "weighted_dwa_minimize",
      "input_states=" + count(m.input_states) + " input_transitions=" + count(m.input_transitions) +
          " push_ms=" + ms(m.push_ms) + " productive_transitions_ms=" + ms(m.productive_ms) +
          " heights_ms=" + ms(m.heights_ms) + " reachable_from_start_ms=" + ms(m.reachable_ms) +
          " group_by_height_ms=" + ms(m.group_ms) + " color_ms_total=" + ms(m.color_ms) +
          " merge_ms_total=" + ms(m.merge_ms) + " reconstruct_ms=" + ms(m.reconstruct_ms) +
          " max_height=" + count(m.max_height) + " active_states=" + count(m.active) +
          " max_bucket_size=" + count(m.max_bucket) + " output_states=" + count(out.states.size()) +
          " output_transitions=" + count(transition_count(out)) + " total_ms=" + ms(total_ms));
}

// Takes the automaton by value because the push changes its weights. The early returns for a
// cyclic input or a dead start skip the main profile line.
Dwa minimize_general(Dwa dwa, bool order_switch) {
  bool profile = compile_profile_enabled();
  Stopwatch total(profile), phase(profile);
  MainLine line;
  std::size_t n = dwa.states.size();
  line.input_states = n;
  line.input_transitions = transition_count(dwa);

  Stopwatch topo(profile);
  std::optional<std::vector<StateId>> order = topological_state_order(dwa.states);
  // Must come before `general_push`, so that a cyclic automaton goes back with its weights as they
  // were.
  if (!order) return dwa;
  PushCounters push;
  push.topo_ms = topo.ms();
  std::vector<Weight> supports = general_push(dwa, *order, profile, push);
  line.push_ms = phase.ms();
  if (dwa.start_state >= n || ds::weight_is_empty(supports[dwa.start_state])) return dwa_new();

  phase.restart();
  // Filled after the push, so the lists carry the pushed weights. The filter tests the support of
  // the target and not the weight of the move itself.
  ProductiveLists productive(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [label, move] : dwa.states[s].transitions) {
      if (move.target < n && !ds::weight_is_empty(supports[move.target])) {
        productive[s].push_back(ProductiveTransition{move.weight, label, move.target});
      }
    }
  }
  line.productive_ms = phase.ms();
  auto map_targets = [&](StateId s, auto&& f) {
    for (const auto& [label, move] : dwa.states[s].transitions) {
      if (move.target < n) f(move.target);
    }
  };
  phase.restart();
  std::vector<std::uint64_t> height = state_heights(*order, n, map_targets);
  line.heights_ms = phase.ms();
  phase.restart();
  std::vector<std::uint8_t> reachable = reachable_from(dwa.start_state, n, map_targets);
  line.reachable_ms = phase.ms();
  phase.restart();
  HeightBuckets heights = group_by_height(height, reachable, supports);
  line.group_ms = phase.ms();
  line.max_height = heights.buckets.empty() ? 0 : heights.buckets.size() - 1;
  line.active = heights.active;
  line.max_bucket = heights.max_size;

  std::vector<std::uint32_t> classes(n, NO_CLASS);
  std::vector<PendingClass> pending;
  std::uint32_t next_class = 0;
  for (std::size_t h = 0; h < heights.buckets.size(); ++h) {
    const std::vector<std::uint64_t>& bucket = heights.buckets[h];
    if (bucket.empty()) continue;
    Stopwatch height_clock(profile), color(profile);
    // Height 0 alone does not prove that a map is empty, since `map_targets` skips targets outside
    // the state range; hence the explicit test. A single candidate is left to the hybrid merge.
    bool fast = h == 0 && bucket.size() >= 2 &&
                std::all_of(bucket.begin(), bucket.end(), [&](std::uint64_t s) { return dwa.states[s].transitions.empty(); });
    std::vector<std::uint64_t> groups =
        fast ? std::vector<std::uint64_t>(bucket.size(), 0)
             : weighted_dwa_minimize_hybrid(dwa, bucket, supports, classes, productive, order_switch);
    double color_ms = color.ms();
    Stopwatch merge(profile);
    // By the time the members are fed, the whole bucket has its classes and all lower heights are
    // finished, so the class of a target can be looked up directly.
    std::uint64_t colors = assign_classes(bucket, groups, next_class, classes, pending, [&](StateId s, std::uint32_t c) {
      accumulate_class_member(s, c, dwa.states, classes, pending);
    });
    double merge_ms = merge.ms();
    line.color_ms += color_ms;
    line.merge_ms += merge_ms;
    if (profile) {
      platform::profile_line("weighted_dwa_minimize_height",
                             "height=" + count(h) + " candidates=" + count(bucket.size()) + " colors=" + count(colors) +
                                 " fast_height0=" + platform::format_bool(fast) +
                                 " color_ms=" + platform::format_ms(color_ms) +
                                 " merge_ms=" + platform::format_ms(merge_ms) +
                                 " total_ms=" + platform::format_ms(height_clock.ms()));
    }
  }
  phase.restart();
  Dwa out = weighted_dwa_minimize_reconstruct(dwa.start_state, classes, std::move(pending));
  line.reconstruct_ms = phase.ms();
  if (profile) write_main_line(line, out, total.ms());
  return out;
}

void write_reconstruct_line(std::uint64_t states, const ReconstructCounters& c) {
  auto ms = [](double v) { return platform::format_ms(v); };
  platform::profile_line(
      "weighted_dwa_minimize_reconstruct",
      "output_states=" + count(states) + " final_pending_weights=" + count(c.final_pending_weights) +
          " max_final_pending_weights=" + count(c.max_final_pending_weights) +
          " final_batches_over_16=" + count(c.final_batches_over_16) + " final_union_ms=" + ms(c.final_union_ms) +
          " transition_batches=" + count(c.transition_batches) +
          " transition_pending_weights=" + count(c.transition_pending_weights) +
          " max_transition_pending_weights=" + count(c.max_transition_pending_weights) +
          " transition_batches_over_16=" + count(c.transition_batches_over_16) +
          " transition_union_ms=" + ms(c.transition_union_ms) + " insert_ms=" + ms(c.insert_ms));
}

}  // namespace

std::vector<DwaState> reconstruct_dwa_states(std::vector<PendingClass>&& pending, ReconstructCounters& c) {
  std::vector<DwaState> states(pending.size());
  for (std::size_t k = 0; k < pending.size(); ++k) {
    PendingClass& record = pending[k];
    // Read before the union call, which moves the list out of the record.
    std::uint64_t n = record.final_weights.size();
    c.final_pending_weights += n;
    c.max_final_pending_weights = std::max(c.max_final_pending_weights, n);
    if (n > 16) ++c.final_batches_over_16;
    Clock::time_point t0 = Clock::now();
    Weight final_weight = ds::union_weight_vec(std::move(record.final_weights));
    c.final_union_ms += ms_since(t0);
    if (!ds::weight_is_empty(final_weight)) states[k].final_weight = std::move(final_weight);
    for (auto& [label, entry] : record.transitions) {
      auto& [target, weights] = entry;
      std::uint64_t m = weights.size();
      ++c.transition_batches;
      c.transition_pending_weights += m;
      c.max_transition_pending_weights = std::max(c.max_transition_pending_weights, m);
      if (m > 16) ++c.transition_batches_over_16;
      Clock::time_point t1 = Clock::now();
      Weight united = ds::union_weights(std::span<const Weight>(weights));
      // Swapping with a temporary frees the storage at once, where clear() would keep the
      // capacity; big batches thus do not pile up while later labels are processed.
      std::vector<Weight>().swap(weights);
      c.transition_union_ms += ms_since(t1);
      // The move is left out entirely, so the output map has no entry for this label.
      if (ds::weight_is_empty(united)) continue;
      Clock::time_point t2 = Clock::now();
      states[k].transitions[label] = WeightedTarget{target, std::move(united)};
      c.insert_ms += ms_since(t2);
    }
    // Releases the map of this record before the next one is built, instead of holding all of them
    // until `pending` is cleared.
    PendingClass().transitions.swap(record.transitions);
  }
  pending.clear();
  return states;
}

Dwa weighted_dwa_minimize_reconstruct(std::uint64_t start, std::span<const std::uint32_t> classes,
                                      std::vector<PendingClass>&& pending) {
  if (start >= classes.size()) internal_stop("weighted minimization: start state outside the class array");
  ReconstructCounters counters;
  Dwa out;
  out.states = reconstruct_dwa_states(std::move(pending), counters);
  out.start_state = classes[start] == NO_CLASS ? 0 : classes[start];
  if (compile_profile_enabled()) write_reconstruct_line(out.states.size(), counters);
  return out;
}

Dwa weighted_dwa_minimize(Dwa dwa, bool order_switch) {
  if (dwa.states.empty()) return dwa;
  if (!platform::setting_present_fresh("QUARVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT") && dwa.states.size() <= 128) {
    // The attempt gets `dwa` by const reference, and the move into the general path happens only
    // after it has declined.
    if (std::optional<Dwa> out = minimize_small_direct(dwa)) return std::move(*out);
  }
  return minimize_general(std::move(dwa), order_switch);
}

}  // namespace quarvel::automata::weighted_u32
