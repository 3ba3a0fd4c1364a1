/*
 * Schedules pending pairs of a target and its stacks, and feeds that schedule by following parser
 * DWA transitions. In Target mode a target has at most one stored item: a new arrival is united
 * with it and fused, and depth buckets hold only target numbers, which may go stale. In Depth mode
 * nothing is merged, and the stacks themselves wait in lists under depth and target. Both modes
 * pop from the last depth bucket in key order. apply_parser_dwa_transition narrows the stacks by
 * the transition's weight and enqueues the result, while timers and counters record the work along
 * the way.
 */
#include "runtime/mask/queue.hpp"

#include <deque>
#include <string>

#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::mask {
namespace {

using ds::gss::gss_depth;

// A stopwatch that reads no clock when switched off; ns() then gives 0 and add_to leaves the field
// alone.
class InnerClock {
 public:
  explicit InnerClock(bool on) : on_(on), start_(on ? MaskClock::now() : MaskClock::time_point()) {}
  std::uint64_t ns() const { return on_ ? elapsed_ns(start_) : 0; }
  void add_to(std::uint64_t& field) const {
    if (on_) field += elapsed_ns(start_);
  }

 private:
  bool on_;
  MaskClock::time_point start_;
};

// The caller passes the stacks after fusing as `merged`, so merged_depth is the fused depth,
// whereas merge_ns covers the union alone.
void write_merge_line(std::uint32_t target, const WeightedGss& existing, const WeightedGss& incoming,
                      const WeightedGss& merged, std::uint64_t merge_ns) {
  const WeightedGssShapeStats e = weighted_gss_shape_stats(existing);
  const WeightedGssShapeStats s = weighted_gss_shape_stats(incoming);
  std::string line = "[quarvel/debug][mask_queue_merge] mode=Target target=" + std::to_string(target);
  auto add = [&](const char* key, std::uint64_t value) { line.append(" ").append(key).append(std::to_string(value)); };
  add("existing_depth=", gss_depth(existing));
  add("incoming_depth=", gss_depth(incoming));
  add("merged_depth=", gss_depth(merged));
  add("merge_ns=", merge_ns);
  add("existing_top_values=", e.top_values);
  add("incoming_top_values=", s.top_values);
  add("existing_nodes=", e.nodes);
  add("incoming_nodes=", s.nodes);
  add("existing_edges=", e.edges);
  add("incoming_edges=", s.edges);
  add("existing_accs=", e.accs);
  add("incoming_accs=", s.accs);
  write_mask_debug_line(line, "QUARVEL_PROFILE_MASK_QUEUE_MERGE_FILE");
}

}  // namespace

// The inner profile switch is read once here and holds for the life of the queue; the merge-line
// switch is asked again at each merge.
MaskQueue::MaskQueue(MaskQueueMode mode) : mode_(mode), inner_profile_(profile_mask_inner_switch()) {}

WeightedGss MaskQueue::merge_into_stored(std::uint32_t target, WeightedGss existing, WeightedGss incoming) {
  ++counters.merge_hits;
  const bool merge_line = profile_mask_queue_merge_switch();
  // Either switch starts the clock, because the merge line needs the duration too, but only the
  // inner profile adds it to the timers.
  InnerClock merge_clock(inner_profile_ || merge_line);
  WeightedGss merged = ds::gss::gss_union<AccumulatorList>(existing, incoming);
  const std::uint64_t merge_ns = merge_clock.ns();
  if (inner_profile_) timers.queue_merge_ns += merge_ns;
  ++counters.fuse_calls;
  InnerClock fuse_clock(inner_profile_);
  WeightedGss fused = fuse_weighted_gss(merged);
  fuse_clock.add_to(timers.fuse_ns);
  if (gss_depth(fused) != gss_depth(merged)) ++counters.fuse_changed_depth;
  if (merge_line) write_merge_line(target, existing, incoming, fused, merge_ns);
  return fused;
}

void MaskQueue::enqueue(std::uint32_t target, WeightedGss stacks) {
  // Empty stacks leave no trace, not even in enqueue_calls, so narrowing to nothing ends a path
  // here.
  if (ds::gss::gss_is_empty(stacks)) return;
  // This total spans the lookup, merge, fuse and insert times below, so it must not be added to
  // them.
  InnerClock total(inner_profile_);
  ++counters.enqueue_calls;
  if (mode_ == MaskQueueMode::Depth) {
    ++counters.insert_without_merge_count;
    InnerClock insert(inner_profile_);
    // The depth is read before push_back moves the stacks away, because the object expression is
    // evaluated first and std::move itself is only a cast.
    depth_buckets_[gss_depth(stacks)][target].push_back(std::move(stacks));
    insert.add_to(timers.queue_insert_ns);
    total.add_to(timers.enqueue_total_ns);
    return;
  }
  std::optional<WeightedGss> existing;
  {
    InnerClock lookup(inner_profile_);
    if (auto it = items_.find(target); it != items_.end()) {
      // The stored item leaves the map, but its old bucket entry stays behind. Searching the
      // bucket for it would cost more than letting pop_target_mode skip it later.
      existing = std::move(it->second);
      items_.erase(it);
    }
    lookup.add_to(timers.queue_lookup_ns);
  }
  WeightedGss item = stacks;
  if (existing) item = merge_into_stored(target, std::move(*existing), std::move(stacks));
  else ++counters.insert_without_merge_count;
  InnerClock insert(inner_profile_);
  const std::uint32_t depth = gss_depth(item);
  items_.insert_or_assign(target, std::move(item));
  // Pushed on every enqueue, even if the depth did not change, so a stored item always has a
  // bucket entry at its current depth. Without that entry the item would never be popped.
  target_buckets_[depth].push_back(target);
  insert.add_to(timers.queue_insert_ns);
  total.add_to(timers.enqueue_total_ns);
}

std::optional<MaskQueueItem> MaskQueue::pop() {
  InnerClock clock(inner_profile_);
  std::optional<MaskQueueItem> out = mode_ == MaskQueueMode::Target ? pop_target_mode() : pop_depth_mode();
  // A pop that finds the queue empty adds no time.
  if (out) clock.add_to(timers.queue_pop_ns);
  return out;
}

// Takes targets from the last bucket until one still matches its stored item. Suppose target 7 is
// stored at depth 3 and a merge lifts it to depth 5: both buckets now list 7. The entry at 5
// delivers the item, and the one at 3 later finds none and counts as a stale skip.
std::optional<MaskQueueItem> MaskQueue::pop_target_mode() {
  while (!target_buckets_.empty()) {
    auto bucket = std::prev(target_buckets_.end());
    const std::uint32_t depth = bucket->first;
    if (bucket->second.empty()) {
      target_buckets_.erase(bucket);
      continue;
    }
    const std::uint32_t target = bucket->second.back();
    bucket->second.pop_back();
    if (bucket->second.empty()) target_buckets_.erase(bucket);
    auto it = items_.find(target);
    // A differing depth means that a later merge rescheduled the item under another bucket, where
    // it still waits.
    if (it == items_.end() || gss_depth(it->second) != depth) {
      ++counters.stale_skips;
      continue;
    }
    MaskQueueItem item{target, std::move(it->second)};
    items_.erase(it);
    ++counters.popped_items;
    return item;
  }
  return std::nullopt;
}

// Takes the first target of the last bucket and, within its list, the stacks pushed last. A target
// with three entries therefore needs three pops, as nothing here unites them.
std::optional<MaskQueueItem> MaskQueue::pop_depth_mode() {
  while (!depth_buckets_.empty()) {
    auto bucket = std::prev(depth_buckets_.end());
    ItemsByTarget& by_target = bucket->second;
    if (by_target.empty()) {
      depth_buckets_.erase(bucket);
      continue;
    }
    const std::uint32_t target = by_target.begin()->first;
    auto entry = by_target.find(target);
    if (entry == by_target.end()) internal_stop("target must exist in depth bucket");
    if (entry->second.empty()) internal_stop("target list must be non-empty");
    MaskQueueItem item{target, std::move(entry->second.back())};
    entry->second.pop_back();
    // Emptied lists and buckets are removed at once; an empty list left behind would trigger the
    // internal stop on the next pop.
    if (entry->second.empty()) by_target.erase(entry);
    if (by_target.empty()) depth_buckets_.erase(bucket);
    ++counters.popped_items;
    return item;
  }
  return std::nullopt;
}

// Leaves each top value with a single level by uniting all the rests filed under it. If top 4 has
// rests at levels 2 and 5, they become one union, filed under that union's own depth. Stacks with
// fewer than two levels under every top come back unchanged.
WeightedGss fuse_weighted_gss(const WeightedGss& stacks) {
  // A root over one plain node is never restructured: its node belongs to
  // the parser and already holds its stacks under one list.
  if (stacks->is_interface()) return stacks;
  const auto& b = stacks->branch();
  bool needs_fuse = !b.children.for_each([](std::uint32_t, const ds::gss::RootLevelList<AccumulatorList>& levels) {
    return levels.size() < 2;
  });
  if (!needs_fuse) return stacks;
  ds::gss::RootChildren<AccumulatorList> children;
  b.children.for_each([&](std::uint32_t top, const ds::gss::RootLevelList<AccumulatorList>& levels) {
    std::optional<WeightedGss> united;
    levels.for_each([&](std::uint32_t, const WeightedGss& rest) {
      united = united ? ds::gss::gss_union<AccumulatorList>(*united, rest) : rest;
    });
    // Read in its own statement, because argument evaluation order is not fixed and the move below
    // could otherwise empty `united` first.
    const std::uint32_t level = ds::gss::rest_depth(*united);
    children.insert(top, ds::gss::RootLevelList<AccumulatorList>::of(level, std::move(*united)));
  });
  return ds::gss::canonicalize_root<AccumulatorList>(
      ds::gss::new_node_from_children<AccumulatorList>(std::move(children), b.end));
}

// Walks breadth-first, first the weighted roots and then the plain nodes under them. A shared node
// is counted once, but each edge leading to it counts. An interface over a segment whose rest is a
// childless general node gives 3 nodes, 2 edges, 1 acc and 1 top value.
WeightedGssShapeStats weighted_gss_shape_stats(const WeightedGss& stacks) {
  WeightedGssShapeStats out;
  if (stacks->is_interface()) {
    const ds::gss::GssNode& lower = stacks->interface().lower;
    out.top_values = lower->is_segment() ? 1 : lower->general().children.size();
  } else {
    out.top_values = stacks->branch().children.size();
  }
  VisitedSet roots, nodes;
  std::deque<WeightedGss> root_queue{stacks};
  // Raw pointers suffice, since `stacks` keeps the whole structure alive during the walk.
  std::deque<const ds::gss::NodeBody*> node_queue;
  while (!root_queue.empty()) {
    WeightedGss r = std::move(root_queue.front());
    root_queue.pop_front();
    if (!roots.insert(r.get())) continue;
    ++out.nodes;
    if (r->is_interface()) {
      ++out.edges;
      ++out.accs;
      node_queue.push_back(r->interface().lower.get());
      continue;
    }
    if (r->branch().end) ++out.accs;
    r->branch().children.for_each_pair([&](std::uint32_t, std::uint32_t, const WeightedGss& rest) {
      ++out.edges;
      root_queue.push_back(rest);
    });
  }
  while (!node_queue.empty()) {
    const ds::gss::NodeBody* n = node_queue.front();
    node_queue.pop_front();
    if (!nodes.insert(n)) continue;
    ++out.nodes;
    if (n->is_segment()) {
      ++out.edges;
      node_queue.push_back(n->segment().rest.get());
      continue;
    }
    n->general().children.for_each_pair([&](std::uint32_t, std::uint32_t, const ds::gss::GssNode& rest) {
      ++out.edges;
      node_queue.push_back(rest.get());
    });
  }
  return out;
}

// An entry for the label itself wins, and the default entry applies only when there is none. The
// result points into `transitions`, so it must not outlive that table.
const DwaFastTarget* find_parser_dwa_transition(const DwaFastTransitions& transitions, std::uint32_t label) {
  if (transitions.empty()) return nullptr;
  if (auto it = transitions.find(label); it != transitions.end()) return &it->second;
  if (auto it = transitions.find(DEFAULT_LABEL); it != transitions.end()) return &it->second;
  return nullptr;
}

void apply_parser_dwa_transition(MaskQueue& queue, const DwaFastTransitions& transitions, std::uint32_t top,
                                 const WeightedGss& below, const TransitionTables& tables) {
  MaskProfile* profile = tables.profile;
  MaskClock::time_point start = profile ? MaskClock::now() : MaskClock::time_point();
  const DwaFastTarget* transition = find_parser_dwa_transition(transitions, top);
  if (profile) (*profile)[ProfileField::transition_lookup_ns] += elapsed_ns(start);
  if (!transition) return;
  // Counted before narrowing, so it includes transitions whose narrowed stacks turn out empty and
  // are then dropped by enqueue.
  ++queue.counters.parser_dwa_transitions_enqueued;
  // A full weight removes nothing, so the stacks pass on as they are, and no apply time is
  // recorded.
  if (ds::weight_is_full(transition->weight)) {
    queue.enqueue(transition->target, below);
    return;
  }
  const bool profiling = profile != nullptr;
  std::uint64_t intersect_ns = 0;
  MaskClock::time_point apply_start = profiling ? MaskClock::now() : MaskClock::time_point();
  // The context holds addresses of locals, which is fine because it is used only for the call
  // below.
  ds::gss::WeightedRewriteContext context{&profiling, transition->weight, tables.token_set_dense_words, tables.memo,
                                          &intersect_ns};
  WeightedGss narrowed = ds::gss::apply_weight_to_weighted_gss(below, context);
  // The time is split in two: 900 ns in all with 300 ns of intersection leaves 600 ns for the
  // stack work.
  if (profiling) {
    const std::uint64_t e = elapsed_ns(apply_start);
    (*profile)[ProfileField::transition_apply_ns] += e;
    (*profile)[ProfileField::transition_apply_intersect_ns] += intersect_ns;
    (*profile)[ProfileField::transition_apply_gss_ns] += saturating_sub(e, intersect_ns);
  }
  queue.enqueue(transition->target, std::move(narrowed));
}

}  // namespace quarvel::runtime::mask
