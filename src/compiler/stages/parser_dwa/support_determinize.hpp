// Support determinization of the parser NWA: the weighted subset
// construction (union as sum, intersection as product) over parser stack
// values, DEFAULT_LABEL read as one more label. A subset pairs each NWA
// state with the residual weight under which it is reached; subsets are
// keyed by (state, residual identity), which interning makes exact.
//
// Results: the support DWA (start 0, states in breadth-first discovery
// order; within one expansion dense labels in first-touch order, then
// DEFAULT_LABEL, then the other labels ascending) and, per DWA state, the
// ascending NWA states of its subset. Final weights are set afterwards from
// signatures of (final weight, residuals) groups, each distinct piece
// computed once on the worker pool; QUARVEL_VALIDATE_INTERNED_FINAL_GROUPS
// (presence) re-proves them against the direct formula.
// Caller: the parser-DWA build driver, once per family.
#pragma once

#include <cstdint>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "automata/automaton_model.hpp"
#include "compiler/stages/parser_dwa/determinize_profile.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::parser_dwa {

struct SubsetEntry {
  automata::StateId state = 0;
  ds::Weight residual;
};

// Subsets keyed by state and residual identity; a stored key holds its
// weights, so no identity in it can be reused while the key lives.
struct SubsetKeyHash {
  std::size_t operator()(const std::vector<SubsetEntry>& key) const;
};
struct SubsetKeyEq {
  bool operator()(const std::vector<SubsetEntry>& a, const std::vector<SubsetEntry>& b) const;
};

struct Contribution {
  automata::StateId target = 0;
  ds::Weight weight;
};
using LabelBucket = absl::InlinedVector<Contribution, 4>;

struct SupportDeterminization {
  automata::Dwa dwa;
  std::vector<std::vector<automata::StateId>> state_supports;
};

SupportDeterminization determinize_parser_support(const automata::Nwa& nwa, std::uint32_t label_count);

// The final-weight step: per pending record (DWA state, its final
// components in entry order) the union of residual ∩ final weight.
struct PendingFinal {
  automata::StateId dwa_state = 0;
  std::vector<SubsetEntry> components;
};
void intern_final_weights(const std::vector<PendingFinal>& pending, const automata::Nwa& nwa, automata::Dwa& dwa,
                          DeterminizeProfile* profile);

}  // namespace quarvel::compiler::stages::parser_dwa
