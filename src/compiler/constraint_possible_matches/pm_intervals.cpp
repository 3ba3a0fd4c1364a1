/*
 * Walks a prefix tree of ranks from a list of scan states, finds which terminal sets are matched
 * over which rank intervals, and groups starting states that agree into classes. open_node runs
 * the active states over each edge label and derives every child's active list; once the
 * children's classes are projected back, close_node forms signatures and one table per class.
 * collect_node drives this with an explicit stack, and large nodes within the depth budget run
 * their children in parallel in private contexts. Terminal-set ids hold only within their context,
 * so finished results carry terminal lists.
 */
#include "compiler/constraint_possible_matches/pm_intervals.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <absl/container/btree_map.h>
#include <tbb/task_arena.h>

#include "compiler/constraint_possible_matches/build_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::constraint_possible_matches {

namespace {

using Clock = std::chrono::steady_clock;
using possible_matches::PmClassEntry;
using possible_matches::PmClassTable;
using Intervals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint64_t LIST_MULT = 0x517cc1b727220a95ULL;
constexpr std::uint64_t LIST_ADD = 0x9e3779b97f4a7c15ULL;

// Depends on the order of the values and wraps modulo 2^64. open_node folds a list with it while
// building the list, so it must stay the same step that list_hash uses.
std::uint64_t list_step(std::uint64_t h, std::uint64_t v) { return h * LIST_MULT + v + LIST_ADD; }

std::uint64_t list_hash(std::span<const std::uint32_t> values) {
  std::uint64_t h = 0;
  for (std::uint32_t v : values) h = list_step(h, v);
  return h;
}

using platform::ms_since;

// Adds the elapsed time to one field when the scope ends.
struct Timed {
  // A reference, so the stats object it points into must outlive the scope being timed.
  double& field;
  Clock::time_point start = Clock::now();
  ~Timed() { field += ms_since(start); }
};

// Paired with the ms fields by position in PmCollectStats::text, so the order must follow the stat
// enum.
constexpr const char* MS_NAMES[PM_STAT_MS_COUNT] = {
    "segment_table_ms", "signature_hash_ms", "map_materialize_ms", "child_active_ms", "recursive_ms",
    "reachable_interval_ms", "child_precompute_ms", "nondefault_build_ms", "parallel_terminal_sets_clone_ms",
    "parallel_segment_cache_init_ms", "parallel_stamp_alloc_ms", "parallel_child_class_project_ms",
    "serial_child_class_project_ms"};
// Positions must match the count enum in the same way; a swapped pair would print values under the
// wrong name.
constexpr const char* COUNT_NAMES[PM_STAT_COUNT_COUNT] = {
    "parallel_children_built", "serial_children_built", "parallel_empty_children", "serial_empty_children",
    "classes_built", "nodes_built", "active_state_rows", "max_active_states", "child_edges", "max_children_per_node",
    "child_active_state_rows", "segment_calls", "segment_single_byte_calls", "segment_multi_byte_calls",
    "segment_states_requested", "segment_cache_hits", "segment_cache_misses", "segment_dense_promotions",
    "segment_vector_cache_hits", "segment_vector_cache_misses", "segment_vector_cached_states", "segment_dense_hits",
    "segment_dense_misses", "segment_sparse_hits", "segment_sparse_misses", "segment_bytes_scanned",
    "segment_terminal_iters", "segment_terminal_pushes", "segment_mask_accumulations", "signature_nodes",
    "signature_rows", "signature_child_pairs", "signature_bucket_probes", "nondefault_rows_built",
    "sparse_signature_nodes", "sparse_signature_pairs", "empty_subtree_edges", "empty_subtree_rows_skipped"};

const std::vector<std::uint32_t>& set_of(const PmTerminalSetTable& terms, std::uint32_t id) {
  if (id >= terms.sets.size()) internal_stop("index out of bounds: terminal set id beyond the table");
  return terms.sets[id];
}

void check_state(const PmScanTables& scan, std::uint32_t s) {
  if (s >= scan.state_count) internal_stop("index out of bounds: collected state beyond the scan tables");
}

// True when every byte of inner is also in outer; an empty inner set is within anything.
bool bytes_within(const ds::ByteSet256& inner, const ds::ByteSet256& outer) {
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if ((inner[i] & ~outer[i]) != 0) return false;
  }
  return true;
}

bool subtree_is_empty(const ds::ByteSet256& bytes) {
  return (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
}

// Walks the label from u, calling `enter` on every state entered, up to the
// first byte without a move; the entry's finals are left to the caller.
template <typename Enter>
PmSegmentEntry walk_label(std::uint32_t u, std::string_view label, const PmScanTables& scan, PmCollectStats& stats,
                          Enter&& enter) {
  // The starting state u is not reported to enter, so its own finalizers are not part of the
  // edge's result. If the label "abc" has no move on b, the entry keeps the state reached after a,
  // alive is 0, and whatever enter gathered for a still counts.
  PmSegmentEntry e{1, u, 0};
  for (char c : label) {
    ++stats.n[SegmentBytesScanned];
    const std::uint32_t t = scan.target(static_cast<std::uint8_t>(c), e.end_state);
    if (t == PM_NONE) {
      e.alive = 0;
      break;
    }
    enter(t);
    e.end_state = t;
  }
  return e;
}

PmSegmentEntry scan_label(std::uint32_t u, std::string_view label, const PmScanTables& scan,
                          PmTerminalSetTable& terms, PmStamps& stamps, PmCollectStats& stats) {
  // Masks exist only when there are at most 128 terminals; otherwise the list-and-stamp road below
  // collects the same set.
  if (!scan.finalizer_masks.empty()) {
    std::uint64_t lo = 0, hi = 0;
    PmSegmentEntry e = walk_label(u, label, scan, stats, [&](std::uint32_t t) {
      const auto& m = scan.finalizer_masks[t];
      ++stats.n[SegmentMaskAccumulations];
      stats.n[SegmentTerminalIters] += std::popcount(m[0]) + std::popcount(m[1]);
      // Counts only bits not gathered so far, which is what the stamped road counts as a push.
      stats.n[SegmentTerminalPushes] += std::popcount(m[0] & ~lo) + std::popcount(m[1] & ~hi);
      lo |= m[0];
      hi |= m[1];
    });
    e.finals = terminal_set_of_mask(terms, lo, hi);
    return e;
  }
  // A fresh pass number makes all older stamps stale at once, so a terminal met at several states
  // of the label is pushed only once and the stamp array needs no clearing.
  const std::uint32_t pass = next_stamp_pass(stamps.terminal_stamps, stamps.terminal_counter);
  std::vector<std::uint32_t> found;
  PmSegmentEntry e = walk_label(u, label, scan, stats, [&](std::uint32_t t) {
    const auto& list = scan.finalizer_lists[t];
    stats.n[SegmentTerminalIters] += list.size();
    for (std::uint32_t g : list) {
      if (g >= stamps.terminal_stamps.size()) internal_stop("index out of bounds: terminal beyond the stamps");
      if (stamps.terminal_stamps[g] == pass) continue;
      stamps.terminal_stamps[g] = pass;
      found.push_back(g);
      ++stats.n[SegmentTerminalPushes];
    }
  });
  // Id 0 is the empty set, interned first by new_pm_terminal_set_table; the signature code relies
  // on that number as well.
  e.finals = found.empty() ? 0 : intern_terminal_set(terms, std::move(found));
  return e;
}

// Swaps the hash map for arrays indexed by state, trading memory of state_count entries for direct
// lookups. Presence needs its own array because a default entry cannot be told from a stored one.
void promote(PmSegmentMemo& memo, std::uint32_t state_count, PmCollectStats& stats) {
  memo.present.assign(state_count, 0);
  memo.entries.assign(state_count, PmSegmentEntry{});
  for (const auto& [s, e] : memo.hashed) {
    memo.present[s] = 1;
    memo.entries[s] = e;
  }
  memo.hashed = {};
  memo.dense = true;
  ++stats.n[SegmentDensePromotions];
}

// ---- the node collector ----

struct Settings {
  std::uint64_t min_active = 512;
  std::uint64_t dense_threshold = 0;
  bool parallel_pool = false;
};

// Everything one thread changes while collecting. The scan tables are shared and only read; set
// ids, memos and stamps belong to this context and must not be mixed with those of another.
struct Context {
  const PmScanTables* scan = nullptr;
  PmTerminalSetTable terms;
  PmSegmentTable segments;
  std::optional<PmStateSetInterner> interner;  // present: the vector cache is on
  PmStamps stamps;
  PmCollectStats stats;
  Settings settings;
};

// Class tables are id-free (terminal lists), so results cross contexts.
struct NodeResult {
  // Parallel to the active list of the node; each value is an index into tables.
  std::vector<std::uint32_t> class_of_position;
  std::vector<std::shared_ptr<const PmClassTable>> tables;
};

// One edge of an open node. y_pos and y_class are parallel to the parent's active list, while next
// is the shorter, duplicate-free list the child is collected with.
struct ChildRecord {
  const ds::PrefixNode* node = nullptr;
  std::shared_ptr<const PmSegmentVector> v;
  std::vector<std::uint32_t> y_pos;  // position in next, or none
  std::vector<std::uint32_t> next;
  std::optional<std::uint32_t> next_id;
  Intervals ranks;
  std::vector<std::uint32_t> y_class;  // child class per position, or none
  std::vector<std::shared_ptr<const PmClassTable>> tables;
};

// Stands in for one level of recursion. next_child is advanced before the child is opened, so the
// child in progress is at next_child - 1.
struct Frame {
  const ds::PrefixNode* node = nullptr;
  std::vector<std::uint32_t> active;
  std::uint8_t budget = 0;
  std::vector<ChildRecord> children;
  std::size_t next_child = 0;
  Clock::time_point child_started{};
};

// h must be the list_hash of the list, whether folded along the way or computed afresh. Lists
// sharing a key are compared in full, so a hash collision cannot give two lists one id.
std::uint32_t intern_active(PmStateSetInterner& interner, const std::vector<std::uint32_t>& list, std::uint64_t h) {
  const std::uint64_t key = list_step(h, list.size());
  std::vector<std::uint32_t>& ids = interner.index[key];
  for (std::uint32_t id : ids) {
    if (interner.lists[id] == list) return id;
  }
  const auto id = static_cast<std::uint32_t>(interner.lists.size());
  interner.lists.push_back(list);
  ids.push_back(id);
  return id;
}

// The id doubles as the index into memos, so the map entry and the memo have to be added together.
std::uint32_t segment_id(PmSegmentTable& table, std::string_view label) {
  auto it = table.segments.find(label);
  if (it != table.segments.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(table.memos.size());
  table.segments.emplace(std::string(label), id);
  table.memos.emplace_back();
  return id;
}

Intervals node_ranks(const ds::PrefixNode& node) {
  Intervals out;
  out.reserve(node.values.ranges().size());
  for (const auto& r : node.values.ranges()) {
    if (r.end > 0xFFFFFFFFull) internal_stop("index out of bounds: trie value beyond the ranks");
    out.emplace_back(static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.end));
  }
  normalize_token_ranges(out);
  return out;
}

std::uint32_t node_rank(const ds::PrefixNode& node) {
  if (node.value > 0xFFFFFFFFull) internal_stop("index out of bounds: trie value beyond the ranks");
  return static_cast<std::uint32_t>(node.value);
}

// Steps 1-3: the per-child records of a node.
Frame open_node(Context& cx, const ds::PrefixNode& node, std::vector<std::uint32_t> active,
                std::optional<std::uint32_t> active_id, std::uint8_t budget) {
  const PmScanTables& scan = *cx.scan;
  PmCollectStats& st = cx.stats;
  ++st.n[NodesBuilt];
  st.n[ActiveStateRows] += active.size();
  st.n[MaxActiveStates] = std::max<std::uint64_t>(st.n[MaxActiveStates], active.size());
  Frame f;
  f.node = &node;
  f.budget = budget;
  f.children.resize(node.children.size());
  std::uint64_t next_rows = 0;
  for (std::size_t k = 0; k < node.children.size(); ++k) {
    const ds::PrefixNode& child = node.children[k];
    ChildRecord& rec = f.children[k];
    rec.node = &child;
    const std::string_view label = node.edge_to(child);
    const std::uint32_t seg = segment_id(cx.segments, label);
    if (cx.interner && active_id) {
      // The reference into the cache stays valid during the fill, since pm_segment_vector gets no
      // access to the interner.
      auto& slot = cx.interner->vector_cache[{seg, *active_id}];
      if (slot) {
        ++st.n[SegmentVectorCacheHits];
        st.n[SegmentVectorCachedStates] += active.size();
      } else {
        ++st.n[SegmentVectorCacheMisses];
        // No memo is passed, because the whole vector is cached under the pair of label and active
        // list.
        slot = std::make_shared<const PmSegmentVector>(
            pm_segment_vector(active, label, scan, cx.terms, nullptr, 0, cx.stamps, st));
      }
      rec.v = slot;
    } else {
      rec.v = std::make_shared<const PmSegmentVector>(pm_segment_vector(
          active, label, scan, cx.terms, &cx.segments.memos[seg], cx.settings.dense_threshold, cx.stamps, st));
    }
    {
      Timed t{st.ms[ChildActiveMs]};
      rec.y_pos.assign(active.size(), PM_NONE);
      // With no bytes below the child, no state can move any further, so next stays empty and the
      // child is never opened.
      if (subtree_is_empty(child.subtree_bytes)) {
        ++st.n[EmptySubtreeEdges];
        st.n[EmptySubtreeRowsSkipped] += active.size();
      } else {
        // Stamps and positions together remove duplicates in linear time. If three rows end in
        // states 7, 9 and 7, next becomes [7, 9] and y_pos becomes [0, 1, 0].
        const std::uint32_t pass = next_stamp_pass(cx.stamps.state_stamps, cx.stamps.state_counter);
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < active.size(); ++i) {
          const PmSegmentEntry& e = (*rec.v)[i];
          if (e.alive == 0) continue;
          check_state(scan, e.end_state);
          if (scan.no_future[e.end_state]) continue;
          // If the state loops to itself on every byte below the child, deeper nodes would only
          // enter it again. Its finalizers are already in this edge's finals, which close_node
          // applies to all of rec.ranks, so the row can be dropped.
          if (bytes_within(child.subtree_bytes, scan.self_loop_bytes[e.end_state])) continue;
          std::uint32_t s = e.end_state;
          // Replaced before the stamp test, so states with a common representative share one
          // position and the child is collected with fewer rows.
          if (scan.representative && s < scan.representative->size()) s = (*scan.representative)[s];
          check_state(scan, s);
          if (cx.stamps.state_stamps[s] != pass) {
            cx.stamps.state_stamps[s] = pass;
            cx.stamps.state_positions[s] = static_cast<std::uint32_t>(rec.next.size());
            rec.next.push_back(s);
            h = list_step(h, s);
          }
          rec.y_pos[i] = cx.stamps.state_positions[s];
        }
        if (cx.interner && !rec.next.empty()) rec.next_id = intern_active(*cx.interner, rec.next, h);
      }
    }
    next_rows += rec.next.size();
    Timed t{st.ms[ReachableIntervalMs]};
    rec.ranks = node_ranks(child);
  }
  st.n[ChildEdges] += node.children.size();
  st.n[MaxChildrenPerNode] = std::max<std::uint64_t>(st.n[MaxChildrenPerNode], node.children.size());
  st.n[ChildActiveStateRows] += next_rows;
  // Moved only here, since the loop above still reads active for every child.
  f.active = std::move(active);
  return f;
}

// Carries classes from positions in next back to positions in the parent's active list. Rows that
// were pruned keep PM_NONE, which the signature treats as no contribution from below.
void project(ChildRecord& rec, NodeResult&& child) {
  rec.y_class.assign(rec.y_pos.size(), PM_NONE);
  for (std::size_t i = 0; i < rec.y_pos.size(); ++i) {
    if (rec.y_pos[i] == PM_NONE) continue;
    if (rec.y_pos[i] >= child.class_of_position.size()) internal_stop("index out of bounds: child position");
    rec.y_class[i] = child.class_of_position[rec.y_pos[i]];
  }
  rec.tables = std::move(child.tables);
}

// Intervals are inclusive, and for one set their starts must arrive in ascending order, since only
// the last interval is looked at and its start is never lowered. Adding [2,4], [5,9] and [11,11]
// leaves [2,9] and [11,11].
void add_ranges(absl::btree_map<std::vector<std::uint32_t>, Intervals>& table, const std::vector<std::uint32_t>& set,
                std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) {
  if (set.empty() || ranges.empty()) return;
  Intervals& into = table[set];
  for (const auto& [a, b] : ranges) {
    if (a > b) continue;
    // The PM_NONE test comes before the + 1, which would wrap to 0 for the largest 32-bit end and
    // split a range that should be absorbed.
    if (!into.empty() && (into.back().second == PM_NONE || a <= into.back().second + 1)) {
      into.back().second = std::max(into.back().second, b);
    } else {
      into.emplace_back(a, b);
    }
  }
}

// Steps 5-6: classes by signature and their tables.
NodeResult close_node(Context& cx, Frame& f) {
  const PmScanTables& scan = *cx.scan;
  PmCollectStats& st = cx.stats;
  const ds::PrefixNode& node = *f.node;
  const std::size_t m = f.children.size();
  const std::size_t n = f.active.size();
  NodeResult out;
  std::vector<std::uint32_t> representatives;
  {
    Timed t{st.ms[SignatureHashMs]};
    // The pairs are stored child by child: child c and position i sit at c * n + i, the layout
    // assign_pm_signature_classes reads. A zero in fs stands for a node that holds no rank of its
    // own or a state without finalizers.
    std::vector<std::uint32_t> fs(n), xs(n * m), ys(n * m, PM_NONE);
    for (std::size_t i = 0; i < n; ++i) {
      check_state(scan, f.active[i]);
      fs[i] = node.has_value ? scan.finalizer_set_ids[f.active[i]] : 0;
    }
    for (std::size_t c = 0; c < m; ++c) {
      const ChildRecord& rec = f.children[c];
      for (std::size_t i = 0; i < n; ++i) xs[c * n + i] = (*rec.v)[i].finals;
      if (rec.y_class.empty()) continue;
      if (rec.y_class.size() != n) internal_stop("index out of bounds: child classes of another length");
      std::copy(rec.y_class.begin(), rec.y_class.end(), ys.begin() + c * n);
    }
    PmSignatureClasses classes = assign_pm_signature_classes({fs, xs, ys, m}, st);
    out.class_of_position = std::move(classes.class_of_position);
    representatives = std::move(classes.representatives);
  }
  Timed t{st.ms[MapMaterializeMs]};
  out.tables.reserve(representatives.size());
  // Positions with equal signatures have the same finals and child classes, so the table worked
  // out for the first of them holds for the whole class.
  for (std::uint32_t p : representatives) {
    absl::btree_map<std::vector<std::uint32_t>, Intervals> table;
    if (node.has_value) {
      // The node's own rank is added before those of its children, and each child's full ranges
      // before its nested ones, so nested intervals under the same set are absorbed.
      const std::uint32_t r = node_rank(node);
      const std::pair<std::uint32_t, std::uint32_t> own{r, r};
      add_ranges(table, set_of(cx.terms, scan.finalizer_set_ids[f.active[p]]), {&own, 1});
    }
    for (const ChildRecord& rec : f.children) {
      add_ranges(table, set_of(cx.terms, (*rec.v)[p].finals), rec.ranks);
      if (rec.y_class.empty() || rec.y_class[p] == PM_NONE) continue;
      if (rec.y_class[p] >= rec.tables.size()) internal_stop("index out of bounds: child class beyond its tables");
      for (const PmClassEntry& e : *rec.tables[rec.y_class[p]]) add_ranges(table, e.terminals, e.intervals);
    }
    // Copied out of the ordered map, so the entries are sorted by terminal set whatever order the
    // ids were given out in.
    PmClassTable frozen;
    frozen.reserve(table.size());
    for (auto& [set, ranges] : table) {
      if (!ranges.empty()) frozen.push_back(PmClassEntry{set, std::move(ranges)});
    }
    out.tables.push_back(std::make_shared<const PmClassTable>(std::move(frozen)));
  }
  return out;
}

// Declared ahead because the parallel step and the collector call each other.
NodeResult collect_node(Context& cx, const ds::PrefixNode& root, std::vector<std::uint32_t> active,
                        std::optional<std::uint32_t> active_id, std::uint8_t budget);

Context worker_context(const Context& parent, PmCollectStats& pending) {
  Context w;
  w.scan = parent.scan;
  w.settings = parent.settings;
  {
    Timed t{pending.ms[ParallelTerminalSetsCloneMs]};
    // A copy, not a new table: scan.finalizer_set_ids holds ids of the parent's table, and they
    // must mean the same sets here. Sets added later get ids that are private to this worker.
    w.terms = parent.terms;
  }
  {
    Timed t{pending.ms[ParallelSegmentCacheInitMs]};
    w.interner.emplace();
  }
  Timed t{pending.ms[ParallelStampAllocMs]};
  w.stamps = new_pm_stamps(parent.scan->terminal_count, parent.scan->state_count);
  return w;
}

void run_children_in_parallel(Context& cx, Frame& f) {
  const std::size_t m = f.children.size();
  // One slot per child, so workers never write to the same stats; the slots are merged in child
  // order after the loop ends.
  std::vector<PmCollectStats> job_stats(m);
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, m), [&](const tbb::blocked_range<std::size_t>& range) {
    // One private context per worker split.
    PmCollectStats pending;
    Context w = worker_context(cx, pending);
    bool recorded = false;
    for (std::size_t c = range.begin(); c != range.end(); ++c) {
      ChildRecord& rec = f.children[c];
      PmCollectStats& js = job_stats[c];
      // The cost of setting up the context is charged once, to the first child of the split. It is
      // kept in pending because w.stats is reset for every child.
      if (!recorded) {
        for (auto k : {ParallelTerminalSetsCloneMs, ParallelSegmentCacheInitMs, ParallelStampAllocMs})
          js.ms[k] += pending.ms[k];
        recorded = true;
      }
      if (rec.next.empty()) {
        js.n[ParallelEmptyChildren] = 1;
        rec.y_class.assign(rec.y_pos.size(), PM_NONE);
        continue;
      }
      w.stats = PmCollectStats{};
      const std::uint32_t id = intern_active(*w.interner, rec.next, list_hash(rec.next));
      const Clock::time_point start = Clock::now();
      // Budget 0 keeps everything below this child serial. The id comes from the worker's own
      // interner, as ids given out by another context would name other lists.
      NodeResult child = collect_node(w, *rec.node, rec.next, id, 0);
      w.stats.ms[RecursiveMs] += ms_since(start);
      {
        Timed t{w.stats.ms[ParallelChildClassProjectMs]};
        project(rec, std::move(child));
      }
      w.stats.n[ParallelChildrenBuilt] = 1;
      js.merge(w.stats);
    }
  });
  for (const PmCollectStats& js : job_stats) cx.stats.merge(js);
}

// Asked again in the loop of collect_node to learn whether the children are already done, so the
// answer must not change once a frame is open. All of its inputs are fixed by then.
bool runs_in_parallel(const Context& cx, const Frame& f) {
  return cx.settings.parallel_pool && f.budget > 0 && f.children.size() >= 4 &&
         f.active.size() >= cx.settings.min_active;
}

// The explicit stack keeps the native call depth independent of how deep the tree is.
NodeResult collect_node(Context& cx, const ds::PrefixNode& root, std::vector<std::uint32_t> active,
                        std::optional<std::uint32_t> active_id, std::uint8_t budget) {
  std::vector<Frame> stack;
  stack.push_back(open_node(cx, root, std::move(active), active_id, budget));
  if (runs_in_parallel(cx, stack.back())) run_children_in_parallel(cx, stack.back());
  NodeResult done;
  while (true) {
    Frame& top = stack.back();
    // Either the parallel step has filled in all children, or the serial cursor has passed the
    // last one; both mean that every y_class is set and the node can be closed.
    if (runs_in_parallel(cx, top) || top.next_child == top.children.size()) {
      done = close_node(cx, top);
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& parent = stack.back();
      ChildRecord& rec = parent.children[parent.next_child - 1];
      // The span includes the time of all nodes below the child, so deeper work is counted once
      // per level and the total can exceed the elapsed time.
      cx.stats.ms[RecursiveMs] += ms_since(parent.child_started);
      Timed t{cx.stats.ms[SerialChildClassProjectMs]};
      project(rec, std::move(done));
      continue;
    }
    ChildRecord& rec = top.children[top.next_child++];
    if (rec.next.empty()) {
      ++cx.stats.n[SerialEmptyChildren];
      // Every row was pruned, so the child adds no class; its edge finals still count in
      // close_node.
      rec.y_class.assign(rec.y_pos.size(), PM_NONE);
      continue;
    }
    ++cx.stats.n[SerialChildrenBuilt];
    top.child_started = Clock::now();
    // The budget falls by one per level and stays at 0: from a root with 2, children get 1 and
    // grandchildren 0, where runs_in_parallel refuses.
    const std::uint8_t child_budget = top.budget > 0 ? top.budget - 1 : 0;
    Frame child = open_node(cx, *rec.node, rec.next, rec.next_id, child_budget);
    const bool parallel = runs_in_parallel(cx, child);
    // Pushing may move the frames, so top must not be used after this line; the next round fetches
    // it again.
    stack.push_back(std::move(child));
    if (parallel) run_children_in_parallel(cx, stack.back());
  }
}

std::uint64_t setting_number(const char* name, std::uint64_t fallback) {
  return platform::parse_unsigned(platform::read_setting_fresh(name), fallback);
}

}  // namespace

std::size_t U32ListHash::operator()(const std::vector<std::uint32_t>& list) const {
  return platform::fold_for_table(list_hash(list));
}

// Interns the empty set first so that it gets id 0, the value used for no terminals throughout the
// collector.
PmTerminalSetTable new_pm_terminal_set_table() {
  PmTerminalSetTable t;
  intern_terminal_set(t, {});
  return t;
}

std::uint32_t intern_terminal_set(PmTerminalSetTable& table, std::vector<std::uint32_t> terminals) {
  // Sorting and removing repeats gives each set one spelling, so [5, 2, 5] and [2, 5] receive the
  // same id.
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  auto it = table.index.find(terminals);
  if (it != table.index.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(table.sets.size());
  // The index takes a copy before the list is moved into sets, so these two lines cannot be
  // swapped.
  table.index.emplace(terminals, id);
  table.sets.push_back(std::move(terminals));
  return id;
}

std::uint32_t terminal_set_of_mask(PmTerminalSetTable& table, std::uint64_t low, std::uint64_t high) {
  auto it = table.mask_cache.find(std::pair{low, high});
  if (it != table.mask_cache.end()) return it->second;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t w = 0; w < 2; ++w) {
    // Clears the lowest set bit each round and so yields ids in ascending order; bit 3 of the high
    // word is terminal 67.
    for (std::uint64_t bits = w == 0 ? low : high; bits != 0; bits &= bits - 1) {
      ids.push_back(w * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
  const std::uint32_t id = intern_terminal_set(table, std::move(ids));
  table.mask_cache.emplace(std::pair{low, high}, id);
  return id;
}

// Zero means not stamped, since next_stamp_pass never returns 0.
PmStamps new_pm_stamps(std::uint32_t terminal_count, std::uint32_t state_count) {
  PmStamps s;
  s.terminal_stamps.assign(terminal_count, 0);
  s.state_stamps.assign(state_count, 0);
  s.state_positions.assign(state_count, 0);
  return s;
}

// The array passed in must be the one this counter belongs to. When the counter is used up the
// stamps are cleared and counting restarts at 1, as an old stamp could otherwise equal a new pass
// number.
std::uint32_t next_stamp_pass(std::vector<std::uint32_t>& stamps, std::uint32_t& counter) {
  if (counter == PM_NONE) {
    std::fill(stamps.begin(), stamps.end(), 0);
    counter = 1;
  } else {
    ++counter;
  }
  return counter;
}

void PmCollectStats::merge(const PmCollectStats& other) {
  for (std::size_t i = 0; i < ms.size(); ++i) ms[i] += other.ms[i];
  for (std::size_t i = 0; i < n.size(); ++i) {
    // The two maxima are combined by max, while every other count is a sum.
    n[i] = (i == MaxActiveStates || i == MaxChildrenPerNode) ? std::max(n[i], other.n[i]) : n[i] + other.n[i];
  }
}

std::string PmCollectStats::text() const {
  std::string out;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += MS_NAMES[i];
    out += '=';
    out += platform::format_ms(ms[i]);
  }
  for (std::size_t i = 0; i < n.size(); ++i) {
    out += ' ';
    out += COUNT_NAMES[i];
    out += '=';
    out += std::to_string(n[i]);
  }
  return out;
}

// The keys lie end to end in one vector, and offsets_ holds one more entry than there are keys.
// The span points into that vector, so a later append may invalidate it.
std::span<const std::uint32_t> PmFirstSeenKeys::key(std::uint32_t id) const {
  return {keys_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
}

std::uint32_t PmFirstSeenKeys::append(std::span<const std::uint32_t> key, std::uint64_t h) {
  const auto id = static_cast<std::uint32_t>(size());
  keys_.insert(keys_.end(), key.begin(), key.end());
  offsets_.push_back(keys_.size());
  if (hashed_) index_[h].push_back(id);
  return id;
}

// Returns the id of an equal key or appends a new one, so ids count up in order of first
// appearance. Probes are counted only once the index is in use.
std::uint32_t PmFirstSeenKeys::id_of(std::span<const std::uint32_t> k, std::uint64_t* probes) {
  auto equal = [&](std::uint32_t id) {
    const std::span<const std::uint32_t> other = key(id);
    return std::equal(k.begin(), k.end(), other.begin(), other.end());
  };
  if (!hashed_) {
    for (std::uint32_t id = 0; id < size(); ++id) {
      if (equal(id)) return id;
    }
    if (size() < linear_limit_) return append(k, 0);
    // The first key beyond the list: every key moves into the index.
    hashed_ = true;
    // Ids do not change in the move, so classes handed out before it stay valid.
    for (std::uint32_t id = 0; id < size(); ++id) index_[list_hash(key(id))].push_back(id);
  }
  const std::uint64_t h = list_hash(k);
  if (auto it = index_.find(h); it != index_.end()) {
    for (std::uint32_t id : it->second) {
      if (probes) ++*probes;
      if (equal(id)) return id;
    }
  }
  return append(k, h);
}

// Builds one key per position from its own finalizer set and its (x, y) pair for each child; equal
// keys share a class. All rows of one call use the same form, dense or sparse, so the two are
// never compared with each other.
PmSignatureClasses assign_pm_signature_classes(const PmSignatureInputs& in, PmCollectStats& stats) {
  const std::size_t n = in.f.size();
  const std::size_t m = in.children;
  if (in.x.size() != n * m || in.y.size() != n * m) internal_stop("index out of bounds: signature inputs");
  ++stats.n[SignatureNodes];
  stats.n[SignatureRows] += n;
  stats.n[SignatureChildPairs] += n * m;
  // A wide node whose pairs are mostly (empty, none) keys each position by
  // its other pairs, (child index, x, y), instead of all of them.
  bool sparse = false;
  if (m >= 5 && n * m >= 4096) {
    Timed t{stats.ms[NondefaultBuildMs]};
    std::uint64_t count = 0;
    for (std::size_t j = 0; j < n * m; ++j) count += (in.y[j] != PM_NONE || in.x[j] != 0) ? 1 : 0;
    // With 512 positions and 8 children there are 4096 pairs: 1023 other pairs select the sparse
    // form, 1024 do not.
    if (4 * count < n * m) {
      sparse = true;
      ++stats.n[SparseSignatureNodes];
      stats.n[SparseSignaturePairs] += count;
      stats.n[NondefaultRowsBuilt] += count;
    }
  }
  PmFirstSeenKeys keys(m >= 5 ? 0 : PmFirstSeenKeys::LINEAR_LIMIT);
  std::uint64_t* probes = m >= 5 ? &stats.n[SignatureBucketProbes] : nullptr;
  PmSignatureClasses out;
  out.class_of_position.resize(n);
  std::vector<std::uint32_t> row;
  row.reserve(1 + 3 * m);
  for (std::size_t i = 0; i < n; ++i) {
    row.clear();
    row.push_back(in.f[i]);
    for (std::size_t c = 0; c < m; ++c) {
      const std::uint32_t x = in.x[c * n + i], y = in.y[c * n + i];
      if (sparse) {
        if (x == 0 && y == PM_NONE) continue;
        // The child index is needed because pairs are left out: without it, the same pair under
        // two different children would give equal keys.
        row.push_back(static_cast<std::uint32_t>(c));
      }
      row.push_back(x);
      row.push_back(y);
    }
    const std::size_t before = keys.size();
    const std::uint32_t id = keys.id_of(row, probes);
    // A grown key count means that this position opened a new class, so representatives[id] is the
    // first position of class id.
    if (keys.size() != before) out.representatives.push_back(static_cast<std::uint32_t>(i));
    out.class_of_position[i] = id;
  }
  stats.n[ClassesBuilt] += out.representatives.size();
  return out;
}

// Gives one entry per active state, in the same order. A memo is keyed by state alone, so it must
// belong to this label and to the terms table whose set ids it stores.
PmSegmentVector pm_segment_vector(std::span<const std::uint32_t> active, std::string_view label,
                                  const PmScanTables& scan, PmTerminalSetTable& terms, PmSegmentMemo* memo,
                                  std::uint64_t dense_threshold, PmStamps& stamps, PmCollectStats& stats) {
  Timed timed{stats.ms[SegmentTableMs]};
  ++stats.n[SegmentCalls];
  stats.n[SegmentStatesRequested] += active.size();
  PmSegmentVector out;
  out.reserve(active.size());
  if (label.empty()) internal_stop("index out of bounds: empty edge label");
  // One byte needs a single table lookup, so the memo is bypassed, and the set id of the entered
  // state already is the answer. Without a move the entry keeps u and has no finals.
  if (label.size() == 1) {
    ++stats.n[SegmentSingleByteCalls];
    const auto b = static_cast<std::uint8_t>(label[0]);
    for (std::uint32_t u : active) {
      check_state(scan, u);
      const std::uint32_t t = scan.target(b, u);
      out.push_back(t == PM_NONE ? PmSegmentEntry{0, u, 0} : PmSegmentEntry{1, t, scan.finalizer_set_ids[t]});
    }
    return out;
  }
  ++stats.n[SegmentMultiByteCalls];
  for (std::uint32_t u : active) {
    check_state(scan, u);
    if (memo) {
      const PmSegmentEntry* hit = nullptr;
      if (memo->dense) {
        if (memo->present[u] == 1) hit = &memo->entries[u];
      } else if (auto it = memo->hashed.find(u); it != memo->hashed.end()) {
        hit = &it->second;
      }
      if (hit) {
        ++stats.n[SegmentCacheHits];
        ++stats.n[memo->dense ? SegmentDenseHits : SegmentSparseHits];
        out.push_back(*hit);
        continue;
      }
      ++stats.n[SegmentCacheMisses];
      ++stats.n[memo->dense ? SegmentDenseMisses : SegmentSparseMisses];
    }
    const PmSegmentEntry e = scan_label(u, label, scan, terms, stamps, stats);
    out.push_back(e);
    if (!memo) continue;
    if (memo->dense) {
      memo->present[u] = 1;
      memo->entries[u] = e;
    } else {
      memo->hashed.emplace(u, e);
      // A threshold of 0 keeps the hash map for good. Otherwise the memo turns dense as soon as it
      // holds that many states, and e has been copied out before that.
      if (dense_threshold != 0 && memo->hashed.size() >= dense_threshold) promote(*memo, scan.state_count, stats);
    }
  }
  return out;
}

// Must run before collecting, with the table the context will use, because the set ids stored in
// scan index into it.
void index_pm_scan_finalizers(PmScanTables& scan, PmTerminalSetTable& terms) {
  if (scan.finalizer_lists.size() != scan.state_count || scan.no_future.size() != scan.state_count ||
      scan.self_loop_bytes.size() != scan.state_count || scan.byte_rows.size() != std::size_t{256} * scan.state_count) {
    internal_stop("index out of bounds: scan tables of unequal lengths");
  }
  scan.finalizer_masks.clear();
  scan.finalizer_set_ids.clear();
  // Leaving finalizer_masks empty is how scan_label learns that it has to use the lists.
  if (scan.terminal_count <= 128) {
    scan.finalizer_masks.reserve(scan.state_count);
    for (const auto& list : scan.finalizer_lists) {
      std::array<std::uint64_t, 2> m{};
      for (std::uint32_t g : list) {
        if (g >= 128) internal_stop("index out of bounds: finalizer beyond the terminal count");
        // Terminal 70 sets bit 6 of the second word.
        m[g / 64] |= std::uint64_t{1} << (g % 64);
      }
      scan.finalizer_masks.push_back(m);
      scan.finalizer_set_ids.push_back(terminal_set_of_mask(terms, m[0], m[1]));
    }
  } else {
    for (const auto& list : scan.finalizer_lists) scan.finalizer_set_ids.push_back(intern_terminal_set(terms, list));
  }
}

PmScanTables pm_scan_tables_of_dfa(const automata::lexer::DFA& lexer) {
  PmScanTables scan;
  const std::uint32_t n = lexer.state_count();
  scan.state_count = n;
  scan.terminal_count = lexer.group_count();
  scan.finalizer_lists.resize(n);
  state_finalizer_lists(lexer, 0, n, scan.finalizer_lists);
  scan.no_future = dead_state_flags(lexer, 0, n);
  // One row of n states per byte, with PM_NONE for no move: with 10 states, byte 97 from state 3
  // is at index 973.
  scan.byte_rows.assign(std::size_t{256} * n, PM_NONE);
  scan.self_loop_bytes.assign(n, ds::ByteSet256{});
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& t : lexer.states[s].transitions) {
      if (t.target == PM_NONE) continue;
      scan.byte_rows[std::size_t{t.byte} * n + s] = t.target;
      // Remembered per state so that open_node can drop a state that stays put on every byte of a
      // subtree.
      if (t.target == s) ds::byte_set_insert(scan.self_loop_bytes[s], t.byte);
    }
  }
  return scan;
}

bool profile_compile_summary_on() {
  return platform::parse_lenient_bool(platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY"));
}

// The result is indexed by scan state: states in roots get the class of their position, the others
// keep PM_NO_CLASS. A state listed twice has equal signatures at both positions, so both writes
// store the same class.
PmCollection collect_pm_intervals(const ds::PrefixNode& root, std::span<const std::uint32_t> roots,
                                  PmScanTables scan, PmCollectStats* stats_out) {
  Context cx;
  cx.terms = new_pm_terminal_set_table();
  index_pm_scan_finalizers(scan, cx.terms);
  // Points at the by-value parameter, which lives until this call returns; the result holds no
  // reference to it.
  cx.scan = &scan;
  const std::uint64_t depth_setting = setting_number("QUARVEL_PM_ROOT_PARALLEL_DEPTH", 2);
  // Values above 255 do not fit the budget type and fall back to 2 instead of being cut off.
  const auto depth = static_cast<std::uint8_t>(depth_setting > 255 ? 2 : depth_setting);  // a u8 budget
  cx.settings.min_active = setting_number("QUARVEL_PM_PARALLEL_MIN_ACTIVE_STATES", 512);
  cx.settings.dense_threshold = setting_number("QUARVEL_PM_DENSE_SEGMENT_CACHE_MIN_ENTRIES", 0);
  const int threads = tbb::this_task_arena::max_concurrency();
  cx.settings.parallel_pool = threads >= 2;
  if (profile_compile_summary_on()) {
    platform::profile_line("trie_build_interval",
                           "root_parallel_children=" + std::to_string(root.children.size()) +
                               " parallel_depth=" + std::to_string(depth) + " parallel_min_active_states=" +
                               std::to_string(cx.settings.min_active) + " dense_segment_cache_min_entries=" +
                               std::to_string(cx.settings.dense_threshold));
  }
  cx.stamps = new_pm_stamps(scan.terminal_count, scan.state_count);
  std::vector<std::uint32_t> active(roots.begin(), roots.end());
  for (std::uint32_t r : active) check_state(scan, r);
  std::optional<std::uint32_t> active_id;
  // The vector cache is set up here only when this context will do all the work itself. Otherwise
  // the top context uses the per-label memos, and every worker makes its own interner. Any value
  // of the setting turns the cache off, as only its presence is tested.
  if ((threads == 1 || depth == 0) && !platform::setting_present_fresh("QUARVEL_DISABLE_PM_SEGMENT_VECTOR_CACHE")) {
    cx.interner.emplace();
    active_id = intern_active(*cx.interner, active, list_hash(active));
  }
  NodeResult result = collect_node(cx, root, active, active_id, depth);
  if (profile_compile_summary_on()) platform::profile_line("trie_build_interval_timings", cx.stats.text());
  if (stats_out) *stats_out = cx.stats;
  PmCollection out;
  out.state_to_class.assign(scan.state_count, possible_matches::PM_NO_CLASS);
  for (std::size_t j = 0; j < active.size(); ++j) out.state_to_class[active[j]] = result.class_of_position[j];
  out.classes = std::move(result.tables);
  out.class_count = static_cast<std::uint32_t>(out.classes.size());
  return out;
}

PmCollection collect_pm_intervals_dfa(const automata::lexer::DFA& lexer, const ds::PrefixNode& root,
                                      std::span<const std::uint32_t> roots) {
  return collect_pm_intervals(root, roots, pm_scan_tables_of_dfa(lexer));
}

}  // namespace quarvel::compiler::constraint_possible_matches
