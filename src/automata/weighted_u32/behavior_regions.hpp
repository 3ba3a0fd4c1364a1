// Behaviour regions: per TSID, which behaviour each token has in a class or a
// group of classes, as the pointwise merge strategies and the TSID-run lists
// of weighted minimization describe them.
//
// A `BehaviorRegion` is an interned, immutable list of token runs (first,
// last, behaviour id), disjoint, ascending, with no two touching runs of the
// same id; equal contents share one record through a `RegionInterner`, so
// region equality is pointer equality. Behaviour ids come from a
// `BehaviorInterner`, in order of first appearance, and mean nothing outside
// one run of a strategy. The union of two regions keeps the first one's
// behaviour where both cover a token (callers have checked they agree there).
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32 {

struct Behavior {
  bool final = false;
  std::vector<std::pair<Label, std::uint32_t>> targets;  // (label, target class), ascending label
  friend bool operator==(const Behavior&, const Behavior&) = default;
};

class BehaviorInterner {
 public:
  std::uint32_t intern(const Behavior& behavior);
  std::size_t size() const { return ids_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const Behavior& b) const;
  };
  platform::FlatHashMap<Behavior, std::uint32_t, Hash> ids_;
};

struct BehaviorRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t behavior;
  friend bool operator==(const BehaviorRun&, const BehaviorRun&) = default;
};
using BehaviorRuns = std::vector<BehaviorRun>;
using BehaviorRegion = std::shared_ptr<const BehaviorRuns>;

class RegionInterner {
 public:
  BehaviorRegion intern(BehaviorRuns&& runs);
  std::size_t size() const { return regions_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const BehaviorRuns& runs) const;
  };
  platform::FlatHashMap<BehaviorRuns, BehaviorRegion, Hash> regions_;
};

using PointwiseProfile = std::vector<std::pair<std::uint32_t, BehaviorRegion>>;  // ascending TSID

// TSID -> region of a whole group: sparse (hash map) or dense (indexed by
// TSID, length fixed by the creator).
struct PointwiseBehaviorMap {
  bool dense = false;
  platform::FlatHashMap<std::uint32_t, BehaviorRegion> sparse;
  std::vector<BehaviorRegion> slots;  // null = no region

  static PointwiseBehaviorMap make_sparse() { return {}; }
  static PointwiseBehaviorMap make_dense(std::size_t length) {
    PointwiseBehaviorMap map;
    map.dense = true;
    map.slots.resize(length);
    return map;
  }
  BehaviorRegion find(std::uint32_t tsid) const;
};

// Runs ascending in both; on tokens both cover the result has `first`'s id.
BehaviorRuns union_behavior_regions(std::span<const BehaviorRun> first, std::span<const BehaviorRun> second);
// A dense map shorter than a profile TSID stops with "dense pointwise
// behavior map must cover every profile TSID".
void merge_profile_into_behavior_map(PointwiseBehaviorMap& map, const PointwiseProfile& profile,
                                     RegionInterner& interner);

}  // namespace quarvel::automata::weighted_u32
