// The mask queue of one static fill: pending (parser-DWA state, weighted
// stacks) items, taken deepest first, and the transition step that feeds it.
//
// Depth mode (the default) files every item on its own under (depth,
// target). Target mode keeps one item per target: an item meeting a stored
// one is united with it, fused (every top value then keeps one rest) and
// filed again under its new depth; older filings stay behind and are skipped
// as stale when popped. Empty stacks are never stored. Items of greater depth
// always come out first, so stacks that share a suffix meet before that
// suffix is walked.
//
// The transition step reads one label: the explicit transition of the top
// value, else DEFAULT_LABEL; a FULL weight hands the stacks on as they are,
// any other narrows their accumulator lists (the memo of at most 8
// intersections lives for the fill).
//
// Users: the queue route of the fill (fill_queue.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "platform/hash.hpp"
#include "runtime/constraint.hpp"
#include "runtime/mask/profile.hpp"
#include "runtime/mask/seed.hpp"
#include "runtime/mask/switches.hpp"

namespace quarvel::runtime::mask {

struct MaskQueueItem {
  std::uint32_t target;
  WeightedGss stacks;
};

struct MaskQueueCounters {
  std::uint64_t enqueue_calls = 0, merge_hits = 0, insert_without_merge_count = 0, fuse_calls = 0,
                fuse_changed_depth = 0, stale_skips = 0, popped_items = 0, seed_decompose_callbacks = 0,
                loop_decompose_callbacks = 0, parser_dwa_transitions_enqueued = 0;
};
struct MaskQueueTimers {
  std::uint64_t enqueue_total_ns = 0, queue_pop_ns = 0, fuse_ns = 0, queue_lookup_ns = 0, queue_merge_ns = 0,
                queue_insert_ns = 0;
};

class MaskQueue {
 public:
  explicit MaskQueue(MaskQueueMode mode);
  void enqueue(std::uint32_t target, WeightedGss stacks);
  std::optional<MaskQueueItem> pop();
  MaskQueueMode mode() const { return mode_; }
  MaskQueueCounters counters;
  MaskQueueTimers timers;

 private:
  using TargetList = absl::InlinedVector<std::uint32_t, 4>;
  using ItemList = absl::InlinedVector<WeightedGss, 2>;
  using ItemsByTarget = platform::FlatHashMap<std::uint32_t, ItemList, platform::MultiplicativeHash>;
  std::optional<MaskQueueItem> pop_target_mode();
  std::optional<MaskQueueItem> pop_depth_mode();
  WeightedGss merge_into_stored(std::uint32_t target, WeightedGss existing, WeightedGss incoming);

  MaskQueueMode mode_;
  bool inner_profile_;
  platform::FlatHashMap<std::uint32_t, WeightedGss, platform::MultiplicativeHash> items_;
  absl::btree_map<std::uint32_t, TargetList> target_buckets_;
  absl::btree_map<std::uint32_t, ItemsByTarget> depth_buckets_;
};

// Under each top value of a Branch root, the rests of all levels united into
// one; the input itself when nothing needs fusing.
WeightedGss fuse_weighted_gss(const WeightedGss& stacks);

struct WeightedGssShapeStats {
  std::uint64_t top_values = 0, nodes = 0, edges = 0, accs = 0;
};
WeightedGssShapeStats weighted_gss_shape_stats(const WeightedGss& stacks);

struct TransitionTables {
  const ds::gss::TokenSetWordCache* token_set_dense_words;
  ds::gss::IntersectionCache* memo;
  MaskProfile* profile;  // null when no profile is active
};

void apply_parser_dwa_transition(MaskQueue& queue, const DwaFastTransitions& transitions, std::uint32_t top,
                                 const WeightedGss& below, const TransitionTables& tables);

// The transition of `label` in a state's map: the explicit one, else
// DEFAULT_LABEL; null when neither exists.
const DwaFastTarget* find_parser_dwa_transition(const DwaFastTransitions& transitions, std::uint32_t label);

}  // namespace quarvel::runtime::mask
