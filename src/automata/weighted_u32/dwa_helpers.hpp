// Small conversions and statistics over weighted automata that the id-map,
// merge and compaction stages share.
//
// All are total: they never fail and never look into weights beyond counting
// their entries; weights are shared between input and output, never copied.
// Appending keeps the order of the appended states and shifts every target by
// the accumulator's state count before the append.
#pragma once

#include <cstdint>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32 {

struct DwaStats {
  std::uint64_t states = 0;
  std::uint64_t transitions = 0;
  // Distinct targets per state, summed over the states.
  std::uint64_t transition_pairs = 0;
  // Over the distinct weight records: their TSID entries, plus over the
  // distinct token-set records in those entries: their token ranges.
  std::uint64_t interned_ranges = 0;
};
DwaStats dwa_stats(const Dwa& dwa);

// Same states and numbering, each move a one-pair list, no epsilon edges,
// starts = [dwa.start_state].
Nwa dwa_to_nwa(const Dwa& dwa);
// Appends copies of `other`'s states to `acc`; returns other's shifted starts.
std::vector<StateId> nwa_append_states(Nwa& acc, const Nwa& other);
// The same; returns `starts` followed by other's shifted starts.
std::vector<StateId> nwa_disjoint_union_append(Nwa& acc, const Nwa& other, const std::vector<StateId>& starts);

// State by state: the final weight when present, then the transition weights
// in ascending signed label order.
std::vector<const Weight*> collect_dwa_weights(const Dwa& dwa);
std::vector<Weight*> collect_dwa_weights(Dwa& dwa);

}  // namespace quarvel::automata::weighted_u32
