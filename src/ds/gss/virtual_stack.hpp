// The virtual stack: one linear parser stack worked on in place.
//
// It stands for every stack of its floor node followed by the run's values
// and then the pending top, each carrying the side map. Shifts and short
// pops touch only the run (owned by the virtual stack, or a shared array it
// may append to only as the array's sole holder); a shifted value first
// waits as the pending top, so that a following replace or pop of one costs
// nothing. A pop below the run descends into Segment floors. When a stretch
// ends the virtual stack becomes a GSS again (`vstack_into_gss`,
// `vstack_pop_into_gss`) or is absorbed into an accumulator.
//
// Users: the advance driver, the deterministic advances, the stack effects.
#pragma once

#include <cstdint>
#include <optional>

#include "ds/gss/gss_ops.hpp"

namespace quarvel::ds::gss {

struct VirtualStack {
  DynStackVec run;
  std::optional<std::uint32_t> pending_top;
  GssNode floor;
  TerminalsDisallowed side_map;
};

// The virtual stack of an Interface root over a Segment.
VirtualStack vstack_from_segment_root(const LeveledGss& root);
// The same into a reused virtual stack, whose run keeps its capacity.
void vstack_load_segment_root(VirtualStack& into, const LeveledGss& root);
std::optional<std::uint32_t> vstack_top(const VirtualStack& vs);
// Pending top (1) + run length + run_len of a Segment floor.
std::uint64_t vstack_visible_depth(const VirtualStack& vs);
// The entry at depth d (0 = top) inside the pending top, the run and the
// floor's Segment chain; none when it lies beyond the chain.
std::optional<std::uint32_t> vstack_entry_at_depth(const VirtualStack& vs, std::uint64_t d);
// Walks the floor's Segment chain to the first node that is not a Segment.
const NodeBody* vstack_chain_end(const VirtualStack& vs);

void stack_vec_push(VirtualStack& vs, std::uint32_t v);   // appends to the run
void vstack_push_lazy(VirtualStack& vs, std::uint32_t v);  // v becomes the pending top
void vstack_flush(VirtualStack& vs);
void vstack_replace_top(VirtualStack& vs, std::uint32_t v);
std::uint64_t vstack_pop_n(VirtualStack& vs, std::uint64_t n);
LeveledGss vstack_pop_into_gss(VirtualStack vs, std::uint64_t n);
LeveledGss vstack_into_gss(VirtualStack vs);
// The GSS of a reused virtual stack: its run is copied at its exact length
// and stays behind as capacity; floor and side map are moved out, so `vs`
// holds no part of the graph afterwards.
LeveledGss vstack_copy_into_gss(VirtualStack& vs);
LeveledGss absorb_virtual_stack_inplace(LeveledGss acc, VirtualStack vs);

}  // namespace quarvel::ds::gss
