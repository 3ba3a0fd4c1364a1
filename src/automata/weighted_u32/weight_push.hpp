// Weight pushing before weighted DWA minimization: every state gets its
// support weight (everything still acceptable from it) and every transition
// weight is cut down to its target's support weight.
//
// Nothing is divided out: final weights never change and no weight moves to
// the start. Transitions that can no longer lead to acceptance disappear and
// states with an EMPTY support are dead. The direct push builds new lists and
// leaves the DWA alone; the general push rewrites the DWA's maps in place,
// only where a weight really changes, and counts what it does. Both give the
// same support weights. A target outside the state list is left alone and
// takes no part in the support.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "automata/weighted_u32/class_records.hpp"

namespace quarvel::automata::weighted_u32 {

struct DirectPush {
  std::vector<Weight> supports;
  ProductiveLists productive;  // per state, kept transitions in label order
};
DirectPush direct_push(const Dwa& dwa, const std::vector<StateId>& order);

struct PushCounters {
  std::uint64_t states = 0;
  double topo_ms = 0;
  std::uint64_t target_full = 0;
  std::uint64_t target_empty = 0;
  std::uint64_t target_partial = 0;
  double intersection_ms = 0;
  std::uint64_t intersection_cache_entries = 0;
  std::uint64_t intersection_indexes = 0;
  std::uint64_t indexed_intersection_uses = 0;
  std::uint64_t reachable_parts = 0;
  double union_ms = 0;
  // States that did not end full, by part count: 0, 1, 2, 3, 4, 5-16, 17+.
  std::array<std::uint64_t, 7> union_sizes{};
  std::uint64_t max_union_size = 0;
  std::uint64_t union_key_occurrences = 0;
  std::uint64_t union_unique_keys = 0;
  std::uint64_t union_key_repeats = 0;
  std::uint64_t pushed_transitions = 0;
  double apply_ms = 0;
};
// Rewrites `dwa` in place and returns the support weights; with `profile` the
// timings and union statistics are kept and the push line is written.
std::vector<Weight> general_push(Dwa& dwa, const std::vector<StateId>& order, bool profile, PushCounters& counters);

}  // namespace quarvel::automata::weighted_u32
