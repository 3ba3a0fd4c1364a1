/*
 * Serves pushes, pops and top changes from a flat run of values, and turns to the graph when the
 * run cannot serve. Reads and pops go from the pending top to the run and then the floor, while a
 * push parks its value and sends the previous one down into the run. Exports flush first, because
 * roots are built from run, floor and side map alone and would lose a value still pending.
 */
#include "ds/gss/virtual_stack.hpp"

#include "ds/stack_vecs/dispatch.hpp"

namespace quarvel::ds::gss {

namespace {

void load_floor_segment(VirtualStack& vs) {
  const SegmentData& s = vs.floor->segment();
  vs.run = s.values;  // shared variant: same array and prefix; owned: a copy
  // `s` lives inside the node held by `vs.floor`, so `rest` is copied out before the floor is
  // overwritten, which may release that node.
  GssNode rest = s.rest;
  vs.floor = std::move(rest);
}

}  // namespace

void vstack_load_segment_root(VirtualStack& into, const LeveledGss& root) {
  const auto& i = root->interface();
  const SegmentData& s = i.lower->segment();
  into.run = s.values;
  // A reused stack may still hold a pending top, which would otherwise sit above the new run.
  into.pending_top.reset();
  into.floor = s.rest;
  into.side_map = i.annotation;
}

VirtualStack vstack_from_segment_root(const LeveledGss& root) {
  VirtualStack vs;
  vstack_load_segment_root(vs, root);
  return vs;
}

std::optional<std::uint32_t> vstack_top(const VirtualStack& vs) {
  if (vs.pending_top) return vs.pending_top;
  return vs.run.top();
}

std::uint64_t vstack_visible_depth(const VirtualStack& vs) {
  std::uint64_t d = (vs.pending_top ? 1 : 0) + vs.run.size();
  if (vs.floor->is_segment()) d += vs.floor->segment().run_len;
  return d;
}

std::optional<std::uint32_t> vstack_entry_at_depth(const VirtualStack& vs, std::uint64_t d) {
  if (vs.pending_top) {
    if (d == 0) return vs.pending_top;
    --d;
  }
  // With pending top 4 and run [5, 7, 9], depth 1 becomes 0 here and gives 9, depth 3 gives 5, and
  // depth 4 moves on to the last value of the floor's first Segment.
  if (d < vs.run.size()) return vs.run[vs.run.size() - 1 - d];
  d -= vs.run.size();
  for (const NodeBody* n = vs.floor.get(); n->is_segment(); n = n->segment().rest.get()) {
    const auto& values = n->segment().values;
    if (d < values.size()) return values[values.size() - 1 - d];
    d -= values.size();
  }
  return std::nullopt;
}

const NodeBody* vstack_chain_end(const VirtualStack& vs) {
  const NodeBody* n = vs.floor.get();
  while (n->is_segment()) n = n->segment().rest.get();
  return n;
}

void stack_vec_push(VirtualStack& vs, std::uint32_t v) {
  if (!vs.run.is_shared()) {
    vs.run.push_owned(v);
    return;
  }
  if (vs.run.try_push_in_place(v)) return;
  if (stack_vecs::push_mode_eager() && !vs.run.empty()) {
    vs.run.push_copying(v);
    return;
  }
  // Freeze the shared run into the GSS and start a fresh one.
  vs.floor = push_run(std::move(vs.run), std::move(vs.floor));
  vs.run = stack_vecs::stack_vec_single(v);
}

void vstack_flush(VirtualStack& vs) {
  if (!vs.pending_top) return;
  std::uint32_t v = *vs.pending_top;
  vs.pending_top.reset();
  stack_vec_push(vs, v);
}

void vstack_push_lazy(VirtualStack& vs, std::uint32_t v) {
  vstack_flush(vs);
  vs.pending_top = v;
}

void vstack_replace_top(VirtualStack& vs, std::uint32_t v) {
  if (vs.pending_top) {
    vs.pending_top = v;
    return;
  }
  if (vs.run.empty()) return;
  vs.run.truncate(vs.run.size() - 1);
  vs.pending_top = v;
}

// Returns how many entries could not be popped. With a pending top, a run of 2, a Segment of 3
// values below and n = 5, the pending top takes one, the run two, and the loaded Segment two,
// leaving one value in the run and returning 0.
std::uint64_t vstack_pop_n(VirtualStack& vs, std::uint64_t n) {
  if (n > 0 && vs.pending_top) {
    vs.pending_top.reset();
    --n;
  }
  while (n > 0) {
    std::uint64_t k = std::min<std::uint64_t>(vs.run.size(), n);
    vs.run.truncate(vs.run.size() - k);
    n -= k;
    if (n == 0) break;
    if (!vs.floor->is_segment()) return n;
    load_floor_segment(vs);
  }
  // A pop that ends exactly at the bottom of the run refills it, since `vstack_top` and
  // `vstack_replace_top` look no further than pending top and run.
  if (vs.run.empty() && !vs.pending_top && vs.floor->is_segment()) load_floor_segment(vs);
  return 0;
}

LeveledGss vstack_copy_into_gss(VirtualStack& vs) {
  vstack_flush(vs);
  GssNode floor = std::move(vs.floor);
  TerminalsDisallowed side_map = std::move(vs.side_map);
  if (vs.run.empty()) return new_gss_root(std::move(floor), std::move(side_map));
  // A run that fits beside the values of a Segment floor joins them in one
  // copy (the Segment `push_run` would build), without a copy of the run
  // first.
  if (floor->is_segment() && floor->segment().values.size() + vs.run.size() <= SEGMENT_CHUNK) {
    const SegmentData& below = floor->segment();
    return new_gss_root(new_segment_node(stack_vecs::try_append(below.values, vs.run), below.rest),
                        std::move(side_map));
  }
  return new_gss_root(push_run(vs.run, std::move(floor)), std::move(side_map));
}

LeveledGss vstack_into_gss(VirtualStack vs) {
  vstack_flush(vs);
  if (vs.run.empty()) return new_gss_root(std::move(vs.floor), std::move(vs.side_map));
  return new_gss_root(push_run(std::move(vs.run), std::move(vs.floor)), std::move(vs.side_map));
}

LeveledGss vstack_pop_into_gss(VirtualStack vs, std::uint64_t n) {
  vstack_flush(vs);
  std::uint64_t remaining = vstack_pop_n(vs, n);
  LeveledGss g = vstack_into_gss(std::move(vs));
  if (remaining == 0) return g;
  // A remainder means the run is used up and the floor is not a Segment, so the general pop
  // finishes the count on the graph.
  return gss_pop<TerminalsDisallowed>(g, static_cast<std::int64_t>(remaining));
}

LeveledGss absorb_virtual_stack_inplace(LeveledGss acc, VirtualStack vs) {
  vstack_flush(vs);
  if (gss_is_empty(acc)) return vstack_into_gss(std::move(vs));
  // One Interface carries one annotation, so the top value and the stack below it can join `acc`
  // directly only when both side maps are equal; other cases take the general union.
  if (!vs.run.empty() && acc->is_interface() && side_map_eq(acc->interface().annotation, vs.side_map)) {
    std::uint32_t v = *vs.run.top();
    GssNode below = vs.run.size() == 1 ? vs.floor : push_run(vs.run.without_top(), vs.floor);
    absorb_rest_into_interface<TerminalsDisallowed>(acc, v, below);
    return acc;
  }
  LeveledGss g = vstack_into_gss(std::move(vs));
  union_into<TerminalsDisallowed>(acc, std::move(g));
  return acc;
}

}  // namespace quarvel::ds::gss
