/*
 * Unites behaviour regions and gives behaviours and regions an identity by content. The two
 * interners hash the whole content, so a behaviour maps to a small id and a run list to one shared
 * record. A pointwise profile is folded into a group's map TSID by TSID: a vacant place adopts the
 * profile's region, and an occupied one gets the union, which goes back through the interner so
 * that later comparisons can stay pointer comparisons.
 */
#include "automata/weighted_u32/behavior_regions.hpp"

#include "automata/weighted_u32/internal/run_merge.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

// Appends a run, joining it to the last one when that has the same id, does
// not end at 4294967295 and ends right before it.
void emit(BehaviorRuns& out, std::uint32_t first, std::uint32_t last, std::uint32_t behavior) {
  if (!out.empty()) {
    BehaviorRun& tail = out.back();
    // With a tail of 0 to 4 and id 2, a run 5 to 9 of id 2 stretches it to 0 to 9; a run starting
    // at 6 stays separate. The test against the maximum keeps the addition from wrapping to 0.
    if (tail.behavior == behavior && tail.last != ds::MAX_U32 && tail.last + 1 == first) {
      tail.last = last;
      return;
    }
  }
  out.push_back(BehaviorRun{first, last, behavior});
}

BehaviorRegion united(const BehaviorRegion& existing, const BehaviorRegion& added, RegionInterner& interner) {
  return interner.intern(union_behavior_regions(*existing, *added));
}

}  // namespace

std::size_t BehaviorInterner::Hash::operator()(const Behavior& b) const {
  platform::MultiplicativeHasher h;
  h.add_word(b.final ? 1 : 0);
  h.add_word(b.targets.size());
  for (auto [label, target] : b.targets) {
    h.add_word(label);
    h.add_word(target);
  }
  return h.finish();
}

std::uint32_t BehaviorInterner::intern(const Behavior& behavior) {
  // The candidate id is the size before insertion, so ids run 0, 1, 2 without gaps; a known
  // behaviour keeps its id and the candidate is dropped.
  return ids_.try_emplace(behavior, static_cast<std::uint32_t>(ids_.size())).first->second;
}

std::size_t RegionInterner::Hash::operator()(const BehaviorRuns& runs) const {
  platform::MultiplicativeHasher h;
  h.add_word(runs.size());
  for (const BehaviorRun& r : runs) {
    h.add_word(r.first);
    h.add_word(r.last);
    h.add_word(r.behavior);
  }
  return h.finish();
}

BehaviorRegion RegionInterner::intern(BehaviorRuns&& runs) {
  auto it = regions_.find(runs);
  if (it != regions_.end()) return it->second;
  // The record copies the runs because the next step moves the original into the map key, so
  // copying has to come first.
  auto region = std::make_shared<const BehaviorRuns>(runs);
  regions_.emplace(std::move(runs), region);
  return region;
}

BehaviorRegion PointwiseBehaviorMap::find(std::uint32_t tsid) const {
  if (dense) return tsid < slots.size() ? slots[tsid] : nullptr;
  auto it = sparse.find(tsid);
  return it == sparse.end() ? nullptr : it->second;
}

BehaviorRuns union_behavior_regions(std::span<const BehaviorRun> first, std::span<const BehaviorRun> second) {
  BehaviorRuns out;
  out.reserve(first.size() + second.size());
  internal::merge_run_lists(
      first, second, [&](const BehaviorRun& r, std::uint32_t lo, std::uint32_t hi) { emit(out, lo, hi, r.behavior); },
      [&](const BehaviorRun& f, const BehaviorRun&, std::uint32_t lo, std::uint32_t hi) { emit(out, lo, hi, f.behavior); });
  return out;
}

void merge_profile_into_behavior_map(PointwiseBehaviorMap& map, const PointwiseProfile& profile,
                                     RegionInterner& interner) {
  // A profile must not hold null regions, since a union dereferences both sides.
  for (const auto& [tsid, region] : profile) {
    BehaviorRegion* slot = nullptr;
    if (map.dense) {
      if (tsid >= map.slots.size()) internal_stop("dense pointwise behavior map must cover every profile TSID");
      slot = &map.slots[tsid];
    } else {
      slot = &map.sparse[tsid];
    }
    // Regions from one interner that are equal are the same pointer, so the union is computed just
    // for regions that differ.
    if (*slot == nullptr) {
      *slot = region;
    } else if (*slot != region) {
      *slot = united(*slot, region, interner);
    }
  }
}

}  // namespace quarvel::automata::weighted_u32
