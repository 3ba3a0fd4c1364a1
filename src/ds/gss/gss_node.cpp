/*
 * Builds, grows, splits, unites and compares the nodes of the stack graph. Pushes go through
 * `push_chunk`, which keeps runs within one chunk, while unions and splits take a node apart into
 * (top, level, rest) entries and rebuild it through `build_canonical_node`. `union_nodes` and
 * `node_eq` recurse through the level lists, and both end at once on identical handles, so shared
 * tails keep them cheap. Nodes are otherwise treated as immutable; the in-place functions first
 * check that the caller's handle is the only one. The one field filled in later on a shared node
 * is the atomic `next`.
 */
#include "ds/gss/gss_node.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/gss/node_sharing.hpp"
#include "ds/gss/work_deadline.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::gss {

using stack_vecs::stack_vec_eq;
using stack_vecs::try_append;

SegmentData::~SegmentData() {
  NodeBody* built = next.load(std::memory_order_acquire);
  // The slot's own reference is taken over here and given back, so a cached `next` loses exactly
  // the count that `segment_next` added for it.
  if (built) GssNode::adopt_raw(built).reset();
  // A deep stack is a long chain of Segments: the ones held only by this
  // chain are freed one after another, not by a recursion as deep as the
  // chain (the library must run on small thread stacks).
  GssNode below = std::move(rest);
  while (below.unique() && below->is_segment()) {
    // The rest is moved out before `below` is freed, so the destructor run by the reset finds no
    // chain to descend into. The loop ends at the first node that is General or still held
    // elsewhere.
    GssNode next_below = std::move(below->segment_mut().rest);
    below.reset();
    below = std::move(next_below);
  }
}

namespace {

// Process-wide immortal nodes: the bottom node and the empty node are met on
// every pop and every dead parse; sharing them avoids an allocation each time
// and keeps their count above one, so no in-place path ever writes them.
// The record keeps one reference of its own and stays reachable from a
// static pointer, so it is never freed (and never reported as leaked).
NodeBody* immortal_general(bool end) {
  auto* n = new NodeBody(0, std::in_place_type<GeneralData>);
  n->general_mut().end = end;
  n->rc_acquire();
  return n;
}

}  // namespace

GssNode bottom_node() {
  static NodeBody* const node = immortal_general(true);
  return GssNode(node);
}

GssNode empty_node() {
  static NodeBody* const node = immortal_general(false);
  return GssNode(node);
}

// Keeps a single entry as a General node, which `absorb_rest_into_interface` needs: a Segment
// could not take a second top. Other callers wanting canonical form go through
// `build_canonical_node`.
GssNode new_general_node(NodeChildren children, bool end) {
  std::uint32_t depth = depth_from_children(children);
  return GssNode::make(depth, std::in_place_type<GeneralData>, GeneralData{std::move(children), end});
}

GssNode new_segment_node(DynStackVec values, GssNode rest) {
  if (values.empty()) internal_stop("Segment without values");
  std::uint64_t len = values.size();
  // Three values over a Segment with run_len 64 give 67; over a General node they give 3, whatever
  // its depth.
  std::uint64_t run_len = len + (rest->is_segment() ? rest->segment().run_len : 0);
  auto depth = static_cast<std::uint32_t>(rest->depth + len);
  return GssNode::make(depth, std::in_place_type<SegmentData>, std::move(values), std::move(rest), run_len);
}

namespace {

// One run of at most SEGMENT_CHUNK values: merged into a Segment base while
// the two fit in one chunk, else a new Segment over the base, so that a push
// never copies more than a chunk however deep the stack.
GssNode push_chunk(DynStackVec run, GssNode base) {
  if (!base->is_segment()) return new_segment_node(std::move(run), std::move(base));
  const SegmentData& b = base->segment();
  // With 60 values in the base, a run of 4 is merged (64 in all), while a run of 5 starts a new
  // Segment. The merged Segment sits on the base's rest, not on the base, so the chain grows no
  // longer.
  if (b.values.size() + run.size() > SEGMENT_CHUNK) return new_segment_node(std::move(run), std::move(base));
  return new_segment_node(try_append(b.values, run), b.rest);
}

}  // namespace

GssNode push_run(DynStackVec run, GssNode base) {
  if (run.empty()) return base;
  if (run.size() <= SEGMENT_CHUNK) return push_chunk(std::move(run), std::move(base));
  return push_values(run.view(), std::move(base));
}

// Chunks are cut from the bottom up, so a short remainder ends on top: 150 values over a General
// node become Segments of 64, 64 and 22. An empty span returns the base as it is.
GssNode push_values(std::span<const std::uint32_t> values, GssNode base) {
  for (std::size_t first = 0; first < values.size(); first += SEGMENT_CHUNK) {
    const std::size_t last = std::min(values.size(), first + SEGMENT_CHUNK);
    base = push_chunk(stack_vecs::stack_vec_from_span(values.subspan(first, last - first)), std::move(base));
  }
  return base;
}

namespace {

void drop_cached_next(SegmentData& s) {
  // The exchange empties the slot before the release, so the same reference cannot be given back a
  // second time by the destructor.
  if (NodeBody* built = s.next.exchange(nullptr, std::memory_order_acq_rel)) GssNode::adopt_raw(built).reset();
}

// An owned array always takes the value; a shared one may refuse, and the caller must then leave
// the rest of the record alone.
bool append_in_place(SegmentData& s, std::uint32_t v) {
  if (s.values.is_shared()) return s.values.try_push_in_place(v);
  s.values.push_owned(v);
  return true;
}

}  // namespace

// The handle must not be the `rest` of another node, since that node's depth and run_len would go
// stale. All checks and the append come before the bookkeeping, so a false return leaves depth,
// run_len and `next` untouched and the caller can fall back to an ordinary push.
bool segment_push_in_place(GssNode& segment, std::uint32_t v) {
  if (!segment.unique() || !segment->is_segment()) return false;
  SegmentData& s = segment->segment_mut();
  if (s.values.size() >= SEGMENT_CHUNK) return false;
  if (!append_in_place(s, v)) return false;
  drop_cached_next(s);
  s.run_len += 1;
  segment->depth += 1;
  return true;
}

bool segment_replace_top_in_place(GssNode& segment, std::uint32_t v) {
  if (!segment.unique() || !segment->is_segment()) return false;
  SegmentData& s = segment->segment_mut();
  if (s.values.empty()) return false;
  if (s.values.is_shared()) {
    // Checked before the truncation: once the old top is cut off there is no way back, and an
    // append refused because of another array holder would end in the stop below. Depth and
    // run_len stay as they are, because one value replaces another.
    const auto* array = s.values.array();
    if (!array || array->rc_count() != 1) return false;
  }
  s.values.truncate(s.values.size() - 1);
  if (!append_in_place(s, v)) internal_stop("Segment top replacement lost its array");
  drop_cached_next(s);
  return true;
}

std::uint32_t segment_top_value(const GssNode& n) {
  if (!n->is_segment()) internal_stop("segment_top_value called on General");
  auto top = n->segment().values.top();
  if (!top) internal_stop("Segment without values");
  return *top;
}

// Needs at least two values, because a Segment may not be empty; `segment_rest_arc` handles the
// one-value case. Threads may race to build the node, and all of them end up with the one that was
// published.
GssNode segment_next(const GssNode& n) {
  if (!n->is_segment()) internal_stop("segment_next called on General");
  const SegmentData& s = n->segment();
  if (s.values.size() < 2) internal_stop("segment_next of a one-value Segment");
  if (NodeBody* built = s.next.load(std::memory_order_acquire)) return GssNode(built);
  GssNode fresh = GssNode::make(n->depth - 1, std::in_place_type<SegmentData>, s.values.without_top(), s.rest,
                                s.run_len - 1);
  // The slot's count is taken before the exchange, so a published pointer is never without the
  // reference that is released later.
  NodeBody* raw = fresh.get();
  raw->rc_acquire();  // the slot's reference
  NodeBody* expected = nullptr;
  if (s.next.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return fresh;
  raw->rc_release();  // another thread built it first; `fresh` still holds ours
  // The failed exchange has stored the winner in `expected`. The caller gets a new reference to
  // it, and the losing node is freed when `fresh` goes out of scope.
  return GssNode(expected);
}

// Either way the result is exactly one level shallower than n: a lone value exposes the rest
// itself, a longer run the same Segment without its top.
GssNode segment_rest_arc(const GssNode& n) {
  if (!n->is_segment()) internal_stop("segment_rest_arc called on General");
  const SegmentData& s = n->segment();
  if (s.values.empty()) internal_stop("Segment without values");
  return s.values.size() == 1 ? s.rest : segment_next(n);
}

// Gives a result only if all stacks share one top over one rest node. An end flag rules this out,
// as the empty stack has no top, and so do several tops or several levels.
std::optional<std::pair<std::uint32_t, GssNode>> split_single_top(const GssNode& n) {
  if (n->is_segment()) {
    if (n->segment().values.empty()) return std::nullopt;
    return std::make_pair(segment_top_value(n), segment_rest_arc(n));
  }
  const GeneralData& g = n->general();
  if (g.end || g.children.size() != 1) return std::nullopt;
  auto [top, levels] = g.children.first();
  if (levels->size() != 1) return std::nullopt;
  return std::make_pair(top, *levels->first().second);
}

namespace {

// The sharing pass of the canonical builder: equal rests at one level become
// one node (the first met), so common tails are stored once.
void share_equal_rests(NodeChildren& children) {
  struct Replacement {
    std::uint32_t top;
    std::uint32_t level;
    GssNode rest;
  };
  absl::InlinedVector<std::pair<std::uint32_t, GssNode>, 8> representatives;
  // Replacements are collected first and applied after the walk, so the container is not changed
  // while it is being iterated.
  absl::InlinedVector<Replacement, 4> replacements;
  children.for_each_pair([&](std::uint32_t top, std::uint32_t level, const GssNode& rest) {
    for (const auto& [rl, rr] : representatives) {
      // A level equals its rest's depth, so rests at different levels cannot be equal and need no
      // comparison.
      if (rl != level) continue;
      if (rr.same(rest)) return;
      if (node_eq(rr, rest)) {
        replacements.push_back({top, level, rr});
        return;
      }
    }
    representatives.emplace_back(level, rest);
  });
  // If tops 3 and 7 hold equal but separate rests at level 2 and 3 is met first, 7 now points to
  // the rest of 3. The lookup cannot fail, since each top came from this container.
  for (auto& r : replacements) children.find_mut(r.top)->insert(r.level, std::move(r.rest));
}

}  // namespace

GssNode build_canonical_node(NodeChildren children, bool end) {
  if (children.empty()) return end ? bottom_node() : empty_node();
  // Under a sharing scope equal rests are one record already.
  if (children.size() >= 2 && !node_sharing_active()) share_equal_rests(children);
  // The end flag blocks the collapse, because a Segment cannot hold the empty stack. Otherwise
  // `push_run` may merge the top into a Segment below: 7 over [1, 2] becomes [1, 2, 7].
  if (!end && children.size() == 1) {
    auto [top, levels] = children.first();
    if (levels->size() == 1) return share_node(push_run(stack_vecs::stack_vec_single(top), *levels->first().second));
  }
  return share_node(new_general_node(std::move(children), end));
}

GssNode push_value_over_levels(std::uint32_t v, const NodeLevelList& levels) {
  if (levels.size() == 1) return push_run(stack_vecs::stack_vec_single(v), *levels.first().second);
  NodeChildren children;
  children.insert(v, levels);
  return build_canonical_node(std::move(children), false);
}

// Consumes the handle: a General node held alone gives up its children by move, a shared one is
// copied and stays intact for its other holders.
NodeParts node_into_parts(GssNode node) {
  if (!node->is_segment()) {
    std::uint32_t depth = node->depth;
    if (node.unique()) {
      GeneralData& g = node->general_mut();
      return NodeParts{std::move(g.children), g.end, depth};
    }
    const GeneralData& g = node->general();
    return NodeParts{g.children, g.end, depth};
  }
  const SegmentData& s = node->segment();
  std::uint32_t top = segment_top_value(node);
  // Built directly and not through `segment_next`, so no `next` slot keeps a second reference to
  // the new node.
  GssNode below = s.values.size() == 1
                      ? s.rest
                      : GssNode::make(node->depth - 1, std::in_place_type<SegmentData>, s.values.without_top(), s.rest,
                                      s.run_len - 1);
  NodeParts parts;
  parts.depth = node->depth;
  parts.children.insert(top, NodeLevelList::of(below->depth, below));
  return parts;
}

NodeChildren node_children_view(const GssNode& n) {
  if (!n->is_segment()) return n->general().children;
  GssNode below = segment_rest_arc(n);
  NodeChildren out;
  // Read before the call that moves `below` away, since the order in which arguments are evaluated
  // is not fixed.
  std::uint32_t level = below->depth;
  out.insert(segment_top_value(n), NodeLevelList::of(level, std::move(below)));
  return out;
}

// Only a General node gets a new record that the caller may write to; a Segment comes back as
// another handle to the same one.
GssNode gss_node_clone(const GssNode& n) {
  if (n->is_segment()) return n;
  return GssNode::make(n->depth, std::in_place_type<GeneralData>, n->general());
}

void children_merge_entry(NodeChildren& children, std::uint32_t top, const NodeLevelList& levels) {
  const NodeLevelList* existing = children.find(top);
  if (!existing) {
    children.insert(top, levels);
    return;
  }
  NodeLevelList merged = *existing;
  levels.for_each([&](std::uint32_t level, const GssNode& rest) {
    const GssNode* old = merged.find(level);
    // Uniting two rests of equal depth keeps that depth, so the result still belongs under the
    // same level. Merging {2: s, 3: t} into {2: r} gives {2: r ∪ s, 3: t}.
    GssNode united = old ? union_nodes(*old, rest) : rest;
    merged.insert(level, std::move(united));
  });
  children.insert(top, std::move(merged));
}

namespace {

NodeChildren children_union(const NodeChildren& a, const NodeChildren& b) {
  if (a.same_map(b)) return a;
  NodeChildren out = a;
  b.for_each([&](std::uint32_t top, const NodeLevelList& lb) { children_merge_entry(out, top, lb); });
  return out;
}

// Treats the Segment as a single entry, its top over what lies below, and adds it to a copy of the
// General node's children. The end flag carries over, as a Segment has no empty stack to add.
GssNode union_segment_general(const GssNode& s, const GssNode& g) {
  const GeneralData& gd = g->general();
  NodeChildren children = gd.children;
  std::uint32_t t = segment_top_value(s);
  GssNode h = segment_rest_arc(s);
  std::uint32_t d = h->depth;
  if (const NodeLevelList* existing = children.find(t)) {
    NodeLevelList list = *existing;
    const GssNode* o = list.find(d);
    GssNode rest = o ? union_nodes(*o, h) : h;
    list.insert(d, std::move(rest));
    children.insert(t, std::move(list));
  } else {
    children.insert(t, NodeLevelList::of(d, std::move(h)));
  }
  return build_canonical_node(std::move(children), gd.end);
}

}  // namespace

namespace {

GssNode union_distinct_nodes(const GssNode& a, const GssNode& b) {
  if (a->is_segment() && b->is_segment()) {
    const SegmentData& sa = a->segment();
    const SegmentData& sb = b->segment();
    if (sa.rest.same(sb.rest) && stack_vec_eq(sa.values, sb.values)) return a;
    std::uint32_t ta = segment_top_value(a), tb = segment_top_value(b);
    GssNode ra = segment_rest_arc(a), rb = segment_rest_arc(b);
    NodeChildren children;
    if (ta == tb) {
      // Unlike the General paths, which unite only rests of equal depth, this unites the rests
      // whatever their depths. The level must therefore be read from the result: rests of depth 2
      // and 4 become one rest at level 4, and the node collapses back into a Segment.
      GssNode r = union_nodes(ra, rb);
      std::uint32_t level = r->depth;
      children.insert(ta, NodeLevelList::of(level, std::move(r)));
    } else {
      std::uint32_t la = ra->depth, lb = rb->depth;
      children.insert(ta, NodeLevelList::of(la, std::move(ra)));
      children.insert(tb, NodeLevelList::of(lb, std::move(rb)));
    }
    return build_canonical_node(std::move(children), false);
  }
  if (a->is_segment()) return union_segment_general(a, b);
  if (b->is_segment()) return union_segment_general(b, a);
  const GeneralData& ga = a->general();
  const GeneralData& gb = b->general();
  return build_canonical_node(children_union(ga.children, gb.children), ga.end || gb.end);
}

}  // namespace

// The recursion of the union passes through here, so each pair of distinct nodes polls the
// deadline and, under a sharing scope, is looked up before it is computed and recorded afterwards.
GssNode union_nodes(const GssNode& a, const GssNode& b) {
  if (a.same(b)) return a;
  poll_advance_deadline();
  if (!node_sharing_active()) return union_distinct_nodes(a, b);
  if (auto known = detail::shared_union_lookup(a, b)) return std::move(*known);
  return detail::shared_union_record(a, b, union_distinct_nodes(a, b));
}

// Compares the stored form as well as the content: an inline list and a map are unequal even with
// the same pairs.
bool level_list_eq(const NodeLevelList& a, const NodeLevelList& b) {
  if (a.is_map() != b.is_map()) return false;
  if (a.size() != b.size()) return false;
  if (!a.is_map()) {
    const auto& pa = a.inline_pairs();
    const auto& pb = b.inline_pairs();
    for (std::size_t i = 0; i < pa.size(); ++i) {
      if (pa[i].first != pb[i].first) return false;
      if (!pa[i].second.same(pb[i].second) && !node_eq(pa[i].second, pb[i].second)) return false;
    }
    return true;
  }
  if (a.same_map(b)) return true;
  typename platform::PersistentOrderedMap<std::uint32_t, GssNode>::Iterator ia(a.map_pairs()), ib(b.map_pairs());
  for (; !ia.done(); ia.advance(), ib.advance()) {
    if (ib.done() || ia.key() != ib.key()) return false;
    if (!ia.value().same(ib.value()) && !node_eq(ia.value(), ib.value())) return false;
  }
  return ib.done();
}

bool children_map_eq(const NodeChildren& a, const NodeChildren& b) {
  if (a.size() != b.size()) return false;
  if (a.same_map(b)) return true;
  // Sizes are equal and tops are distinct, so finding each top of a in b is enough; b cannot hold
  // an extra one.
  return a.for_each([&](std::uint32_t top, const NodeLevelList& la) {
    const NodeLevelList* lb = b.find(top);
    return lb && level_list_eq(la, *lb);
  });
}

bool inline_children_eq(const NodeChildren& a, const NodeChildren& b) {
  const auto& ea = a.inline_entries();
  const auto& eb = b.inline_entries();
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].top != eb[i].top || !level_list_eq(ea[i].levels, eb[i].levels)) return false;
  }
  return true;
}

// Equality here is structural, not equality of the stack sets: [1, 2] under [3] differs from [1]
// under [2, 3], although both hold the same stack. A false result therefore does not prove that
// the stacks differ.
bool node_eq(const GssNode& a_node, const GssNode& b_node) {
  const NodeBody* a = a_node.get();
  const NodeBody* b = b_node.get();
  // Segment chains, as long as the stacks are deep, are compared link by
  // link without recursion.
  for (;;) {
    if (a == b) return true;
    poll_advance_deadline();
    if (a->is_segment() != b->is_segment()) return false;
    // Both nodes are General from here on, and recursion happens only through their level lists.
    if (!a->is_segment()) break;
    const SegmentData& sa = a->segment();
    const SegmentData& sb = b->segment();
    if (!stack_vec_eq(sa.values, sb.values) || a->depth != b->depth || sa.run_len != sb.run_len) return false;
    a = sa.rest.get();
    b = sb.rest.get();
  }
  const GeneralData& ga = a->general();
  const GeneralData& gb = b->general();
  if (ga.end != gb.end || a->depth != b->depth) return false;
  if (ga.children.is_map() != gb.children.is_map()) return false;
  return ga.children.is_map() ? children_map_eq(ga.children, gb.children) : inline_children_eq(ga.children, gb.children);
}

std::optional<GssNode> find_shared_rest(const NodeChildren& children, std::uint32_t level, const GssNode& node) {
  std::optional<GssNode> found;
  children.for_each([&](std::uint32_t, const NodeLevelList& list) {
    const GssNode* r = list.find(level);
    if (r && (r->same(node) || node_eq(*r, node))) {
      found = *r;
      // Returning false ends the walk at the first match.
      return false;
    }
    return true;
  });
  return found;
}

namespace {

GssNode shared_rest(const NodeChildren& children, std::uint32_t level, GssNode rest) {
  if (node_sharing_active()) return share_node(std::move(rest));
  if (auto shared = find_shared_rest(children, level, rest)) return std::move(*shared);
  return rest;
}

}  // namespace

// Changes the container in place, so the caller must hold it alone. It does not know the node
// around it: that node's depth has to be raised by the caller, as `absorb_rest_into_interface`
// does.
void children_add_rest(NodeChildren& children, std::uint32_t top, std::uint32_t level, GssNode rest) {
  rest = shared_rest(children, level, std::move(rest));
  NodeLevelList* list = children.find_mut(top);
  if (!list) {
    children.insert(top, NodeLevelList::of(level, std::move(rest)));
    return;
  }
  if (const GssNode* old = list->find(level)) {
    // `old` points into the list, so the union is finished before the insert replaces that entry.
    // The union may equal a rest under another top, hence the second sharing step.
    GssNode u = shared_rest(children, level, union_nodes(*old, rest));
    children.find_mut(top)->insert(level, std::move(u));
    return;
  }
  list->insert(level, std::move(rest));
}

}  // namespace quarvel::ds::gss
