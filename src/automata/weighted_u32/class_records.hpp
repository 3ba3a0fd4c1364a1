// The records that weighted DWA minimization keeps per output class and per
// exact class of candidates, and the small folds over them that its phases
// share.
//
// - `PendingClass` gathers, for one output state, the final weights and the
//   per-label transition weights of its members (shared references, never
//   copied); the reconstruction unites them. Also known as `PendingDwaState`.
// - `ClassProfile` describes an exact class by its representative: its
//   coloured targets, its productive transitions (ascending signed label) and
//   its final weight.
// - TSID-run lists carry one behaviour region per run of TSIDs, minimal as
//   they are built.
// - `cached_weight_intersection` memoises intersections for one call, keyed
//   by the unordered pair of operand identities.
// Index errors are broken invariants (`InternalStop`).
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "automata/automaton_model.hpp"
#include "automata/weighted_u32/behavior_regions.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::automata::weighted_u32 {

inline constexpr std::uint32_t NO_CLASS = 0xFFFFFFFFu;

// A transition that survived weight pushing: its restricted weight.
struct ProductiveTransition {
  Weight weight;
  Label label;
  StateId target;
};
using ProductiveLists = std::vector<std::vector<ProductiveTransition>>;

struct PendingClass {
  std::vector<Weight> final_weights;
  platform::FlatHashMap<Label, std::pair<std::uint32_t, std::vector<Weight>>> transitions;
};
using PendingDwaState = PendingClass;

// Skips targets outside the DWA, targets without class and EMPTY weights; the
// first member to feed a label fixes its target class.
void accumulate_class_member(StateId state, std::uint32_t output_class, const std::vector<DwaState>& states,
                             std::span<const std::uint32_t> classes, std::vector<PendingClass>& pending);

struct ClassProfile {
  std::vector<std::pair<Label, std::uint32_t>> targets;  // coloured targets only
  std::vector<std::pair<Label, Weight>> transitions;
  std::optional<Weight> final_weight;
};
ClassProfile build_class_profile(StateId state, std::span<const std::uint32_t> classes,
                                 const ProductiveLists& productive, const Dwa& dwa);

struct MergedClassWeights {
  std::vector<std::pair<Label, Weight>> transitions;
  Weight support;
  std::optional<Weight> final_weight;
};
MergedClassWeights merge_class_weights(std::span<const std::uint32_t> members, std::span<const Weight> supports,
                                       std::span<const ClassProfile> profiles);
std::vector<const Weight*> collect_member_final_weights(std::span<const std::uint32_t> members,
                                                        std::span<const ClassProfile> profiles);

// Both classes do the same on every label within the two supports' overlap.
bool agree_transitions(std::span<const std::pair<Label, Weight>> a, std::span<const std::pair<Label, Weight>> b,
                       const Weight& support_a, const Weight& support_b);

struct TsidRun {
  BehaviorRegion region;
  std::uint32_t first;
  std::uint32_t last;
};
using TsidRuns = std::vector<TsidRun>;
void push_tsid_run(TsidRuns& runs, std::uint32_t first, std::uint32_t last, BehaviorRegion region);
void merge_tsid_runs(TsidRuns& acc, const TsidRuns& other, RegionInterner& interner);
// None for FULL; the entries otherwise (token sets shared).
std::optional<std::vector<ds::WeightEntry>> weight_entries_unless_full(const Weight& w);

// The TSIDs a class support covers, none (unbounded) for FULL.
inline std::optional<ds::TsidCoverage> class_coverage(const Weight& support) {
  return ds::weight_tsid_coverage(support);
}

using IntersectionCache = ds::WeightPairMemo;
inline IntersectionCache new_intersection_cache() { return IntersectionCache(true); }
Weight cached_weight_intersection(IntersectionCache& cache, const Weight& a, const Weight& b,
                                  const ds::PreparedWeight* prepared_b);

}  // namespace quarvel::automata::weighted_u32
