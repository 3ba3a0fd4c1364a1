// Core operations of the graph-structured stack: top values, push, pop,
// splitting by top value and the in-place absorbing push.
//
// Every operation is persistent: it never changes a structure another holder
// can see and returns a handle that shares every unchanged node. The only
// in-place updates (`absorb_push_interface_inplace`) touch records that the
// caller holds alone, copying a record first when it is shared. Results that
// hold no stack are always the empty GSS (a Branch without children or end).
//
// Users: the GLR advance, the stack effects, reduce, commit, the mask queue.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds::gss {

using TopValues = absl::InlinedVector<std::uint32_t, 8>;

// ---- node-level pop ----

// Lenient: a stack of h values popped by h + 1 leaves the empty stack (the
// GSS pop rule). Strict: a pop deeper than a stack removes it, as a stack
// effect or guarded shift needs.
enum class PopRule : std::uint8_t { Lenient, Strict };

using NodePopMemo = platform::FlatHashMap<std::pair<std::uintptr_t, std::uint64_t>, GssNode, platform::MultiplicativeHash>;
GssNode node_pop_memo(const GssNode& x, std::uint64_t n, NodePopMemo& memo, PopRule rule = PopRule::Lenient);

// ---- top queries ----

template <typename A>
TopValues gss_top_values(const LeveledGssOf<A>& g) {
  TopValues out;
  if (g->is_interface()) {
    const GssNode& lower = g->interface().lower;
    if (lower->is_segment()) {
      out.push_back(segment_top_value(lower));
      return out;
    }
    lower->general().children.for_each([&](std::uint32_t t, const NodeLevelList&) { out.push_back(t); });
    return out;
  }
  g->branch().children.for_each([&](std::uint32_t t, const RootLevelList<A>&) { out.push_back(t); });
  return out;
}

template <typename A>
std::optional<std::uint32_t> single_top_value(const LeveledGssOf<A>& g) {
  if (g->is_interface()) {
    const GssNode& lower = g->interface().lower;
    if (lower->is_segment()) return segment_top_value(lower);
    const NodeChildren& c = lower->general().children;
    if (c.size() != 1) return std::nullopt;
    return c.first().first;
  }
  const RootChildren<A>& c = g->branch().children;
  if (c.size() != 1) return std::nullopt;
  return c.first().first;
}

template <typename A>
std::optional<std::uint32_t> linear_top_value(const LeveledGssOf<A>& g) {
  if (g->is_interface()) {
    const GssNode& lower = g->interface().lower;
    if (!lower->is_segment() && lower->general().end) return std::nullopt;
  } else if (g->branch().end) {
    return std::nullopt;
  }
  return single_top_value<A>(g);
}

// ---- push ----

template <typename A>
LeveledGssOf<A> gss_push(const LeveledGssOf<A>& g, std::uint32_t v) {
  if (g->is_interface()) {
    const InterfaceData<A>& i = g->interface();
    return new_gss_root(push_run(stack_vecs::stack_vec_single(v), i.lower), i.annotation);
  }
  if (gss_is_empty(g)) return g;
  RootChildren<A> children;
  children.insert(v, RootLevelList<A>::of(g->branch().depth, g));
  return LeveledGssOf<A>::make(BranchData<A>{std::move(children), std::nullopt, g->branch().depth + 1});
}

template <typename A>
LeveledGssOf<A> gss_push_values(std::vector<std::uint32_t> values, A annotation) {
  if (values.empty()) return new_gss_root(bottom_node(), std::move(annotation));
  return new_gss_root(push_run(stack_vecs::stack_vec_from_vec(std::move(values)), bottom_node()), std::move(annotation));
}
// The same from borrowed values: an owned run takes each chunk of them
// straight into its pooled buffer.
template <typename A>
LeveledGssOf<A> gss_push_borrowed_values(std::span<const std::uint32_t> values, A annotation) {
  return new_gss_root(push_values(values, bottom_node()), std::move(annotation));
}

// ---- pop ----

template <typename A>
using RootPopMemo =
    platform::FlatHashMap<std::pair<std::uintptr_t, std::uint64_t>, LeveledGssOf<A>, platform::MultiplicativeHash>;

template <typename A>
LeveledGssOf<A> gss_pop_memo(const LeveledGssOf<A>& g, std::uint64_t n, RootPopMemo<A>& roots, NodePopMemo& nodes,
                             PopRule rule = PopRule::Lenient) {
  if (n == 0) return g;
  auto key = std::make_pair(reinterpret_cast<std::uintptr_t>(g.get()), n);
  if (auto it = roots.find(key); it != roots.end()) return it->second;
  LeveledGssOf<A> result;
  if (g->is_interface()) {
    GssNode r = node_pop_memo(g->interface().lower, n, nodes, rule);
    result = node_is_empty(r) ? empty_gss<A>() : new_gss_root(std::move(r), g->interface().annotation);
  } else {
    std::optional<LeveledGssOf<A>> acc;
    auto add = [&](LeveledGssOf<A> part) {
      if (gss_is_empty(part)) return;
      acc = acc ? gss_union(*acc, part) : std::move(part);
    };
    const BranchData<A>& b = g->branch();
    b.children.for_each_pair(
        [&](std::uint32_t, std::uint32_t, const LeveledGssOf<A>& rest) { add(gss_pop_memo<A>(rest, n - 1, roots, nodes, rule)); });
    if (n == 1 && b.end && rule == PopRule::Lenient) add(new_gss_root(bottom_node(), *b.end));
    result = acc ? canonicalize_root<A>(std::move(*acc)) : empty_gss<A>();
  }
  roots.emplace(key, result);
  return result;
}

// Pops n values from every stack: a stack of h values popped by h or h + 1
// leaves the empty stack, popped by more it disappears.
template <typename A>
LeveledGssOf<A> gss_pop(const LeveledGssOf<A>& g, std::int64_t n, PopRule rule = PopRule::Lenient) {
  if (n <= 0) return g;
  if (g->is_interface()) {
    const InterfaceData<A>& i = g->interface();
    GssNode c = i.lower;
    auto k = static_cast<std::uint64_t>(n);
    std::optional<GssNode> r;
    for (;;) {
      if (c->is_segment()) {
        const SegmentData& s = c->segment();
        std::uint64_t m = s.values.size();
        if (m > k) {
          r = push_run(s.values.prefix(m - k), s.rest);
          break;
        }
        if (m == k) {
          r = s.rest;
          break;
        }
        k -= m;
        c = s.rest;
        continue;
      }
      const GeneralData& gd = c->general();
      std::size_t entries = gd.children.size();
      if (entries >= 2) break;
      if (entries == 0) {
        if (k != 1) return empty_gss<A>();
        r = empty_node();
        break;
      }
      const NodeLevelList* levels = gd.children.first().second;
      if (!levels) internal_stop("single child entry");
      if (levels->size() != 1) break;
      const GssNode* only = levels->first().second;
      if (!only) internal_stop("single child node");
      if (k == 1) {
        r = *only;
        break;
      }
      GssNode next = *only;
      c = std::move(next);
      k -= 1;
    }
    if (r) {
      if (node_has_end(c) && rule == PopRule::Lenient) r = union_nodes(*r, bottom_node());
      if (node_is_empty(*r)) return empty_gss<A>();
      return new_gss_root(std::move(*r), i.annotation);
    }
  } else if (gss_is_empty(g)) {
    return g;
  }
  RootPopMemo<A> roots;
  NodePopMemo nodes;
  return gss_pop_memo<A>(g, static_cast<std::uint64_t>(n), roots, nodes, rule);
}

// gss_push of a GSS handed over by its caller: a one-Segment Interface held
// alone grows in place (no allocation in steady state); otherwise gss_push.
// With `replace` the top value is replaced instead (gss_pop by 1, then push).
template <typename A>
LeveledGssOf<A> gss_push_consuming(LeveledGssOf<A> g, std::uint32_t v, bool replace = false) {
  if (g.unique() && g->is_interface() && g->interface().lower->is_segment()) {
    GssNode& lower = g->interface_mut().lower;
    bool done = replace ? (lower->segment().values.size() >= 2 && segment_replace_top_in_place(lower, v))
                        : segment_push_in_place(lower, v);
    if (done) return g;
  }
  if (replace) return gss_push<A>(gss_pop<A>(g, 1), v);
  return gss_push<A>(g, v);
}

// ---- splitting by top value ----

// The stacks whose top is `top` (top kept); with no value, the empty-stack
// member alone.
template <typename A>
LeveledGssOf<A> gss_rest_under_top(const LeveledGssOf<A>& g, std::optional<std::uint32_t> top) {
  if (g->is_interface()) {
    const InterfaceData<A>& i = g->interface();
    if (i.lower->is_segment()) {
      if (!top) return empty_gss<A>();
      return segment_top_value(i.lower) == *top ? g : empty_gss<A>();
    }
    const GeneralData& gd = i.lower->general();
    if (!top) {
      if (gd.children.empty()) return gd.end ? g : empty_gss<A>();
      return gd.end ? new_gss_root(bottom_node(), i.annotation) : empty_gss<A>();
    }
    const NodeLevelList* levels = gd.children.find(*top);
    if (!levels) return empty_gss<A>();
    if (!gd.end && gd.children.size() == 1) return g;
    NodeChildren only;
    only.insert(*top, *levels);
    return new_gss_root(build_canonical_node(std::move(only), false), i.annotation);
  }
  const BranchData<A>& b = g->branch();
  if (!top) {
    if (b.children.empty()) return g;
    return b.end ? new_gss_root(bottom_node(), *b.end) : empty_gss<A>();
  }
  const RootLevelList<A>* levels = b.children.find(*top);
  if (levels && !b.end && b.children.size() == 1) return g;
  if (!levels) return empty_gss<A>();
  RootChildren<A> only;
  only.insert(*top, *levels);
  return canonicalize_root<A>(new_node_from_children<A>(std::move(only), std::nullopt));
}

// The stacks whose top is v, with v popped.
template <typename A>
LeveledGssOf<A> gss_below_top(const LeveledGssOf<A>& g, std::uint32_t v) {
  if (!g->is_interface()) return gss_pop<A>(gss_rest_under_top<A>(g, v), 1);
  const InterfaceData<A>& i = g->interface();
  std::optional<GssNode> r;
  if (i.lower->is_segment()) {
    if (segment_top_value(i.lower) != v) return empty_gss<A>();
    r = segment_rest_arc(i.lower);
  } else {
    const NodeLevelList* levels = i.lower->general().children.find(v);
    if (!levels) return empty_gss<A>();
    levels->for_each([&](std::uint32_t, const GssNode& rest) { r = r ? union_nodes(*r, rest) : rest; });
  }
  if (!r || node_is_empty(*r)) return empty_gss<A>();
  return new_gss_root(std::move(*r), i.annotation);
}

// The one rest that all tops (two or more) share, when there is one.
template <typename A>
std::optional<LeveledGssOf<A>> gss_shared_rest(const LeveledGssOf<A>& g) {
  if (!g->is_interface()) return std::nullopt;
  const InterfaceData<A>& i = g->interface();
  if (i.lower->is_segment()) return std::nullopt;
  const GeneralData& gd = i.lower->general();
  if (gd.end || gd.children.size() < 2) return std::nullopt;
  const NodeBody* shared = nullptr;
  GssNode rest;
  bool ok = gd.children.for_each([&](std::uint32_t, const NodeLevelList& levels) {
    if (levels.size() != 1) return false;
    const GssNode* r = levels.first().second;
    if (!r) internal_stop("single child");
    if (!shared) {
      shared = r->get();
      rest = *r;
      return true;
    }
    return r->get() == shared;
  });
  if (!ok) return std::nullopt;
  return new_gss_root(std::move(rest), i.annotation);
}

// Adds the stacks of `rest` with v on top to an Interface accumulator in
// place: the root and its lower node are made unique first (copied when
// shared), a Segment lower node becomes a General node, and the rest is filed
// under v at its depth, sharing an equal rest already stored at that level.
template <typename A>
void absorb_rest_into_interface(LeveledGssOf<A>& acc, std::uint32_t v, const GssNode& rest) {
  if (!acc.unique()) acc = LeveledGssOf<A>::make(acc->interface());
  if (!acc->is_interface()) internal_stop("absorb_push_interface_inplace requires an Interface receiver");
  GssNode& lower = acc->interface_mut().lower;
  if (lower->is_segment()) {
    NodeParts parts = node_into_parts(std::move(lower));
    lower = new_general_node(std::move(parts.children), parts.end);
  } else if (!lower.unique()) {
    lower = gss_node_clone(lower);
  }
  if (lower->is_segment()) internal_stop("segment_next called on General");
  std::uint32_t level = rest->depth;
  children_add_rest(lower->general_mut().children, v, level, rest);
  if (lower->depth < level + 1) lower->depth = level + 1;
}

// acc ∪ gss_push(src, v); acc is consumed and grown in place when it is an
// Interface under an annotation equal to src's.
template <typename A>
LeveledGssOf<A> absorb_push_interface_inplace(LeveledGssOf<A> acc, std::uint32_t v, const LeveledGssOf<A>& src) {
  if (gss_is_empty(src)) return acc;
  if (acc->is_interface() && src->is_interface() &&
      annotation_equal(acc->interface().annotation, src->interface().annotation)) {
    absorb_rest_into_interface<A>(acc, v, src->interface().lower);
    return acc;
  }
  LeveledGssOf<A> p = gss_push<A>(src, v);
  if (gss_is_empty(acc)) return p;
  if (gss_is_empty(p)) return acc;
  return gss_union<A>(acc, p);
}

}  // namespace quarvel::ds::gss
