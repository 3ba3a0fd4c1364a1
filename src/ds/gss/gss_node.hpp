// Lower nodes of the graph-structured stack (GSS).
//
// A `GssNode` is a shared handle to an immutable node record, of one of two
// kinds:
// - Segment: a run of at least one value (bottom first, last on top) over a
//   rest node; `run_len` counts its values plus the `run_len` of a Segment
//   directly below (the whole chain of Segments down to a General node); `next` (the same Segment without its top value) is built lazily,
//   at most once, and then shared.
// - General: children by top value (`GssChildren<GssNode>`), a depth of
//   1 + the deepest rest (0 without children) and an end flag (the empty
//   stack is a member). The bottom node is a General node without children
//   and with the end flag; without the flag it holds no stack (the empty
//   node, which occurs only inside computations).
// The stacks of a Segment are the stacks of its rest followed by its values;
// of a General node, the empty stack when `end`, plus, for each entry t and
// each (level, rest), every stack of the rest followed by t. In every level
// list the level equals the rest's depth.
//
// Canonical form, kept by `build_canonical_node` and relied on by union and
// equality: no empty Segment; a General node with one entry of one level and
// no end is built as a Segment instead.
//
// A Segment holds at most `SEGMENT_CHUNK` values (pushes past it start a new
// Segment over the full one), so the copies a push, a pop or a virtual stack
// makes of the top Segment stay within a chunk at any depth.
//
// Users: roots (leveled_gss.hpp), the GSS operations, the GLR advance.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "ds/gss/gss_children.hpp"
#include "ds/stack_vecs/dyn_stack_vec.hpp"
#include "ds/stack_vecs/record_pool.hpp"
#include "platform/rc.hpp"

namespace quarvel::ds::gss {

using stack_vecs::DynStackVec;

struct NodeBody;
using GssNode = platform::Rc<NodeBody>;
using NodeChildren = GssChildren<GssNode>;
using NodeLevelList = LevelList<GssNode>;

inline constexpr std::size_t SEGMENT_CHUNK = 64;

struct SegmentData {
  DynStackVec values;
  GssNode rest;
  std::uint64_t run_len = 0;
  mutable std::atomic<NodeBody*> next{nullptr};  // holds one reference once built

  SegmentData(DynStackVec v, GssNode r, std::uint64_t len) : values(std::move(v)), rest(std::move(r)), run_len(len) {}
  ~SegmentData();
};

struct GeneralData {
  NodeChildren children;
  bool end = false;
};

struct NodeBody : platform::RcCounted {
  std::uint32_t depth = 0;
  std::variant<SegmentData, GeneralData> data;

  template <typename T, typename... Args>
  NodeBody(std::uint32_t d, std::in_place_type_t<T> tag, Args&&... args) : depth(d), data(tag, std::forward<Args>(args)...) {}

  // Records are recycled per thread (stack_vecs/record_pool.hpp): a step
  // frees about as many nodes as it makes.
  static void* operator new(std::size_t) { return stack_vecs::RecordPool<sizeof(NodeBody)>::allocate(); }
  static void operator delete(void* p) noexcept { stack_vecs::RecordPool<sizeof(NodeBody)>::release(p); }

  bool is_segment() const { return data.index() == 0; }
  const SegmentData& segment() const { return std::get<0>(data); }
  SegmentData& segment_mut() { return std::get<0>(data); }
  const GeneralData& general() const { return std::get<1>(data); }
  GeneralData& general_mut() { return std::get<1>(data); }
};

inline std::uint32_t node_depth(const GssNode& n) { return n->depth; }
inline std::uint32_t rest_depth(const GssNode& n) { return n->depth; }
inline bool node_is_segment(const GssNode& n) { return n->is_segment(); }
inline bool node_is_general(const GssNode& n) { return !n->is_segment(); }
// A General node without children and without end flag.
inline bool node_is_empty(const GssNode& n) {
  return !n->is_segment() && n->general().children.empty() && !n->general().end;
}
inline bool node_has_end(const GssNode& n) { return !n->is_segment() && n->general().end; }

// Constructors.
GssNode bottom_node();  // the empty stack only
GssNode empty_node();   // no stack
GssNode new_general_node(NodeChildren children, bool end);  // depth computed; no collapse
GssNode new_segment_node(DynStackVec values, GssNode rest);  // values non-empty
GssNode build_canonical_node(NodeChildren children, bool end);
GssNode push_run(DynStackVec run, GssNode base);
// The same from borrowed values, bottom first: each chunk is built from its
// part of the span, so that no run longer than a chunk is made on the way.
GssNode push_values(std::span<const std::uint32_t> values, GssNode base);
GssNode push_value_over_levels(std::uint32_t v, const NodeLevelList& levels);

// Largest rest depth of a container, or `start` when larger.
template <typename R>
std::uint32_t max_child_depth(const GssChildren<R>& children, std::uint32_t start) {
  std::uint32_t d = start;
  children.for_each_pair([&](std::uint32_t, std::uint32_t, const R& r) {
    std::uint32_t rd = rest_depth(r);
    if (rd > d) d = rd;
  });
  return d;
}
template <typename R>
std::uint32_t depth_from_children(const GssChildren<R>& children) {
  if (children.empty()) return 0;
  bool any = false;
  std::uint32_t d = 0;
  children.for_each_pair([&](std::uint32_t, std::uint32_t, const R& r) {
    any = true;
    std::uint32_t rd = rest_depth(r);
    if (rd > d) d = rd;
  });
  return any ? d + 1 : 0;
}

// Appends v to a Segment held by the caller alone (its record and, in the
// shared variant, its value array) and not yet a full chunk; false when that
// is not possible. Drops a cached `next`, which no longer matches the grown
// run.
bool segment_push_in_place(GssNode& segment, std::uint32_t v);
// Replaces the top value of a Segment held alone; false when not possible.
bool segment_replace_top_in_place(GssNode& segment, std::uint32_t v);

// Accessors.
std::uint32_t segment_top_value(const GssNode& n);
GssNode segment_rest_arc(const GssNode& n);
GssNode segment_next(const GssNode& n);
std::optional<std::pair<std::uint32_t, GssNode>> split_single_top(const GssNode& n);

// Node helpers of the in-place operations.
struct NodeParts {
  NodeChildren children;
  bool end = false;
  std::uint32_t depth = 0;
};
NodeParts node_into_parts(GssNode node);
NodeChildren node_children_view(const GssNode& n);
GssNode gss_node_clone(const GssNode& n);

// Union and structural equality.
GssNode union_nodes(const GssNode& a, const GssNode& b);
bool node_eq(const GssNode& a, const GssNode& b);
bool level_list_eq(const NodeLevelList& a, const NodeLevelList& b);
bool children_map_eq(const NodeChildren& a, const NodeChildren& b);
bool inline_children_eq(const NodeChildren& a, const NodeChildren& b);
// Adds every (level, rest) of `levels` under `top`, uniting rests of equal level.
void children_merge_entry(NodeChildren& children, std::uint32_t top, const NodeLevelList& levels);
// Adds (top, level, rest) to a container, sharing equal rests and uniting
// rests of equal level.
void children_add_rest(NodeChildren& children, std::uint32_t top, std::uint32_t level, GssNode rest);
std::optional<GssNode> find_shared_rest(const NodeChildren& children, std::uint32_t level, const GssNode& node);

}  // namespace quarvel::ds::gss
