// Raw restricted observation: the coarsest partition of the raw lexer DFA
// states that a token walk cannot split, when all it sees of a state is which
// active terminals it completes and which it can still complete (its visible
// observation).
//
// A state whose visible observation is empty is dead: it has no edges of its
// own, and moves into it count as no move. Two states share a class exactly
// when their visible observations are equal and, on every active byte, both
// have no live successor or both have live successors in one class.
//
// Guarantees:
// - the worklist refinement (default) and the signature rounds
//   (QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE present, read at every call)
//   give the same classes; only the numbering differs: the worklist keeps
//   the observation labels and numbers each split next, the rounds number by
//   first appearance over the states (state 0 always in class 0);
// - observation labels are numbered by first appearance over the states;
//   labels handed in (from terminal interchangeability on the same DFA) are
//   used instead when they cover every state;
// - nothing depends on hash values or thread timing.
//
// Profile lines: raw_visible_observations (QUARVEL_PROFILE_L2P_DETAIL, only
// when the labels are computed here) and raw_restricted_round per round of
// the signature rounds (QUARVEL_PROFILE_L2P_TIMING).
//
// Callers: the raw quotient path of the combined equivalence driver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct ReusedObservations {
  std::span<const std::uint32_t> labels;                 // one per state
  std::span<const std::uint32_t> label_representatives;  // one per label
};

struct RawRestrictedObservation {
  StatePartition partition;
  std::vector<std::uint32_t> observation_labels;
  std::vector<std::uint32_t> label_representatives;
  double labels_ms = 0;
  double refine_ms = 0;
  double certificate_ms = 0;
  std::uint64_t rounds = 0;  // 0 after the worklist refinement
};

// Each state's moves into live states on the active bytes, in byte order.
struct LiveEdgeRows {
  std::vector<std::uint32_t> offsets;  // n + 1
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> targets;
};

// Absent when the DFA has no states or `dense` is not states x 256 long.
std::optional<RawRestrictedObservation> raw_restricted_observation(const automata::lexer::DFA& dfa,
                                                                   std::span<const std::uint32_t> dense,
                                                                   ActiveTerminals active_terminals,
                                                                   const std::array<bool, 256>& active_bytes,
                                                                   const ReusedObservations* reused = nullptr);

bool same_class_and_row(std::uint32_t a, std::uint32_t b, std::span<const std::uint32_t> labels,
                        const LiveEdgeRows& rows);

// The coarsest refinement of dense `labels` (one per row) in which two
// states of one class move on the same bytes into one class. A missing move
// is no move: where a sink must count as a state, give it its own row.
std::vector<std::uint32_t> refine_live_edge_rows(std::vector<std::uint32_t> labels, const LiveEdgeRows& rows);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
