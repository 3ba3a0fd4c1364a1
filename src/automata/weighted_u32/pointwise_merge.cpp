// The pointwise strategies: classes described TSID by TSID (or TSID run by
// TSID run) through interned behaviour regions, merged greedily where the
// regions of a class and of a group meet.
#include <algorithm>
#include <string>

#include "automata/weighted_u32/internal/group_targets.hpp"
#include "automata/weighted_u32/internal/profile_clock.hpp"
#include "automata/weighted_u32/internal/run_merge.hpp"
#include "automata/weighted_u32/merge_strategies.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/settings.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using internal::GroupTargets;
using internal::Stopwatch;

// One past the largest 32-bit value. Range bounds are kept half-open in 64 bits, so a range that
// ends at 4294967295 gets this bound instead of wrapping to 0.
constexpr std::uint64_t TSID_END = std::uint64_t{1} << 32;

[[noreturn]] void pointwise_index_out_of_range(const char* what, std::uint64_t index, std::uint64_t size) {
  internal_stop(std::string("pointwise merge: index out of range: ") + what + " " + std::to_string(index) + " of " +
                std::to_string(size));
}

// Short lists use an insertion sort and longer ones std::sort; equal integers cannot be told
// apart, so both give the same list. The sort must come first because std::unique drops only
// neighbouring duplicates.
void sort_unique(std::vector<std::uint64_t>& values) {
  if (values.size() < 21) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      for (std::size_t j = i; j > 0 && values[j] < values[j - 1]; --j) std::swap(values[j], values[j - 1]);
    }
  } else {
    std::sort(values.begin(), values.end());
  }
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A forward-only reader of a sorted list of inclusive ranges: `at(x)` for
// ascending x gives the range holding x, or null.
template <class Range>
class RangeCursor {
 public:
  // The cursor views the ranges without owning them, so the list must outlive both the cursor and
  // the pointers that at() returns. The ranges must be disjoint as well as sorted.
  explicit RangeCursor(std::span<const Range> ranges) : ranges_(ranges) {}
  // Passed ranges are never looked at again, so a smaller x after a larger one can miss its range.
  // Over [2,5] and [8,9], at(3) gives the first, at(6) moves on and gives null, and at(8) gives
  // the second.
  const Range* at(std::uint64_t x) {
    while (i_ < ranges_.size() && ranges_[i_].end < x) ++i_;
    return i_ < ranges_.size() && ranges_[i_].start <= x ? &ranges_[i_] : nullptr;
  }
  // The ranges from the cursor on that meet [lo, hi], the cursor left alone.
  template <class F>
  void each_meeting(std::uint64_t lo, std::uint64_t hi, F&& f) const {
    // Works on a copy of the position, so a caller can collect the boundaries of a stretch first
    // and then read the same stretch with at().
    std::size_t k = i_;
    while (k < ranges_.size() && ranges_[k].end < lo) ++k;
    for (; k < ranges_.size() && ranges_[k].start <= hi; ++k) f(ranges_[k]);
  }

 private:
  std::span<const Range> ranges_;
  std::size_t i_ = 0;
};

using EntryCursor = RangeCursor<ds::WeightEntry>;

// The class's weights read together: calls piece(first, last, region) for
// every TSID range of the support on which all of them are constant, in
// ascending order. False when the class cannot be described (the strategy
// declines).
// The per-class decline tests of `for_each_class_piece`, all made before any
// class is described: a decline costs nothing then (heights that hold a FULL
// weight are common, and the answer is a decline either way).
bool describable(const ClassInputs& in) {
  // One FULL weight in any class, be it support, final or transition, declines the whole input.
  for (std::size_t c = 0; c < in.classes(); ++c) {
    const ClassProfile& p = in.profiles[c];
    if (ds::weight_is_full(in.supports[c])) return false;
    if (p.final_weight && ds::weight_is_full(*p.final_weight)) return false;
    for (const auto& [label, w] : p.transitions) {
      if (ds::weight_is_full(w)) return false;
    }
  }
  return true;
}

// Each support entry is cut wherever the final weight or a transition weight starts or ends, and
// each cut piece becomes one region. A false return can come after some pieces have already been
// passed on, so the caller must throw away what it gathered.
template <class Piece>
bool for_each_class_piece(const Weight& support, const ClassProfile& profile, RegionBuilder& builder, Piece&& piece) {
  if (ds::weight_is_full(support)) return false;
  if (profile.final_weight && ds::weight_is_full(*profile.final_weight)) return false;
  for (const auto& [label, w] : profile.transitions) {
    if (ds::weight_is_full(w)) return false;
  }
  std::vector<std::uint32_t> target_class;
  target_class.reserve(profile.transitions.size());
  for (const auto& [label, w] : profile.transitions) {
    // The binary search needs profile.targets sorted by LabelLess. A transition whose label has no
    // target class there makes the class impossible to describe.
    auto it = std::lower_bound(profile.targets.begin(), profile.targets.end(), label,
                               [](const auto& entry, Label l) { return LabelLess{}(entry.first, l); });
    if (it == profile.targets.end() || it->first != label) return false;
    target_class.push_back(it->second);
  }
  std::vector<std::span<const ds::WeightEntry>> entries = collect_transition_weight_entries(profile.transitions);
  std::optional<EntryCursor> final_cursor;
  if (profile.final_weight) final_cursor.emplace((*profile.final_weight)->entries());
  std::vector<EntryCursor> cursors;
  cursors.reserve(entries.size());
  // The cursors, target_class and profile.transitions share one index t, so all three must keep
  // the same order. The cursors live across support entries, which works because those entries
  // ascend.
  for (const auto& list : entries) cursors.emplace_back(list);

  std::vector<std::uint64_t> bounds;
  std::vector<RegionTransition> admitted;
  for (const ds::WeightEntry& s : support->entries()) {
    bounds.assign({s.start, std::uint64_t{s.end} + 1});
    // Clips an entry to the current support entry before recording its two cuts. For support
    // [10,20] and entry [15,30] it adds 15 and 21 to the initial 10 and 21, which gives the pieces
    // [10,14] and [15,20].
    auto add = [&](const ds::WeightEntry& e) {
      std::uint64_t lo = std::max(s.start, e.start), hi = std::min(s.end, e.end);
      if (lo <= hi) {
        bounds.push_back(lo);
        bounds.push_back(hi + 1);
      }
    };
    if (final_cursor) final_cursor->each_meeting(s.start, s.end, add);
    for (const EntryCursor& c : cursors) c.each_meeting(s.start, s.end, add);
    sort_unique(bounds);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      std::uint64_t x = bounds[k], y = bounds[k + 1];
      if (x >= TSID_END) break;
      const ds::WeightEntry* f = final_cursor ? final_cursor->at(x) : nullptr;
      admitted.clear();
      // No weight starts or ends inside a piece, so reading each cursor at its first TSID x
      // answers for the whole piece.
      for (std::size_t t = 0; t < cursors.size(); ++t) {
        if (const ds::WeightEntry* e = cursors[t].at(x)) {
          admitted.push_back(RegionTransition{profile.transitions[t].first, target_class[t], &e->tokens});
        }
      }
      BehaviorRegion region = build_behavior_region(s.tokens, f ? &f->tokens : nullptr, admitted, builder);
      // A null region means that some support token has neither a final nor a transition here, or
      // that there are no support tokens; either way the class is given up.
      if (!region) return false;
      // y is the start of the next piece, so the inclusive end is y - 1.
      piece(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y - 1), std::move(region));
    }
  }
  return true;
}

// Gives the classes in index order unless the switch is on. The order matters because first fit
// depends on which classes have already been placed.
std::vector<std::uint32_t> class_order(std::size_t classes, bool order_switch, std::span<const ClassProfile> profiles,
                                       std::span<const std::uint64_t> entry_counts) {
  std::vector<std::uint32_t> order(classes);
  for (std::size_t c = 0; c < classes; ++c) order[c] = static_cast<std::uint32_t>(c);
  if (order_switch) sort_classes_for_pointwise(order, profiles, entry_counts);
  return order;
}

// Every attempt ends as a target reject, a behaviour reject or a join, so attempts minus both
// rejects is the number of classes that joined an existing group.
struct MergeCounters {
  std::uint64_t group_attempts = 0;
  std::uint64_t target_rejects = 0;
  std::uint64_t behavior_rejects = 0;
};

using internal::count;

// Greedy first fit: each class of `order` joins the first group whose
// targets and behaviour it fits, else founds a new one (`make`); `merge`
// adds its behaviour to the group it joins.
template <class Group, class Fits, class Make, class Merge>
std::vector<Group> first_fit(const std::vector<std::uint32_t>& order, std::span<const ClassProfile> profiles,
                             MergeCounters& counters, Fits&& fits, Make&& make, Merge&& merge) {
  std::vector<Group> groups;
  for (std::uint32_t c : order) {
    const ClassProfile& cp = profiles[c];
    std::size_t chosen = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      ++counters.group_attempts;
      // The target test comes first, so a group with conflicting targets never reaches the
      // behaviour test. Both tests look at what the group has accumulated, not at its members one
      // by one.
      if (groups[g].targets.conflicts(cp.targets)) {
        ++counters.target_rejects;
        continue;
      }
      if (!fits(groups[g], c)) {
        ++counters.behavior_rejects;
        continue;
      }
      chosen = g;
      break;
    }
    if (chosen == groups.size()) groups.push_back(make());
    // Taken only after the possible push_back, which may move the groups and would leave an
    // earlier reference dangling.
    Group& group = groups[chosen];
    // Targets and behaviour must both be folded in before the next class is tried, or that class
    // would be tested against an outdated group.
    group.targets.insert_missing(cp.targets);
    merge(group, c);
    group.members.push_back(c);
  }
  return groups;
}

template <class Group>
std::vector<std::uint64_t> candidate_groups(const ClassInputs& in, const std::vector<Group>& groups) {
  // Goes from candidate to class to group. With exact_class 0, 1, 0 and groups founded by class 1
  // and then class 0, the table is 1, 0 and the result is 1, 0, 1. The order holds each class
  // once, so each initial 0 is overwritten.
  std::vector<std::uint64_t> group_of_class(in.classes(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint32_t c : groups[g].members) group_of_class[c] = g;
  }
  return lookup_group_of_class(in.exact_class, group_of_class);
}


// The fields both pointwise lines end with, from the region cache on.
std::string line_tail(const RegionBuilder& builder, double profile_build_ms, double merge_ms, double total_ms,
                      const MergeCounters& counters) {
  return " region_build_cache_entries=" + count(builder.cache.size()) +
         " region_build_cache_hits=" + count(builder.cache.hits) +
         " region_build_cache_misses=" + count(builder.cache.misses) +
         " profile_build_ms=" + platform::format_ms(profile_build_ms) + " merge_ms=" + platform::format_ms(merge_ms) +
         " total_ms=" + platform::format_ms(total_ms) + " group_attempts=" + count(counters.group_attempts) +
         " target_rejects=" + count(counters.target_rejects) + " behavior_rejects=" + count(counters.behavior_rejects);
}

// A missing or empty region constrains nothing and fits any other. The same pointer means the same
// region, which skips the sweep over its runs.
bool regions_conflict(const BehaviorRegion& a, const BehaviorRegion& b) {
  if (!a || !b || a == b || a->empty() || b->empty()) return false;
  return regions_disagree(*a, *b);
}

// ------------------------------------------------------------ per TSID

struct PointwiseGroup {
  // Class indices, not states; candidate_groups turns them into candidate numbers.
  std::vector<std::uint32_t> members;
  GroupTargets targets;
  PointwiseBehaviorMap map;
};

// Looks up each TSID of the class in the group's map and stops at the first conflict. The cost
// follows the size of the class profile, however many TSIDs the group already covers.
bool behavior_fits(const PointwiseProfile& profile, const PointwiseBehaviorMap& map) {
  if (profile.empty() || (!map.dense && map.sparse.empty())) return true;
  for (const auto& [tsid, region] : profile) {
    if (regions_conflict(region, map.find(tsid))) return false;
  }
  return true;
}

std::uint64_t region_runs(const PointwiseBehaviorMap& map) {
  std::uint64_t runs = 0;
  if (map.dense) {
    // A dense slot can be null, so it is tested before its runs are counted.
    for (const BehaviorRegion& r : map.slots) runs += r ? r->size() : 0;
  } else {
    for (const auto& [tsid, r] : map.sparse) runs += r->size();
  }
  return runs;
}

// -------------------------------------------------------------- per run

struct RangeGroup {
  TsidRuns runs;
  std::vector<std::uint32_t> members;
  GroupTargets targets;
};

// A group's list grows with its members while a class covers few TSIDs, so
// the sweep starts at the first group run that can meet the class.
bool runs_fit(const TsidRuns& group, const TsidRuns& cls) {
  // An empty class fits everywhere, and the test must come first because the search below reads
  // cls[0].
  if (cls.empty()) return true;
  // The binary search needs the group's runs in ascending order. With group runs [0,9], [10,19],
  // [30,39] and a class starting at 25, the first two are skipped because they end before 25.
  auto from = std::partition_point(group.begin(), group.end(), [&](const TsidRun& r) { return r.last < cls[0].first; });
  std::span<const TsidRun> rest(group.data() + (from - group.begin()), group.end() - from);
  return !internal::any_overlapping_pair(rest, std::span<const TsidRun>(cls),
                                         [](const TsidRun& a, const TsidRun& b) { return regions_conflict(a.region, b.region); });
}

std::string trimmed_lower(std::string_view text) {
  std::string out(platform::trim_unicode_space(text));
  // Lowers ASCII letters only; other bytes stay as they are, so multi-byte UTF-8 text is not
  // damaged.
  for (char& ch : out) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return out;
}

// Only the word "auto", in any letter case and with surrounding space allowed, turns this on. An
// absent setting or any other value gives false.
bool ranges_auto() {
  std::optional<std::string> value = platform::read_unicode_setting_fresh("QUARVEL_POINTWISE_TSID_RANGES");
  return value && trimmed_lower(*value) == "auto";
}

}  // namespace

// ------------------------------------------------------------ public helpers

std::size_t RegionBuildCache::Hash::operator()(const Key& key) const {
  platform::MultiplicativeHasher h;
  h.add_word(key.support);
  h.add_word(key.final_tokens);
  for (std::uint64_t w : key.transitions) h.add_word(w);
  return h.finish();
}

// Null means the key is not stored. A pointer to a null region is a hit, since a region without
// runs is cached as null, so callers must tell the two apart.
const BehaviorRegion* RegionBuildCache::find(const Key& key) {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// Cuts the token axis at every range boundary, gives each support piece a behaviour made of a
// final flag and its label and class pairs, and interns the resulting runs. Returns null when a
// support piece has neither, or when the support holds no tokens.
BehaviorRegion build_behavior_region(const ds::TokenSet& support, const ds::TokenSet* final_tokens,
                                     std::span<const RegionTransition> transitions, RegionBuilder& builder) {
  RegionBuildCache::Key key;
  key.support = support.identity();
  key.final_tokens = final_tokens ? final_tokens->identity() : 0;
  for (const RegionTransition& t : transitions) {
    // Label and class share one word, label in the upper 32 bits: label 3 with class 5 gives
    // 0x0000000300000005. The token set's identity follows as a second word, so the order of the
    // transitions is part of the key.
    key.transitions.push_back(std::uint64_t{t.label} << 32 | t.target_class);
    key.transitions.push_back(t.tokens->identity());
  }
  if (const BehaviorRegion* hit = builder.cache.find(key)) {
    ++builder.cache.hits;
    return *hit;
  }
  ++builder.cache.misses;
  std::vector<std::uint64_t> bounds;
  auto add_ranges = [&](const ds::TokenSet& set) {
    for (const ds::TokenRange& r : set->ranges()) {
      bounds.push_back(r.start);
      bounds.push_back(std::uint64_t{r.end} + 1);
    }
  };
  // These bounds are not clipped to the support. With support and final [0,9] and a transition
  // over [5,20], the bounds 0, 5, 10, 21 give [0,4] final only, [5,9] final with the target, and
  // [10,20], which the support test skips.
  add_ranges(support);
  if (final_tokens) add_ranges(*final_tokens);
  for (const RegionTransition& t : transitions) add_ranges(*t.tokens);
  sort_unique(bounds);

  using TokenCursor = RangeCursor<ds::TokenRange>;
  TokenCursor in_support((*support).ranges());
  std::optional<TokenCursor> in_final;
  if (final_tokens) in_final.emplace((**final_tokens).ranges());
  std::vector<TokenCursor> in_transition;
  in_transition.reserve(transitions.size());
  for (const RegionTransition& t : transitions) in_transition.emplace_back((**t.tokens).ranges());

  BehaviorRuns runs;
  Behavior behavior;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::uint64_t x = bounds[k], y = bounds[k + 1];
    if (x >= TSID_END) break;
    if (!in_support.at(x)) continue;
    behavior.final = in_final && in_final->at(x);
    // The behaviour object is reused for each piece, so the targets of the previous piece must be
    // cleared first.
    behavior.targets.clear();
    for (std::size_t t = 0; t < transitions.size(); ++t) {
      if (in_transition[t].at(x)) behavior.targets.emplace_back(transitions[t].label, transitions[t].target_class);
    }
    // Leaves before anything is stored, so the same key is worked out again and counted as another
    // miss if it comes back.
    if (!behavior.final && behavior.targets.empty()) return nullptr;
    std::uint32_t id = builder.behaviors.intern(behavior);
    auto first = static_cast<std::uint32_t>(x), last = static_cast<std::uint32_t>(y - 1);
    // Joins touching runs of equal behaviour, so [0,4] and [5,9] with one id become [0,9]. The
    // same behaviour then yields the same run list however its ranges were cut, which interning
    // relies on. The MAX_U32 test keeps last + 1 from wrapping to 0 and matching a run that starts
    // there.
    if (!runs.empty() && runs.back().behavior == id && runs.back().last != ds::MAX_U32 && runs.back().last + 1 == first) {
      runs.back().last = last;
    } else {
      runs.push_back(BehaviorRun{first, last, id});
    }
  }
  BehaviorRegion region = runs.empty() ? nullptr : builder.regions.intern(std::move(runs));
  // Stored even when the region is null, so an empty support is answered from the cache the next
  // time.
  builder.cache.insert(std::move(key), region);
  return region;
}

// True when some token lies in both regions with different behaviour ids; tokens held by only one
// side do not count. The ids compare meaningfully only if both regions were built with the same
// behaviour interner.
bool regions_disagree(const BehaviorRuns& a, const BehaviorRuns& b) {
  return internal::any_overlapping_pair(std::span<const BehaviorRun>(a), std::span<const BehaviorRun>(b),
                                        [](const BehaviorRun& x, const BehaviorRun& y) { return x.behavior != y.behavior; });
}

std::vector<std::uint64_t> lookup_group_of_class(std::span<const std::uint64_t> classes,
                                                 std::span<const std::uint64_t> group_of_class) {
  std::vector<std::uint64_t> groups;
  groups.reserve(classes.size());
  for (std::uint64_t c : classes) {
    // Checked for each candidate, because a class number beyond the table would read outside it.
    if (c >= group_of_class.size()) pointwise_index_out_of_range("class", c, group_of_class.size());
    groups.push_back(group_of_class[c]);
  }
  return groups;
}

void sort_classes_for_pointwise(std::vector<std::uint32_t>& classes, std::span<const ClassProfile> profiles,
                                std::span<const std::uint64_t> entry_counts) {
  // All indices are checked before sorting, since the comparison reads both tables without a test.
  for (std::uint32_t c : classes) {
    if (c >= profiles.size()) pointwise_index_out_of_range("class profile", c, profiles.size());
    if (c >= entry_counts.size()) pointwise_index_out_of_range("pointwise profile", c, entry_counts.size());
  }
  // Puts classes with more entries first, then those with more targets, then the higher index.
  // With entry counts 5, 9, 5 and equal target counts the order is 1, 2, 0. The index settles
  // every tie between distinct classes, so both sorting branches give the same order.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (entry_counts[a] != entry_counts[b]) return entry_counts[a] > entry_counts[b];
    if (profiles[a].targets.size() != profiles[b].targets.size()) {
      return profiles[a].targets.size() > profiles[b].targets.size();
    }
    return a > b;
  };
  if (classes.size() < 21) {
    for (std::size_t i = 1; i < classes.size(); ++i) {
      for (std::size_t j = i; j > 0 && before(classes[j], classes[j - 1]); --j) std::swap(classes[j], classes[j - 1]);
    }
  } else {
    std::stable_sort(classes.begin(), classes.end(), before);
  }
}

// The spans point into the weights' own entries, one per transition in the same order, so the
// weights must outlive them. Callers rule out FULL weights beforehand.
std::vector<std::span<const ds::WeightEntry>> collect_transition_weight_entries(
    std::span<const std::pair<Label, Weight>> transitions) {
  std::vector<std::span<const ds::WeightEntry>> entries;
  entries.reserve(transitions.size());
  for (const auto& [label, w] : transitions) entries.push_back(w->entries());
  return entries;
}

// ------------------------------------------------------------ strategies

std::optional<std::vector<std::uint64_t>> weighted_dwa_minimize_pointwise(const ClassInputs& in, bool order_switch,
                                                                          bool profile) {
  if (!describable(in)) return std::nullopt;
  Stopwatch total(profile), phase(profile);
  std::size_t classes = in.classes();
  RegionBuilder builder;
  std::vector<PointwiseProfile> profiles(classes);
  // cells adds up over all classes, so the limit applies to the whole input and not to a single
  // class.
  std::uint64_t cells = 0, max_tsid = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    PointwiseProfile& into = profiles[c];
    bool described = for_each_class_piece(in.supports[c], in.profiles[c], builder,
                                          [&](std::uint32_t first, std::uint32_t last, BehaviorRegion region) {
                                            // Counts a piece before expanding it, so a huge range
                                            // is never written out. The return leaves only the
                                            // callback: later pieces are still visited but add
                                            // nothing, and the test after the call declines.
                                            cells += std::uint64_t{last} - first + 1;
                                            if (cells > POINTWISE_PROFILE_CELL_LIMIT) return;
                                            // The counter is 64 bits wide because a 32-bit one
                                            // could never pass a last of 4294967295 and the loop
                                            // would not end.
                                            for (std::uint64_t t = first; t <= last; ++t) {
                                              into.emplace_back(static_cast<std::uint32_t>(t), region);
                                            }
                                            max_tsid = std::max<std::uint64_t>(max_tsid, last);
                                          });
    if (!described || cells > POINTWISE_PROFILE_CELL_LIMIT) return std::nullopt;
  }
  double profile_build_ms = phase.ms();

  // Dense maps hold one slot per TSID up to the largest one in every group;
  // worth it only when the profiles fill at least that many entries and the
  // slots of all groups together stay small.
  bool dense = cells > 0 && max_tsid < 0x10000 && cells >= max_tsid + 1 &&
               classes * (max_tsid + 1) <= POINTWISE_PROFILE_CELL_LIMIT * 2;
  phase.restart();
  std::vector<std::uint64_t> entry_counts(classes);
  // The sort weighs a class by its number of TSID cells here, while the range strategy uses its
  // number of runs.
  for (std::size_t c = 0; c < classes; ++c) entry_counts[c] = profiles[c].size();
  MergeCounters counters;
  std::vector<PointwiseGroup> groups = first_fit<PointwiseGroup>(
      class_order(classes, order_switch, in.profiles, entry_counts), in.profiles, counters,
      [&](const PointwiseGroup& g, std::uint32_t c) { return behavior_fits(profiles[c], g.map); },
      [&] {
        // Every group gets the same kind of map. The dense one needs max_tsid + 1 slots so that
        // max_tsid itself has a place.
        return PointwiseGroup{{}, {}, dense ? PointwiseBehaviorMap::make_dense(max_tsid + 1)
                                            : PointwiseBehaviorMap::make_sparse()};
      },
      [&](PointwiseGroup& g, std::uint32_t c) { merge_profile_into_behavior_map(g.map, profiles[c], builder.regions); });
  double merge_ms = phase.ms();
  std::vector<std::uint64_t> result = candidate_groups(in, groups);
  if (profile) {
    std::uint64_t regions = 0;
    for (const PointwiseGroup& g : groups) regions += region_runs(g.map);
    platform::profile_line(
        "weighted_dwa_minimize_pointwise",
        "candidates=" + count(in.candidates) + " classes=" + count(in.profiles.size()) + " groups=" +
            count(groups.size()) + " behaviors=" + count(builder.behaviors.size()) +
            " interned_regions=" + count(builder.regions.size()) + " regions=" + count(regions) +
            line_tail(builder, profile_build_ms, merge_ms, total.ms(), counters));
  }
  return result;
}

// Keeps whole TSID runs instead of one entry per TSID, so a class with few wide ranges stays
// small. Like the per-TSID strategy, it gives nullopt when a class cannot be described, and it may
// hand the input over to that strategy.
std::optional<std::vector<std::uint64_t>> pointwise_tsid_range_merge(const ClassInputs& in, bool order_switch,
                                                                     bool profile) {
  if (!describable(in)) return std::nullopt;
  Stopwatch total(profile);
  std::size_t classes = in.classes();
  RegionBuilder builder;
  std::vector<TsidRuns> class_runs(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    TsidRuns& into = class_runs[c];
    bool described = for_each_class_piece(in.supports[c], in.profiles[c], builder,
                                          [&](std::uint32_t first, std::uint32_t last, BehaviorRegion region) {
                                            push_tsid_run(into, first, last, std::move(region));
                                          });
    if (!described) return std::nullopt;
  }
  double profile_build_ms = total.ms();
  std::uint64_t profile_ranges = 0, profile_cells = 0;
  for (const TsidRuns& runs : class_runs) {
    profile_ranges += runs.size();
    for (const TsidRun& r : runs) profile_cells += std::uint64_t{r.last} - r.first + 1;
  }
  // Holds four times the number of ranges, capped at UINT64_MAX so that the product cannot wrap to
  // a small number.
  std::uint64_t quarter = profile_ranges > UINT64_MAX / 4 ? UINT64_MAX : 4 * profile_ranges;
  // In auto mode, runs that average fewer than four TSIDs go to the per-TSID strategy. With 10
  // ranges the threshold is 40, so 39 cells fall back and 40 stay here.
  if (ranges_auto() && profile_cells < quarter) {
    if (profile) {
      platform::profile_line("weighted_dwa_minimize_pointwise_ranges_fallback",
                             "candidates=" + count(in.candidates) + " classes=" + count(in.profiles.size()) +
                                 " profile_ranges=" + count(profile_ranges) +
                                 " profile_tsid_cells=" + count(profile_cells) +
                                 " profile_build_ms=" + platform::format_ms(profile_build_ms));
    }
    // The runs are dropped first because the other strategy describes all classes again with a
    // builder of its own. Its answer is returned unchanged, nullopt included.
    class_runs.clear();
    return weighted_dwa_minimize_pointwise(in, order_switch, profile);
  }

  // Started after the fallback decision, so the merge time covers only ordering and grouping.
  Stopwatch merge(profile);
  std::vector<std::uint64_t> run_counts(classes);
  for (std::size_t c = 0; c < classes; ++c) run_counts[c] = class_runs[c].size();
  MergeCounters counters;
  std::vector<RangeGroup> groups = first_fit<RangeGroup>(
      class_order(classes, order_switch, in.profiles, run_counts), in.profiles, counters,
      [&](const RangeGroup& g, std::uint32_t c) { return runs_fit(g.runs, class_runs[c]); }, [] { return RangeGroup{}; },
      [&](RangeGroup& g, std::uint32_t c) { merge_tsid_runs(g.runs, class_runs[c], builder.regions); });
  double merge_ms = merge.ms();
  std::vector<std::uint64_t> result = candidate_groups(in, groups);
  if (profile) {
    std::uint64_t group_ranges = 0, regions = 0;
    for (const RangeGroup& g : groups) {
      group_ranges += g.runs.size();
      // A run without a region adds nothing to the total.
      for (const TsidRun& r : g.runs) regions += r.region ? r.region->size() : 0;
    }
    platform::profile_line(
        "weighted_dwa_minimize_pointwise_ranges",
        "candidates=" + count(in.candidates) + " classes=" + count(in.profiles.size()) + " groups=" +
            count(groups.size()) + " behaviors=" + count(builder.behaviors.size()) +
            " interned_regions=" + count(builder.regions.size()) + " profile_ranges=" + count(profile_ranges) +
            " profile_tsid_cells=" + count(profile_cells) + " group_tsid_ranges=" + count(group_ranges) +
            " regions=" + count(regions) + line_tail(builder, profile_build_ms, merge_ms, total.ms(), counters));
  }
  return result;
}

}  // namespace quarvel::automata::weighted_u32
