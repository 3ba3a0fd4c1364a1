// The finality fixpoint: every state's final weight becomes the weight under
// which it accepts, by its own final weight or through finality edges
// (epsilon moves, DEFAULT_LABEL moves and push moves, each restricting what
// passes by its weight) to an accepting state:
//
//   finality(s) = final(s) ∪ ⋃ over finality edges s -E-> t of finality(t) ∩ E
//
// taken as the least fixpoint. Edges, labels and targets stay as they are;
// an edge whose target is not a state or whose weight is EMPTY is no edge.
//
// Strategy by shape: an acyclic edge graph takes one pass from the sinks up
// (in parallel waves layer by layer when QUARVEL_FORCE_PARALLEL_FINALITY is
// exactly "1", the pool has 2 or more workers and there are at least 512
// edges per worker); a cyclic one runs a FIFO worklist. All three give the
// same weights; parallel results are applied on the calling thread in input
// order, so nothing depends on scheduling. Profile lines under
// QUARVEL_PROFILE_COMPILE / QUARVEL_PROFILE_COMPILE_SUMMARY (read per run).
//
// Caller: `resolve_negatives`, after the cancellation step.
#pragma once

#include <optional>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/automaton_model.hpp"
#include "ds/weight_intersection.hpp"

namespace quarvel::compiler::stages {

// `within`, when set, is an edge weight E with weight ∩ E = weight, known
// because the value came through E; it lets a finality travel on over
// further edges of the same record without intersecting.
struct Finality {
  ds::Weight weight;
  ds::Weight within;  // null: none known
};

using FinalityList = absl::InlinedVector<Finality, 4>;

void solve_finality_fixpoint(std::vector<automata::NwaState>& states);

std::optional<Finality> union_finality(FinalityList&& values, ds::WeightOpMemo& memo);
std::optional<Finality> propagate_finality(const Finality& finality, const ds::Weight& edge, ds::WeightOpMemo& memo);

}  // namespace quarvel::compiler::stages
