// The merge strategies that weighted DWA minimization runs on the exact
// classes of one height when the height is too large for the pairwise merge:
// the pointwise behaviour merge (per TSID), its form over TSID runs, and the
// overlap-indexed greedy merge. All three cover the classes with groups of
// pairwise compatible classes by greedy first fit, and answer one group
// number per candidate (the group of its exact class), dense from 0 in order
// of group creation.
//
// Compatibility of two classes: every label both lead somewhere leads to the
// same target class, and on every (TSID, token) both class supports hold the
// two do the same (final or not, and which (label, target class) admits the
// token). Pairs that only one support holds are free: a path into a merged
// state carries only pairs of the support of the member it came from.
//
// The pointwise strategies may decline (none): on a FULL support, final or
// transition weight (they describe weights token by token), on a transition
// without target class, or when the per-TSID profile would pass
// POINTWISE_PROFILE_CELL_LIMIT TSIDs; the caller then runs the
// overlap-indexed merge, which always answers. Class order, groups and
// behaviour ids follow input order only, so the answer is the same on every
// run.
#pragma once

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/weighted_u32/behavior_regions.hpp"
#include "automata/weighted_u32/class_records.hpp"

namespace quarvel::automata::weighted_u32 {

// The exact classes of one height as the hybrid merge hands them on.
struct ClassInputs {
  std::uint64_t candidates = 0;
  std::span<const std::uint64_t> exact_class;  // per candidate
  std::span<const Weight> supports;            // per class
  std::span<const ClassProfile> profiles;      // per class
  std::size_t classes() const { return std::min(supports.size(), profiles.size()); }
};

// A per-TSID profile describes every TSID of every class support; a support
// reaching over millions of TSIDs would take that much memory, so the
// per-TSID strategy declines past this many TSIDs over all classes.
inline constexpr std::uint64_t POINTWISE_PROFILE_CELL_LIMIT = std::uint64_t{1} << 21;

std::optional<std::vector<std::uint64_t>> weighted_dwa_minimize_pointwise(const ClassInputs& in, bool order_switch,
                                                                          bool profile);
// QUARVEL_POINTWISE_TSID_RANGES=auto hands over to the per-TSID strategy
// when the runs average fewer than 4 TSIDs.
std::optional<std::vector<std::uint64_t>> pointwise_tsid_range_merge(const ClassInputs& in, bool order_switch,
                                                                     bool profile);

// Phase times of the hybrid merge, printed by the overlap-indexed merge with
// its own (total_ms runs from `total_start`).
struct HybridPhaseTimes {
  double partition_refine_ms = 0;
  double class_union_ms = 0;
  double class_profiles_ms = 0;
  std::chrono::steady_clock::time_point total_start{};
};
// Never declines; writes the `weighted_dwa_minimize_hybrid` and
// `weighted_dwa_minimize_hybrid_detail` lines when profiling.
std::vector<std::uint64_t> overlap_indexed_merge(const ClassInputs& in, bool profile, const HybridPhaseTimes& times);

// ------------------------------------------------------ region construction

struct RegionTransition {
  Label label;
  std::uint32_t target_class;
  const ds::TokenSet* tokens;
};

// Memo of `build_behavior_region` by the identities of its token sets.
class RegionBuildCache {
 public:
  struct Key {
    std::uintptr_t support = 0;
    std::uintptr_t final_tokens = 0;  // 0: no final token set
    absl::InlinedVector<std::uint64_t, 8> transitions;  // (label << 32 | class, tokens) pairs
    friend bool operator==(const Key&, const Key&) = default;
  };
  const BehaviorRegion* find(const Key& key);
  void insert(Key&& key, BehaviorRegion region) { table_.emplace(std::move(key), std::move(region)); }
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t size() const { return table_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const Key& key) const;
  };
  platform::FlatHashMap<Key, BehaviorRegion, Hash> table_;
};

struct RegionBuilder {
  BehaviorInterner behaviors;
  RegionInterner regions;
  RegionBuildCache cache;
};

// The region of one TSID: per token of `support`, its behaviour; null when
// some token of the support is neither final nor admitted by a transition.
BehaviorRegion build_behavior_region(const ds::TokenSet& support, const ds::TokenSet* final_tokens,
                                     std::span<const RegionTransition> transitions, RegionBuilder& builder);

// Tokens some run of both regions covers with different behaviours.
bool regions_disagree(const BehaviorRuns& a, const BehaviorRuns& b);

// --------------------------------------------------------- small helpers

// Entry i: the group of class `classes[i]`.
std::vector<std::uint64_t> lookup_group_of_class(std::span<const std::uint64_t> classes,
                                                 std::span<const std::uint64_t> group_of_class);
// More entries first, then more targets, then the higher class index.
void sort_classes_for_pointwise(std::vector<std::uint32_t>& classes, std::span<const ClassProfile> profiles,
                                std::span<const std::uint64_t> entry_counts);
// Per transition, in order, its weight's entries.
std::vector<std::span<const ds::WeightEntry>> collect_transition_weight_entries(
    std::span<const std::pair<Label, Weight>> transitions);

}  // namespace quarvel::automata::weighted_u32
