// The state-equivalence pass pipeline: a short list of cheap passes that
// coarsen a partition of lexer states before the exact equivalences run.
//
// Passes: `restricted_observation` (L2P runs only) and `max_length`. Each
// works on the classes the previous one left. In an L2P run a max-length
// pass is skipped, without running, when the current partition is already a
// congruence of the shared table over the vocabulary's bytes, or when a
// restricted-observation pass already ran on a lexer with epsilon moves.
//
// Guarantees: the start partition of the caller is copied, never changed;
// without one the pipeline starts from one class per state; one record per
// list entry, in list order; the vocabulary's active bytes and longest token
// are computed once per run.
//
// Stops: "restricted-observation state equivalence is L2P-only" (a global
// run given that pass) and "L2P restricted observation requires the shared
// analysis view" (an L2P run on a lexer without epsilon moves given no
// table); the callers never cause either.
//
// Callers: the combined L2P equivalence driver and the flat global task.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

enum class StateEquivalencePass : std::uint8_t { RestrictedObservation = 0, MaxLength = 1 };

struct StateEquivalencePassRecord {
  // "restricted_observation", "max_length_kbounded" (L2P),
  // "max_length_stable" (global) or "max_length_congruence_certified".
  const char* label = "";
  double elapsed_ms = 0;
  std::uint64_t classes = 0;
  StateEquivalencePass pass = StateEquivalencePass::MaxLength;
};

struct StateEquivalencePassesResult {
  StatePartition partition;
  std::vector<StateEquivalencePassRecord> records;
  double restricted_observation_state_equiv_ms = 0;
  std::uint64_t restricted_observation_reps = 0;
  double max_length_state_equiv_ms = 0;
  std::uint64_t max_length_reps = 0;
  bool max_length_skipped = true;  // no max-length entry in the list
  bool max_length_certified = false;
};

// Lexers with epsilon moves: with `view` (a prebuilt powerset of the lexer)
// both passes run the powerset worklist over it, restricted observation to
// its fixpoint and max-length bounded by the longest token; without one, the
// direct NFA worklist over `closures` (built here when none are given).
// `settled_start`, when given, says `start` is a restricted-observation
// fixpoint over another topology: where it carries over to `view`, the
// restricted-observation pass keeps the partition without running (a
// "restricted_observation_carried" line under QUARVEL_PROFILE_L2P_TIMING).
StateEquivalencePassesResult run_state_equivalence_passes(const automata::lexer::DFA& dfa, const ds::Vocab& vocab,
                                                          const StatePartition* start,
                                                          const ActiveTerminals* active_terminals, bool l2p,
                                                          std::span<const StateEquivalencePass> passes,
                                                          const RawLexerTable* shared_table,
                                                          const ByteClassMap* byte_classes,
                                                          const MappedPowerset* view = nullptr,
                                                          const automata::lexer::EpsilonClosureTable* closures = nullptr,
                                                          const SettledRestrictedObservation* settled_start = nullptr);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
