// Minimization of an acyclic `Dwa`: the result gives every label sequence the
// same weight as the input, with as few states as the merge strategies find.
//
// The driver pushes weights, sorts the live states reachable from the start
// into heights (0 for a state without moves, else one more than its highest
// target), and asks a merge strategy, height by height from 0 upward, which
// states of the height share an output state. Output states are numbered
// height by height, within a height by group number, so every transition of
// the result leads from a higher number to a lower one and the start is the
// last state. Dead and unreachable states vanish, with one exception on
// the general path: a move with an EMPTY weight into a state that accepts
// everything survives the push, so its target counts as reachable and gets
// an output state, while the reconstruction drops the EMPTY move itself;
// that output state is then unreachable (it never changes a word's weight).
// A DWA of at most 128 states whose heights hold at most 64 states each takes
// the direct path (pairwise merge on untouched input maps); anything else, or
// a direct path that gives up, takes the general path, which rewrites the
// input's maps by pushing and asks `weighted_dwa_minimize_hybrid` per height. A cyclic input comes back
// unchanged; a dead start gives the one-state automaton.
//
// Signature: `weighted_dwa_minimize(Dwa, bool)` takes the DWA over; the bool
// only orders the classes inside the pointwise strategies of the hybrid merge
// and every caller passes false (some callers' documentation shows the
// one-argument form, which leaves the switch out).
//
// The reconstruction folds the pending classes into output states once; it is
// also known as `reconstruct_dwa_states` over `PendingDwaState` records.
// Settings (QUARVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT, the compile
// profile switches) are read on every call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/weighted_u32/class_records.hpp"

namespace quarvel::automata::weighted_u32 {

Dwa weighted_dwa_minimize(Dwa dwa, bool order_switch);

// One group number per candidate of one height, dense from 0: at most 64
// candidates go to `pairwise_small_merge` (unless
// QUARVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL is present); larger
// heights are split into exact classes, which go to a pointwise strategy
// (fewer than 8192 TSID runs to describe, or 65 classes and more;
// QUARVEL_POINTWISE_TSID_RANGES picks the TSID-run form) or, when that is
// not chosen or declines, to the overlap-indexed merge.
std::vector<std::uint64_t> weighted_dwa_minimize_hybrid(const Dwa& dwa, std::span<const std::uint64_t> candidates,
                                                        std::span<const Weight> supports,
                                                        std::span<const std::uint32_t> state_class,
                                                        const ProductiveLists& productive, bool order_switch);

struct ReconstructCounters {
  std::uint64_t final_pending_weights = 0;
  std::uint64_t max_final_pending_weights = 0;
  std::uint64_t final_batches_over_16 = 0;
  double final_union_ms = 0;
  std::uint64_t transition_batches = 0;
  std::uint64_t transition_pending_weights = 0;
  std::uint64_t max_transition_pending_weights = 0;
  std::uint64_t transition_batches_over_16 = 0;
  double transition_union_ms = 0;
  double insert_ms = 0;
};
// Consumes the records; state k comes from record k; EMPTY unions are dropped.
std::vector<DwaState> reconstruct_dwa_states(std::vector<PendingClass>&& pending, ReconstructCounters& counters);
// The output DWA: its start is the class of `start` (none gives 0); writes
// the reconstruction line when compile profiling is on.
Dwa weighted_dwa_minimize_reconstruct(std::uint64_t start, std::span<const std::uint32_t> classes,
                                      std::vector<PendingClass>&& pending);

}  // namespace quarvel::automata::weighted_u32
