// Roots of the leveled graph-structured stack, generic in the annotation A
// that every stack carries.
//
// `LeveledGssOf<A>` is a shared handle to an immutable root record:
// - Interface {lower node, annotation}: every stack of the lower node, each
//   carrying the annotation;
// - Branch {children whose rests are roots, optional end annotation, depth}:
//   the empty stack carrying `end` when present, plus, for each entry t and
//   each (level, rest), every stack of the rest with t on top, keeping the
//   annotation it has in the rest.
// The empty GSS (no stack, the dead parse) is a Branch without children and
// without end; emptiness is only ever tested on Branch roots.
//
// Canonical form: a Branch whose rests are all Interfaces and whose
// annotations (rests and end) are at most one distinct value is replaced by
// one Interface (`canonicalize_root`). Interfaces therefore appear wherever
// the stacks below agree on their annotation, and Branch levels only above
// points where annotations differ.
//
// Three instances: the parser GSS (`LeveledGss`, side maps), the weighted GSS
// of the mask queue (`WeightedGss`, accumulator lists) and the unannotated
// GSS. An annotation type provides `annotation_same` (identity),
// `annotation_equal` (content) and `annotation_join` (the merge of two
// annotations of one stack; it gives an input itself when that already
// contains the other).
//
// Users: every GSS operation, the GLR advance, commit, the mask queue.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "ds/gss/gss_node.hpp"
#include "ds/gss/terminals_disallowed.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::gss {

template <typename A>
struct RootBody;
template <typename A>
using LeveledGssOf = platform::Rc<RootBody<A>>;

template <typename A>
struct InterfaceData {
  GssNode lower;
  A annotation;
};

template <typename A>
struct BranchData {
  GssChildren<LeveledGssOf<A>> children;
  std::optional<A> end;
  std::uint32_t depth = 0;
};

template <typename A>
struct RootBody : platform::RcCounted {
  std::variant<InterfaceData<A>, BranchData<A>> data;

  explicit RootBody(InterfaceData<A> d) : data(std::move(d)) {}
  explicit RootBody(BranchData<A> d) : data(std::move(d)) {}

  // Recycled per thread, as the lower nodes are.
  static void* operator new(std::size_t) { return stack_vecs::RecordPool<sizeof(RootBody)>::allocate(); }
  static void operator delete(void* p) noexcept { stack_vecs::RecordPool<sizeof(RootBody)>::release(p); }

  bool is_interface() const { return data.index() == 0; }
  const InterfaceData<A>& interface() const { return std::get<0>(data); }
  InterfaceData<A>& interface_mut() { return std::get<0>(data); }
  const BranchData<A>& branch() const { return std::get<1>(data); }
};

using LeveledGss = LeveledGssOf<TerminalsDisallowed>;
using UnannotatedGss = LeveledGssOf<NoAnnotation>;
template <typename A>
using RootChildren = GssChildren<LeveledGssOf<A>>;
template <typename A>
using RootLevelList = LevelList<LeveledGssOf<A>>;

template <typename A>
std::uint32_t rest_depth(const LeveledGssOf<A>& r) {
  return r->is_interface() ? r->interface().lower->depth : r->branch().depth;
}
template <typename A>
std::uint32_t gss_depth(const LeveledGssOf<A>& r) {
  return rest_depth(r);
}
template <typename A>
bool gss_is_empty(const LeveledGssOf<A>& r) {
  return !r->is_interface() && r->branch().children.empty() && !r->branch().end;
}
template <typename A>
bool is_interface_over_segment(const LeveledGssOf<A>& r) {
  return r->is_interface() && r->interface().lower->is_segment();
}

// ---- constructors ----

template <typename A>
LeveledGssOf<A> new_gss_root(GssNode lower, A annotation) {
  return LeveledGssOf<A>::make(InterfaceData<A>{std::move(lower), std::move(annotation)});
}

template <typename A>
LeveledGssOf<A> new_node_from_children(RootChildren<A> children, std::optional<A> end) {
  std::uint32_t depth = depth_from_children(children);
  return LeveledGssOf<A>::make(BranchData<A>{std::move(children), std::move(end), depth});
}

// Every empty GSS is one shared record: it is immutable and its count is
// atomic, and the advance makes one wherever a parse dies, so making a fresh
// one each time was a large share of the allocations of a mask. Never freed,
// so that no holder can outlive it at exit; held twice or more, it is never
// claimed for writing.
template <typename A>
LeveledGssOf<A> empty_gss() {
  static const LeveledGssOf<A>* const shared = new LeveledGssOf<A>(new_node_from_children<A>(RootChildren<A>(), std::nullopt));
  return *shared;
}

// The Branch that holds the same stacks as an Interface.
template <typename A>
LeveledGssOf<A> interface_to_branch(const LeveledGssOf<A>& root) {
  const InterfaceData<A>& i = root->interface();
  RootChildren<A> children;
  std::optional<A> end;
  if (i.lower->is_segment()) {
    GssNode below = segment_rest_arc(i.lower);
    std::uint32_t level = below->depth;
    children.insert(segment_top_value(i.lower), RootLevelList<A>::of(level, new_gss_root(std::move(below), i.annotation)));
  } else {
    const GeneralData& g = i.lower->general();
    g.children.for_each([&](std::uint32_t top, const NodeLevelList& levels) {
      RootLevelList<A> out;
      levels.for_each([&](std::uint32_t, const GssNode& r) { out.insert(r->depth, new_gss_root(r, i.annotation)); });
      if (!out.empty()) children.insert(top, std::move(out));
    });
    if (g.end) end = i.annotation;
  }
  return new_node_from_children<A>(std::move(children), std::move(end));
}

// Lifts a Branch whose rests are Interfaces under one annotation into one
// Interface; every other root is returned as it is.
template <typename A>
LeveledGssOf<A> canonicalize_root(LeveledGssOf<A> root) {
  if (root->is_interface()) return root;
  const BranchData<A>& b = root->branch();
  if (b.children.empty()) {
    if (b.end) return new_gss_root(bottom_node(), *b.end);
    return root;
  }
  bool all_interfaces = true;
  const A* first = nullptr;
  bool one_annotation = true;
  auto note = [&](const A& a) {
    if (!first) first = &a;
    else if (!annotation_equal(*first, a)) one_annotation = false;
  };
  if (b.end) note(*b.end);
  b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGssOf<A>& rest) {
    if (!rest->is_interface()) {
      all_interfaces = false;
      return false;
    }
    note(rest->interface().annotation);
    return one_annotation;
  });
  if (!all_interfaces || !one_annotation) return root;
  NodeChildren lower;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<A>& levels) {
    NodeLevelList out;
    levels.for_each([&](std::uint32_t, const LeveledGssOf<A>& rest) {
      const GssNode& l = rest->interface().lower;
      out.insert(l->depth, l);
    });
    if (!out.empty()) lower.insert(top, std::move(out));
  });
  A annotation = *first;
  return new_gss_root(build_canonical_node(std::move(lower), b.end.has_value()), std::move(annotation));
}

// ---- union ----

template <typename A>
LeveledGssOf<A> gss_union(const LeveledGssOf<A>& a, const LeveledGssOf<A>& b);

namespace detail {

template <typename A>
LeveledGssOf<A> branch_union(const LeveledGssOf<A>& a, const LeveledGssOf<A>& b) {
  if (a.same(b)) return a;
  const BranchData<A>& ba = a->branch();
  const BranchData<A>& bb = b->branch();
  std::optional<A> end;
  if (ba.end && bb.end) end = annotation_join(*ba.end, *bb.end);
  else if (ba.end) end = ba.end;
  else if (bb.end) end = bb.end;
  RootChildren<A> children = ba.children;
  if (!ba.children.same_map(bb.children)) {
    bb.children.for_each([&](std::uint32_t top, const RootLevelList<A>& lb) {
      const RootLevelList<A>* la = children.find(top);
      if (!la) {
        children.insert(top, lb);
        return;
      }
      RootLevelList<A> merged = *la;
      lb.for_each([&](std::uint32_t level, const LeveledGssOf<A>& rb) {
        const LeveledGssOf<A>* ra = merged.find(level);
        LeveledGssOf<A> rest = !ra ? rb : (ra->same(rb) ? *ra : gss_union(*ra, rb));
        merged.insert(level, std::move(rest));
      });
      children.insert(top, std::move(merged));
    });
  }
  std::uint32_t depth = std::max(ba.depth, bb.depth);
  auto root = LeveledGssOf<A>::make(BranchData<A>{std::move(children), std::move(end), depth});
  return canonicalize_root<A>(std::move(root));
}

// The values that two nodes share as one linear top run, topmost first, and
// the nodes under that run.
struct CommonTopPrefix {
  absl::InlinedVector<std::uint32_t, 8> values;
  GssNode rest_a;
  GssNode rest_b;
};
CommonTopPrefix common_top_prefix(const GssNode& a, const GssNode& b);

template <typename A>
LeveledGssOf<A> interface_union(const LeveledGssOf<A>& a, const LeveledGssOf<A>& b) {
  const InterfaceData<A>& ia = a->interface();
  const InterfaceData<A>& ib = b->interface();
  bool same_node = ia.lower.same(ib.lower);
  if (annotation_equal(ia.annotation, ib.annotation)) {
    if (same_node) return b;
    return new_gss_root(union_nodes(ia.lower, ib.lower), annotation_join(ia.annotation, ib.annotation));
  }
  if (same_node) {
    A joined = annotation_join(ia.annotation, ib.annotation);
    if (annotation_same(joined, ib.annotation)) return b;
    if (annotation_same(joined, ia.annotation)) return a;
    return new_gss_root(ia.lower, std::move(joined));
  }
  CommonTopPrefix prefix = common_top_prefix(ia.lower, ib.lower);
  if (prefix.values.empty()) return branch_union<A>(interface_to_branch<A>(a), interface_to_branch<A>(b));
  LeveledGssOf<A> r = interface_union<A>(new_gss_root(prefix.rest_a, ia.annotation), new_gss_root(prefix.rest_b, ib.annotation));
  for (auto it = prefix.values.rbegin(); it != prefix.values.rend(); ++it) {
    RootChildren<A> children;
    std::uint32_t level = rest_depth(r);
    children.insert(*it, RootLevelList<A>::of(level, std::move(r)));
    r = canonicalize_root<A>(new_node_from_children<A>(std::move(children), std::nullopt));
  }
  return r;
}

}  // namespace detail

template <typename A>
LeveledGssOf<A> gss_union(const LeveledGssOf<A>& a, const LeveledGssOf<A>& b) {
  if (a.same(b)) return a;
  if (a->is_interface() && b->is_interface()) return detail::interface_union<A>(a, b);
  if (!a->is_interface() && !b->is_interface()) return detail::branch_union<A>(a, b);
  if (a->is_interface()) return detail::branch_union<A>(b, interface_to_branch<A>(a));
  return detail::branch_union<A>(a, interface_to_branch<A>(b));
}

// The accumulator becomes the union of itself and `other`; an empty side
// yields the other side itself.
template <typename A>
void union_into(LeveledGssOf<A>& acc, LeveledGssOf<A> other) {
  if (gss_is_empty(other)) return;
  if (gss_is_empty(acc)) {
    acc = std::move(other);
    return;
  }
  acc = gss_union(acc, other);
}

// ---- equality ----

template <typename A>
bool gss_eq(const LeveledGssOf<A>& a, const LeveledGssOf<A>& b) {
  if (a.same(b)) return true;
  if (a->is_interface() != b->is_interface()) return false;
  if (a->is_interface()) {
    const InterfaceData<A>& ia = a->interface();
    const InterfaceData<A>& ib = b->interface();
    return (ia.lower.same(ib.lower) || node_eq(ia.lower, ib.lower)) && annotation_equal(ia.annotation, ib.annotation);
  }
  const BranchData<A>& ba = a->branch();
  const BranchData<A>& bb = b->branch();
  if (ba.depth != bb.depth || ba.children.size() != bb.children.size()) return false;
  if (ba.end.has_value() != bb.end.has_value()) return false;
  if (ba.end && !annotation_equal(*ba.end, *bb.end)) return false;
  if (ba.children.same_map(bb.children)) return true;
  return ba.children.for_each([&](std::uint32_t top, const RootLevelList<A>& la) {
    const RootLevelList<A>* lb = bb.children.find(top);
    if (!lb || lb->size() != la.size()) return false;
    return la.for_each([&](std::uint32_t level, const LeveledGssOf<A>& ra) {
      const LeveledGssOf<A>* rb = lb->find(level);
      return rb && gss_eq<A>(ra, *rb);
    });
  });
}

}  // namespace quarvel::ds::gss
