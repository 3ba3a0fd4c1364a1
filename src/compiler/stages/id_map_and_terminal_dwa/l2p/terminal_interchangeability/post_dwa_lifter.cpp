/*
 * Turns weights keyed by ordinary TSIDs into weights keyed by final TSIDs, for one transport mode
 * or a list of modes. Setup derives the class of the final TSIDs, groups them into runs and
 * records where the served modes read differently. A lift starts from the base lift along those
 * runs and then overrides only the deviating TSIDs; a lift for several modes also limits what a
 * mode reads to that mode's entry. The three caches and the coordinate plans live in the lifter
 * and fill as lifts are asked for, so setup must come first. The functions at the end use mode
 * lifts to choose the member modes with a non-empty start and to collect their start weights.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/post_dwa_lifter.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads the clock only while the lifter is timed.
Clock::time_point timer_start(const TiPostDwaLifter& lifter) {
  // The default time point is never measured against, because add_elapsed tests the same flag
  // before it subtracts.
  return lifter.timing ? Clock::now() : Clock::time_point{};
}
void add_elapsed(const TiPostDwaLifter& lifter, double& slot, Clock::time_point start) {
  if (lifter.timing) slot += ms_since(start);
}

// Folds two cases into -1: a state past the end of the table and a state marked NO_CLASS. Callers
// therefore test only for a negative class.
std::int32_t ordinary_class_of(std::span<const std::uint32_t> classes, std::uint32_t state) {
  if (state >= classes.size() || classes[state] == NO_CLASS) return -1;
  const std::uint32_t c = classes[state];
  // A class above INT32_MAX would turn negative in the cast and be taken for a state without a
  // class, so the compile stops instead.
  if (c > static_cast<std::uint32_t>(INT32_MAX)) {
    internal_stop("ordinary TSID " + std::to_string(c) + " is beyond the classes the TI post-DWA lifter can hold");
  }
  return static_cast<std::int32_t>(c);
}

// A negative class ends the current run and belongs to none, so one class can fill two runs. For
// classes {0, 0, -1, 0, 2} the runs (start, last, class) are (0, 1, 0), (3, 3, 0) and (4, 4, 2).
// Both ends are inclusive.
std::vector<ds::CoordinateRun> coordinate_runs_of(const std::vector<std::int32_t>& classes) {
  std::vector<ds::CoordinateRun> runs;
  const auto n = static_cast<std::uint32_t>(classes.size());
  for (std::uint32_t i = 0; i < n;) {
    if (classes[i] < 0) {
      ++i;
      continue;
    }
    std::uint32_t last = i;
    while (last + 1 < n && classes[last + 1] == classes[i]) ++last;
    runs.push_back({i, last, classes[i]});
    i = last + 1;
  }
  return runs;
}

// The base lift never steps back through the weight's entries: a run whose
// class is below an earlier run's would read nothing and lose its tokens.
void check_runs_never_decrease(const std::vector<ds::CoordinateRun>& runs) {
  // Comparing neighbours is enough to order the whole list. Equal neighbours are allowed, since a
  // TSID without a class can split one class into two runs.
  for (std::size_t k = 1; k < runs.size(); ++k) {
    if (runs[k].klass >= runs[k - 1].klass) continue;
    internal_stop("TI post-DWA lift needs coordinate-run classes that never decrease along the final TSIDs: "
                  "final TSID " + std::to_string(runs[k].start) + " has class " + std::to_string(runs[k].klass) +
                  " after class " + std::to_string(runs[k - 1].klass));
  }
}

// Needed after the override walk, which meets source classes in the order of the overrides and so
// appends TSIDs out of order.
void sort_by_tsid(std::vector<ModeDeviation>& deviations) {
  std::sort(deviations.begin(), deviations.end(),
            [](const ModeDeviation& a, const ModeDeviation& b) { return a.tsid < b.tsid; });
}

// Borrows everything it holds. final_classes refers to the vector inside the lifter under
// construction, which must not change while deviations are computed.
struct DeviationInputs {
  std::span<const std::uint32_t> classes;
  std::span<const std::uint32_t> sources;
  const std::vector<std::int32_t>& final_classes;
};

// Modes of the quotient form that share their class and output tables
// deviate only where an override moves a source class: when the tables
// alone reproduce the ordinary classes, an inverse index from source class
// to final TSIDs finds every deviation through the overrides. Returns the
// modes it settled.
std::vector<std::uint8_t> quotient_group_deviations(const DeviationInputs& in, const std::vector<TransportMode>& modes,
                                                    std::span<const std::uint32_t> serve,
                                                    std::vector<std::vector<ModeDeviation>>& out) {
  // Stays 0 for a mode this function can't settle; build_ti_post_dwa_lifter then scans that mode
  // TSID by TSID.
  std::vector<std::uint8_t> done(modes.size(), 0);
  platform::FlatHashMap<std::pair<std::uintptr_t, std::uintptr_t>, std::size_t, platform::MultiplicativeHash> index;
  std::vector<std::vector<std::uint32_t>> groups;
  for (const std::uint32_t k : serve) {
    // Mode 0 is the ordinary reading, so its deviation list stays empty.
    if (k == 0) continue;
    const auto* q = std::get_if<QuotientCoordinates>(&ti_at(modes, k).map.kind);
    if (q == nullptr || !q->class_of || !q->class_output) continue;
    // Groups by the address of the two tables, not by their content. Equal tables held as separate
    // objects land in separate groups, which costs repeated work but gives the same deviations.
    const auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(q->class_of.get()),
                                    reinterpret_cast<std::uintptr_t>(q->class_output.get()));
    const auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  const std::size_t tsids = in.sources.size();
  for (const std::vector<std::uint32_t>& group : groups) {
    const auto& first = std::get<QuotientCoordinates>(modes[group.front()].map.kind);
    const std::vector<std::uint32_t>& class_of = *first.class_of;
    const std::vector<std::uint32_t>& output = *first.class_output;
    std::vector<std::uint32_t> source_class(tsids);
    // Tests whether the shared tables, with no overrides, give the final class at all final TSIDs.
    // Only then can a deviation come from an override alone. The loop stops at the first mismatch
    // and leaves source_class partly filled, which does no harm because the group is then skipped.
    bool agrees = true;
    for (std::size_t i = 0; i < tsids && agrees; ++i) {
      source_class[i] = ti_at(class_of, in.sources[i]);
      agrees = ordinary_class_of(in.classes, ti_at(output, source_class[i])) == in.final_classes[i];
    }
    if (!agrees) continue;
    // Final TSIDs per source class, ascending within each.
    std::vector<std::uint32_t> offsets(output.size() + 1, 0);
    // Counting sort of the final TSIDs by source class. With source_class {1, 0, 1} and two
    // classes the counts are {0, 1, 2}, the running sums make offsets {0, 1, 3}, and members
    // becomes {1, 0, 2}: class 0 owns slot 0, class 1 owns slots 1 and 2.
    for (const std::uint32_t c : source_class) ++offsets[c + 1];
    for (std::size_t c = 0; c < output.size(); ++c) offsets[c + 1] += offsets[c];
    std::vector<std::uint32_t> members(tsids);
    // A moving copy of the start offsets, so that offsets itself stays intact for the range
    // lookups below.
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t i = 0; i < tsids; ++i) members[fill[source_class[i]]++] = i;
    for (const std::uint32_t k : group) {
      const auto* q = std::get_if<QuotientCoordinates>(&modes[k].map.kind);
      if (q == nullptr) internal_stop("direct quotient transport must expose deviations");
      std::vector<ModeDeviation>& deviations = out[k];
      // A mode without overrides reads exactly as the shared tables do, so it is settled with an
      // empty list.
      if (q->overrides) {
        for (const auto& [from, to] : *q->overrides) {
          // An override for a source class that no final TSID comes from can't change a reading.
          if (from >= output.size() || offsets[from] == offsets[from + 1]) continue;
          // The override replaces the source class by `to`, so one lookup gives the new ordinary
          // class for all final TSIDs of `from`.
          const std::int32_t c = ordinary_class_of(in.classes, ti_at(*q->class_output, to));
          for (std::uint32_t p = offsets[from]; p < offsets[from + 1]; ++p) {
            const std::uint32_t i = members[p];
            // Moving to another source class may still end in the same ordinary class. That is no
            // deviation, and leaving it out keeps the override lists of later lifts short.
            if (c != in.final_classes[i]) deviations.push_back({i, c});
          }
        }
      }
      sort_by_tsid(deviations);
      // Set even when the list is empty; otherwise the general scan would run for a mode already
      // known to have no deviations.
      done[k] = 1;
    }
  }
  return done;
}

// The fallback for modes that the group index did not settle: it maps the source of each final
// TSID through the mode and compares classes. TSIDs are visited in ascending order, so the list
// needs no sorting.
void general_deviations(const DeviationInputs& in, const TransportMode& mode, std::vector<ModeDeviation>& out) {
  for (std::uint32_t i = 0; i < in.sources.size(); ++i) {
    const std::int32_t c = ordinary_class_of(in.classes, map_scanner_coordinate(mode.map, in.sources[i]));
    if (c != in.final_classes[i]) out.push_back({i, c});
  }
}

// The deviation figures leave out mode 0, while active_modes is the length of the whole list and
// counts it when it is there.
void print_setup_lines(const TiPostDwaLifter& lifter, std::span<const std::uint32_t> serve) {
  const std::string tsids = std::to_string(lifter.final_classes.size());
  const std::string runs = std::to_string(lifter.coordinate_runs.size());
  platform::profile_line("ti_post_dwa_lifter_setup", "final_sources=" + tsids + " coordinate_runs=" + runs);
  std::uint64_t nonempty = 0, total = 0, longest = 0;
  for (const std::uint32_t k : serve) {
    if (k == 0) continue;
    const std::uint64_t n = lifter.mode_deviations[k].size();
    nonempty += n > 0;
    total += n;
    longest = std::max(longest, n);
  }
  platform::profile_line("ti_post_dwa_lifter",
                         "final_tsids=" + tsids + " coordinate_runs=" + runs +
                             " active_modes=" + std::to_string(serve.size()) +
                             " nonempty_modes=" + std::to_string(nonempty) + " total_deviations=" +
                             std::to_string(total) + " max_deviations=" + std::to_string(longest));
}

// The list is sorted as unsigned numbers, so the class must be cast the same way before the binary
// search. In {3, 7, 4294967295} class -1 is found at position 2. A missing class means the plan
// was built wrongly, and the compile stops with the caller's message.
std::uint32_t plan_position(const std::vector<std::uint32_t>& classes, std::int32_t klass, const char* lost) {
  const auto value = static_cast<std::uint32_t>(klass);
  const auto it = std::lower_bound(classes.begin(), classes.end(), value);
  if (it == classes.end() || *it != value) internal_stop(lost);
  return static_cast<std::uint32_t>(it - classes.begin());
}

struct ClassListHash {
  std::size_t operator()(const absl::InlinedVector<std::int32_t, 6>& key) const {
    platform::MultiplicativeHasher h;
    for (const std::int32_t c : key) h.add_word(static_cast<std::uint32_t>(c));
    h.add_word(key.size());
    return platform::fold_for_table(h.finish());
  }
};

// A mode that is not served has an empty deviation list, just like one that never deviates.
// Without this check its lift would silently come out as the base lift.
void check_served(const TiPostDwaLifter& lifter, std::uint32_t mode) {
  if (ti_at(lifter.served, mode) == 0) {
    internal_stop("TI post-DWA lifter was not set up for transport mode " + std::to_string(mode));
  }
}

// Per deviating final TSID, the class each mode of the list reads there;
// TSIDs with one class vector share a signature.
GroupCoordinatePlan build_group_coordinate_plan(const TiPostDwaLifter& lifter, std::span<const std::uint32_t> modes) {
  struct Reading {
    std::uint32_t tsid;
    std::uint32_t position;
    std::int32_t klass;
  };
  std::vector<Reading> readings;
  for (std::uint32_t p = 0; p < modes.size(); ++p) {
    // Mode 0 may be listed without being served, as it has no deviations to miss.
    if (modes[p] != 0) check_served(lifter, modes[p]);
    for (const ModeDeviation& d : ti_at(lifter.mode_deviations, modes[p])) readings.push_back({d.tsid, p, d.klass});
  }
  std::sort(readings.begin(), readings.end(), [](const Reading& a, const Reading& b) {
    return a.tsid != b.tsid ? a.tsid < b.tsid : a.position < b.position;
  });
  using ClassList = absl::InlinedVector<std::int32_t, 6>;  // base class, then one per mode
  platform::FlatHashMap<ClassList, std::uint32_t, ClassListHash> signature_of;
  std::vector<ClassList> lists;
  GroupCoordinatePlan plan;
  std::vector<std::uint32_t> classes;
  for (std::size_t r = 0; r < readings.size();) {
    const std::uint32_t t = readings[r].tsid;
    const std::int32_t base = ti_at(lifter.final_classes, t);
    // Modes that don't deviate here read the ordinary class, so the list starts filled with it and
    // only deviating slots are overwritten. For three modes, base class 5 and a third mode that
    // reads class 2, the list becomes {5, 5, 5, 2}.
    ClassList list(modes.size() + 1, base);
    for (; r < readings.size() && readings[r].tsid == t; ++r) list[readings[r].position + 1] = readings[r].klass;
    // lists and plan.signatures grow together, so one number indexes both.
    const auto [it, fresh] = signature_of.try_emplace(list, static_cast<std::uint32_t>(lists.size()));
    if (fresh) {
      lists.push_back(list);
      plan.signatures.emplace_back();
      for (const std::int32_t c : list) classes.push_back(static_cast<std::uint32_t>(c));
    }
    // Readings are sorted by TSID, which keeps this list ascending and free of duplicates.
    plan.signatures[it->second].tsids.push_back(t);
  }
  // Positions can be handed out only after this sort and dedupe, since both move classes around.
  // That is why signatures are completed in a second loop.
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  for (std::size_t s = 0; s < lists.size(); ++s) {
    GroupCoordinatePlan::Signature& signature = plan.signatures[s];
    signature.base = plan_position(classes, lists[s][0], "group-plan base coordinate must be retained");
    // Slot 0 is the base, so modes start at 1. With plan classes {2, 5} the list {5, 5, 5, 2}
    // gives base 1 and mode_classes {1, 1, 0}.
    for (std::size_t p = 1; p < lists[s].size(); ++p) {
      signature.mode_classes.push_back(
          plan_position(classes, lists[s][p], "group-plan alternate coordinate must be retained"));
    }
  }
  plan.plan_classes = std::move(classes);
  return plan;
}

// The key is the list in its given order, because mode_classes follows that order: {1, 2} and {2,
// 1} have separate plans. Lists of fewer than two modes are not built, so they fail the lookup
// below. The result refers into the lifter's table, and lift_group_weight finishes with it before
// another plan can be added.
const GroupCoordinatePlan& prepare_group_coordinate_plan(TiPostDwaLifter& lifter,
                                                         std::span<const std::uint32_t> modes) {
  std::vector<std::uint32_t> key(modes.begin(), modes.end());
  if (modes.size() >= 2 && !lifter.coordinate_plans.contains(key)) {
    GroupCoordinatePlan plan = build_group_coordinate_plan(lifter, modes);
    lifter.coordinate_plans.emplace(key, std::move(plan));
  }
  const auto it = lifter.coordinate_plans.find(key);
  if (it == lifter.coordinate_plans.end()) internal_stop("prepared group coordinate plan must be retained");
  return it->second;
}

// Per lift call: intersections of a read token set with a mode's entry set.
class EntryIntersections {
 public:
  // A missing result is remembered like any other, so the same pair of sets is not intersected
  // twice within a lift.
  std::optional<ds::TokenSet> get(const ds::TokenSet& read, const ds::TokenSet& entry) {
    const auto key = std::make_pair(read.identity(), entry.identity());
    const auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    std::optional<ds::TokenSet> both = ds::intersect_token_sets(read, entry);
    memo_.emplace(key, both);
    return both;
  }

 private:
  platform::FlatHashMap<std::pair<std::uintptr_t, std::uintptr_t>, std::optional<ds::TokenSet>,
                        platform::MultiplicativeHash>
      memo_;
};

// The union over the modes of what each reads at `tsid` within its entry.
ds::TokenSet owned_reading(std::uint32_t tsid, const GroupCoordinatePlan::Signature& signature,
                           const std::vector<ds::TokenSet>& sets, std::span<const ds::Weight> mode_entries,
                           EntryIntersections& intersections) {
  std::optional<ds::TokenSet> united;
  for (std::size_t p = 0; p < signature.mode_classes.size(); ++p) {
    const ds::TokenSet& read = sets[signature.mode_classes[p]];
    // Nothing can come of an empty reading, so the entry lookup is spared.
    if (read->empty()) continue;
    std::optional<ds::TokenSet> part;
    // A full entry restricts nothing, so the reading passes through unchanged.
    if (ds::weight_is_full(mode_entries[p])) {
      part = read;
    } else if (const std::optional<ds::TokenSet> entry = ds::weight_token_set_for_tsid(mode_entries[p], tsid)) {
      part = intersections.get(read, *entry);
    }
    // Either the mode's entry has no set at this TSID or the intersection gave none.
    if (!part) continue;
    united = united ? ds::union_token_sets(*united, *part) : *part;
  }
  // An explicit empty set is returned when no mode contributes. The caller needs it as an override
  // to clear what the base lift put at this TSID.
  return united ? *united : ds::empty_token_set();
}

// Points into the cache. Callers copy the result out at once, before a later insert could move it.
const LiftedWeight* find_lift(const platform::FlatHashMap<LiftKey, LiftedWeight, LiftKeyHash>& cache,
                              const LiftKey& key) {
  const auto it = cache.find(key);
  return it == cache.end() ? nullptr : &it->second;
}

}  // namespace

std::size_t LiftKeyHash::operator()(const LiftKey& key) const {
  platform::MultiplicativeHasher h;
  h.add_word(key.weight);
  h.add_word(key.second);
  h.add_word(key.third);
  return platform::fold_for_table(h.finish());
}

std::size_t ModeListHash::operator()(const std::vector<std::uint32_t>& modes) const {
  platform::MultiplicativeHasher h;
  for (const std::uint32_t m : modes) h.add_word(m);
  h.add_word(modes.size());
  return platform::fold_for_table(h.finish());
}

TiPostDwaLifter build_ti_post_dwa_lifter(std::span<const std::uint32_t> ordinary_classes,
                                         std::span<const std::uint32_t> final_sources,
                                         const std::vector<TransportMode>& modes, std::span<const std::uint32_t> serve) {
  TiPostDwaLifter lifter;
  // Read once here and stored, so the timers and profile lines of this lifter all follow one
  // answer.
  lifter.timing = platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING");
  lifter.final_classes.reserve(final_sources.size());
  for (const std::uint32_t source : final_sources) {
    lifter.final_classes.push_back(ordinary_class_of(ordinary_classes, source));
  }
  lifter.coordinate_runs = coordinate_runs_of(lifter.final_classes);
  // Comes before any lift can be made, so no weight is read through runs in a wrong order.
  check_runs_never_decrease(lifter.coordinate_runs);
  lifter.mode_deviations.resize(modes.size());
  lifter.served.assign(modes.size(), 0);
  for (const std::uint32_t k : serve) {
    // The result is dropped; the call is there for its range check on the mode before the plain
    // index below.
    ti_at(lifter.served, k);
    lifter.served[k] = 1;
  }
  const DeviationInputs in{ordinary_classes, final_sources, lifter.final_classes};
  // The shared-table path goes first and reports what it settled; the loop below scans only the
  // remaining modes.
  const std::vector<std::uint8_t> done = quotient_group_deviations(in, modes, serve, lifter.mode_deviations);
  for (const std::uint32_t k : serve) {
    if (k != 0 && done[k] == 0) general_deviations(in, modes[k], lifter.mode_deviations[k]);
  }
  if (lifter.timing) print_setup_lines(lifter, serve);
  return lifter;
}

void keep_served_modes(TiPostDwaLifter& lifter, std::span<const std::uint32_t> serve) {
  std::vector<std::uint8_t> kept(lifter.served.size(), 0);
  for (const std::uint32_t k : serve) {
    ti_at(kept, k);
    kept[k] = 1;
  }
  for (std::uint32_t k = 0; k < kept.size(); ++k) {
    // Modes are only removed here. A listed mode that was not served before stays unserved, and
    // lifting through it still stops at check_served.
    if (kept[k] != 0 || lifter.served[k] == 0) continue;
    lifter.served[k] = 0;
    lifter.mode_deviations[k] = {};
  }
  // Lifts through a dropped mode can no longer be asked for; the others
  // stay right, since a lift reads only its weight and its mode's
  // deviations.
  for (auto it = lifter.mode_cache.begin(); it != lifter.mode_cache.end();) {
    // The second word of a mode_cache key is the mode. Base lifts depend on no mode, so base_cache
    // is kept whole.
    if (kept[it->first.second] == 0) {
      // The iterator moves on before its old element is erased.
      lifter.mode_cache.erase(it++);
    } else {
      ++it;
    }
  }
  if (lifter.timing) print_setup_lines(lifter, serve);
}

ds::Weight lift_base_weight(TiPostDwaLifter& lifter, const ds::Weight& weight) {
  // A full or empty weight reads the same whatever the class, so it is returned unchanged. A full
  // one therefore stays full even at final TSIDs that have no class.
  if (ds::weight_is_empty(weight) || ds::weight_is_full(weight)) return weight;
  const LiftKey key{weight.identity(), 0, 0};
  if (const LiftedWeight* hit = find_lift(lifter.base_cache, key)) return hit->result;
  ds::Weight lifted = ds::weight_from_coordinate_runs(weight, lifter.coordinate_runs);
  // The entry handle is left empty because the key's third word is 0 and names no entry.
  lifter.base_cache.emplace(key, LiftedWeight{weight, {}, lifted});
  return lifted;
}

// Starts from the base lift and replaces the token sets at the mode's deviations. If a final TSID
// has class 4 and the mode reads class 1 there, it gets the weight's set for ordinary TSID 1 in
// place of that for 4.
ds::Weight lift_mode_weight(TiPostDwaLifter& lifter, const ds::Weight& weight, std::uint32_t mode) {
  const std::vector<ModeDeviation>& deviations = ti_at(lifter.mode_deviations, mode);
  if (mode == 0 || ds::weight_is_empty(weight) || ds::weight_is_full(weight)) return lift_base_weight(lifter, weight);
  check_served(lifter, mode);
  const LiftKey key{weight.identity(), mode, 0};
  if (const LiftedWeight* hit = find_lift(lifter.mode_cache, key)) return hit->result;
  ds::Weight lifted = lift_base_weight(lifter, weight);
  if (!deviations.empty()) {
    std::vector<ds::TsidOverride> overrides;
    overrides.reserve(deviations.size());
    for (const ModeDeviation& d : deviations) {
      // Reads the original weight, since klass is an ordinary TSID and the lifted weight is keyed
      // by final ones. A class of -1 needs an explicit empty set, or the tokens from the base lift
      // would remain.
      overrides.push_back(
          {d.tsid, d.klass < 0 ? ds::empty_token_set() : ds::weight_token_set_at(weight, static_cast<std::uint32_t>(d.klass))});
    }
    lifted = ds::weight_with_overrides(lifted, overrides);
  }
  // A mode without deviations is cached too, with the base lift as its result.
  lifter.mode_cache.emplace(key, LiftedWeight{weight, {}, lifted});
  return lifted;
}

ds::Weight lift_group_weight(TiPostDwaLifter& lifter, const ds::Weight& weight, std::uint64_t mode_set,
                             std::span<const std::uint32_t> modes, std::span<const ds::Weight> mode_entries,
                             const ds::Weight& entry) {
  ti_check_equal(mode_entries.size(), modes.size(), "every mode of a TI mode set must have its entry weight");
  if (modes.empty()) internal_stop("prepared group coordinate plan must be retained");
  // With a full weight each mode reads everything, so the union over the modes is just the entry;
  // with an empty one nothing is left. Neither needs a plan.
  if (ds::weight_is_empty(weight) || ds::weight_is_full(weight)) return ds::intersect_weights(weight, entry);
  // One mode needs no union, and a plan exists only for two or more. This result is not kept in
  // group_cache, though the mode lift inside it is memoized.
  if (modes.size() == 1) return ds::intersect_weights(lift_mode_weight(lifter, weight, modes[0]), mode_entries[0]);
  const LiftKey key{weight.identity(), mode_set, entry.identity()};
  if (const LiftedWeight* hit = find_lift(lifter.group_cache, key)) return hit->result;

  Clock::time_point step = timer_start(lifter);
  const ds::Weight base = lift_base_weight(lifter, weight);
  add_elapsed(lifter, lifter.group_base_ms, step);
  step = timer_start(lifter);
  const GroupCoordinatePlan& plan = prepare_group_coordinate_plan(lifter, modes);
  add_elapsed(lifter, lifter.group_plan_ms, step);

  step = timer_start(lifter);
  // Fetches the set of each plan class once; signatures then refer to them by position.
  const std::vector<ds::TokenSet> sets = ds::weight_token_sets_at(weight, plan.plan_classes);
  std::vector<ds::TsidOverride> overrides;
  EntryIntersections intersections;
  for (const GroupCoordinatePlan::Signature& signature : plan.signatures) {
    const ds::TokenSet& base_set = sets[signature.base];
    // Compares token sets, not classes. Two classes may hold the same set in this particular
    // weight, and then a signature that deviates by class needs no override here.
    const bool all_base = std::all_of(signature.mode_classes.begin(), signature.mode_classes.end(),
                                      [&](std::uint32_t p) { return ds::same_token_set(sets[p], base_set); });
    // Where every mode reads the ordinary class, the base lift within the
    // entry is already each mode's reading within its own entry.
    if (all_base) continue;
    // The readings are shared by the whole signature, but an entry can differ from TSID to TSID,
    // so the union is formed per TSID.
    for (const std::uint32_t t : signature.tsids) {
      overrides.push_back({t, owned_reading(t, signature, sets, mode_entries, intersections)});
    }
  }
  // Signatures come in order of first appearance and their TSIDs interleave: {2, 9} followed by
  // {4} appends 2, 9, 4, which must become 2, 4, 9.
  std::sort(overrides.begin(), overrides.end(),
            [](const ds::TsidOverride& a, const ds::TsidOverride& b) { return a.tsid < b.tsid; });
  add_elapsed(lifter, lifter.group_signature_ms, step);

  step = timer_start(lifter);
  // The overrides go in before the intersection: the base lift may be empty
  // where a mode still reads tokens.
  ds::Weight lifted = ds::intersect_weights(ds::weight_with_overrides(base, overrides), entry);
  add_elapsed(lifter, lifter.group_apply_ms, step);
  lifter.group_cache.emplace(key, LiftedWeight{weight, entry, lifted});
  return lifted;
}

namespace {

// Finds the start edge by the label of the member the mode reconstructs. A mode that reconstructs
// none, or a start state without that edge, stops the compile. The result refers into `start`,
// which must outlive it unchanged.
const automata::WeightedTarget& representative_start_edge(const std::vector<TransportMode>& modes,
                                                          const automata::DwaState& start, std::uint32_t mode) {
  const TransportMode& m = ti_at(modes, mode);
  if (!m.reconstructs) internal_stop("non-ordinary TI transport mode must reconstruct one member");
  const auto it = start.transitions.find(m.reconstructs->first);
  if (it == start.transitions.end()) internal_stop("active TI member mode must have its representative start edge");
  return it->second;
}

}  // namespace

// The lifts made for this test stay in the mode cache, so collect_member_start_lifts gets them
// without new work for the modes that remain.
std::vector<std::uint32_t> keep_active_member_modes(std::span<const std::uint32_t> candidates,
                                                    const std::vector<TransportMode>& modes,
                                                    const automata::DwaState& start, TiPostDwaLifter& lifter) {
  std::vector<std::uint32_t> active;
  for (const std::uint32_t k : candidates) {
    if (k != 0) {
      const automata::WeightedTarget& edge = representative_start_edge(modes, start, k);
      if (ds::weight_is_empty(lift_mode_weight(lifter, edge.weight, k))) continue;
    }
    active.push_back(k);
  }
  return active;
}

// Gives one lift per listed mode, in list order, and keeps empty ones. There is no exception for
// mode 0 here, so the list should hold member modes only.
std::vector<MemberStartLift> collect_member_start_lifts(std::span<const std::uint32_t> member_modes,
                                                        const std::vector<TransportMode>& modes,
                                                        const automata::DwaState& start, TiPostDwaLifter& lifter) {
  std::vector<MemberStartLift> lifts;
  lifts.reserve(member_modes.size());
  for (const std::uint32_t k : member_modes) {
    const automata::WeightedTarget& edge = representative_start_edge(modes, start, k);
    lifts.push_back({k, edge.target, lift_mode_weight(lifter, edge.weight, k)});
  }
  return lifts;
}

// These are current table sizes, not numbers of calls: cache hits and the shortcuts for empty or
// full weights add nothing, and keep_served_modes can lower the mode count.
TiPostDwaLifterFigures post_dwa_lifter_figures(const TiPostDwaLifter& lifter) {
  return {lifter.base_cache.size(), lifter.mode_cache.size(), lifter.group_cache.size(),
          lifter.coordinate_plans.size()};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
