// Weighted subset construction: an acyclic `Nwa` into a `Dwa` that gives every
// word the same weight.
//
// A subset state is a list of (NWA state, residual) entries, ascending by state,
// states distinct, no residual EMPTY; the residual of a state is the union over
// the paths that reach it on the word read so far of the intersection of their
// weights. The `Dwa` starts at state 0 (the start subset); other states are
// numbered in order of discovery: subsets are expanded breadth first, and the
// labels of one subset are handled in a fixed order (the single-entry fast path
// of the grouped expansion first, then the remaining labels in signed label
// order), so numbering never depends on a seeded hash. Final weights are
// computed last, one task per subset on the pool of the calling thread, and
// applied in state order, so the result is the same on any pool.
//
// Errors: a cyclic input is the Compilation error "weighted determinization
// currently supports only acyclic NWAs"; a start or target outside the state
// list is a broken invariant (`InternalStop`).
//
// Callers: `determinize_grouped_weight` is the entry point of the compile
// stages (L2P terminal NWA, family merges, terminal-run collapse); it runs the
// grouped expansion and, under QUARVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE,
// checks it against the ordinary expansion with `exact_dwa_equivalence`.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "automata/automaton_model.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"

namespace quarvel::automata::weighted_u32 {

struct SubsetEntry {
  StateId state;
  ds::Weight residual;
};
using WeightedSubset = std::shared_ptr<const std::vector<SubsetEntry>>;

// Final weights with 32 or more outer ranges, prepared for many intersections
// with small residuals; keyed by the weight's identity.
using FinalWeightIndex = platform::FlatHashMap<std::uintptr_t, ds::PreparedWeight>;

// Subset constructions grow exponentially on some inputs; past either bound
// the run stops with the Compilation error "weighted determinization is too
// large to compile (more than N automaton states)" (or "... N subset
// entries)", the entries held by all subsets together).
struct DeterminizeLimits {
  std::uint64_t max_states = std::uint64_t{1} << 20;
  std::uint64_t max_subset_entries = std::uint64_t{1} << 24;
};

// Throws the Compilation error above on a cycle; `profile` writes the
// `determinize` profile lines.
Dwa weighted_determinize(const Nwa& nwa, bool grouped_transitions, bool profile);
Dwa weighted_determinize(const Nwa& nwa, bool grouped_transitions, bool profile, const DeterminizeLimits& limits);

// Grouped mode, cross-checked against the ordinary mode on request.
Dwa determinize_grouped_weight(const Nwa& nwa);
// The Compilation error of a failed cross-check: the witness as signed
// decimal labels, e.g. "... on labels [3, -7]".
ConstraintError grouped_determinize_mismatch(std::span<const Label> witness);

FinalWeightIndex build_final_weight_index(const std::vector<NwaState>& states);
// residual ∩ final: through the index when the residual has at most 8 outer
// ranges and the final weight is indexed, else the plain intersection.
ds::Weight intersect_with_final_index(const ds::Weight& residual, const ds::Weight& final_weight,
                                      const FinalWeightIndex& index);
inline ds::Weight intersect_final_weight(const ds::Weight& residual, const ds::Weight& final_weight,
                                         const FinalWeightIndex& index) {
  return intersect_with_final_index(residual, final_weight, index);
}
// The union over the entries whose state is final of residual ∩ final weight.
ds::Weight subset_final_weight(const Nwa& nwa, const std::vector<SubsetEntry>& subset,
                               const FinalWeightIndex& index);

// One group of transitions of a state that carry the same weight record.
struct WeightGroupMember {
  Label label;
  StateId target;
  // The label has exactly one pair in the state and its target no epsilon edge.
  bool direct;
};
struct WeightGroup {
  ds::Weight weight;
  std::vector<WeightGroupMember> members;
};
// Per NWA state, its groups in order of the weights' first appearance.
std::vector<std::vector<WeightGroup>> build_weight_groups(const Nwa& nwa);

}  // namespace quarvel::automata::weighted_u32
