// Entry points of the equivalence orchestration, the global token position
// analysis, terminal interchangeability and the mapped-artifact compaction
// that the L2P driver calls, each under the name of its contract, until the
// subsystems that own them are built.
//
// - `run_combined_equivalence`: the combined equivalence of
//   equivalence_analysis/combined, its state and token partitions as the
//   two halves of the `IdMap`.
// - `global_token_position_quotient`: the quotient of
//   equivalence_analysis/state_equivalence/global_token_position; its state
//   partition reaches the combined equivalence as the raw partition.
// - `ti_context_build_c` over the global token-position quotient: the
//   context over its scanner-state classes.
// - `replay_ti_transport_witnesses` and `build_transport_coordinate_quotient`:
//   the replay of the merge rounds (terminal_interchangeability/
//   witness_replay.hpp) over the lexer's state and terminal counts, and the
//   transport coordinate quotient (terminal_interchangeability/
//   transport_quotient.hpp) over the state half of the core id map.
// - `expand_representative_dwa` (terminal_interchangeability/
//   representative_expansion.hpp) and `restore_raw_follows`
//   (terminal_interchangeability/raw_follow_restore.hpp).
// - `compact_terminal_artifact[_with_stats]` and the expanded forms: not a
//   stand-in; they plan and apply a real compaction with the options of
//   their callers (ordered for the core artifact, unordered for the
//   expanded one, TSIDs merged in both).
//
// Callers: the L2P driver (l2p_driver.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "automata/automaton_model.hpp"
#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/global_token_position_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/postprocess.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_follow_restore.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/representative_expansion.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/reuse.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transport_mode.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using equivalence_analysis::L2pEquivalenceStats;

struct L2pEquivalenceResult {
  IdMap id_map;
  L2pEquivalenceStats stats;
};

// The stage's slots the driver forwards to the equivalence unread: the
// compile-wide analysis slot (its override, when given, takes its place),
// the companion handed on with it, and the byte-class hint.
struct EquivalencePassThrough {
  std::shared_ptr<LazySlot> shared_analysis_dfa;
  std::shared_ptr<LazySlot> shared_analysis_dfa_override;
  std::shared_ptr<LazySlot> vocab_equiv_companion;
  std::shared_ptr<LazySlot> byte_class_hint;
};

using equivalence_analysis::global_token_position_quotient;
using equivalence_analysis::GlobalTokenPositionQuotient;

struct CombinedEquivalenceInputs {
  std::string_view label;
  const automata::lexer::DFA& lexer;
  const ds::Vocab& tokens;
  const DisallowedFollows& follows;
  const automata::lexer::Tokenizer* tokenizer = nullptr;  // of `lexer`, when the compile has one
  std::optional<std::uint32_t> ignore_terminal = {};
  bool normalized = false;
  const std::vector<ds::BitSet>* normalized_rows = nullptr;
  std::uint64_t normalized_rows_length = 0;
  std::span<const std::uint8_t> representative_mask = {};  // empty when withheld
  std::uint64_t representative_mask_length = 0;
  LazySlot* shared_analysis_dfa = nullptr;
  LazySlot* vocab_equiv_companion = nullptr;
  double carried_ms = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> dense_table = nullptr;
  LazySlot* byte_class_hint = nullptr;
  const StatePartition* seed_partition = nullptr;
  const equivalence_analysis::SettledRestrictedObservation* settled_seed = nullptr;  // with `seed_partition`
  const GlobalTokenPositionQuotient* global_token_position = nullptr;
  const ReusedTiStateClasses* reused_ti_state_classes = nullptr;
  bool ti_strict_reference_suppressed = false;
};

L2pEquivalenceResult run_combined_equivalence(const CombinedEquivalenceInputs& in);

// Terminal interchangeability, as the driver sees it; the expansion and
// the raw-follow restore are declared in their own headers.
using BytePresence = std::array<bool, 256>;

// The context over the classes of the global token-position quotient.
TiContextResult ti_context_build_c(const automata::lexer::DFA& lexer, const BytePresence& bytes,
                                   const GlobalTokenPositionQuotient& quotient, TiOutputCache* cache);
std::vector<TransportMode> replay_ti_transport_witnesses(const automata::lexer::DFA& lexer,
                                                           std::span<const std::uint8_t> active,
                                                           const TerminalInterchangeabilityPartition& partition,
                                                           const std::vector<TiMergeRound>& rounds);
StatePartition build_transport_coordinate_quotient(const IdMap& core, const std::vector<TransportMode>& modes);

// The compaction of an artifact's token and TSID id spaces; the statistics
// form counts interned token ranges (only printed).
MappedArtifact compact_terminal_artifact(MappedArtifact artifact);
MappedArtifact compact_terminal_artifact_with_stats(MappedArtifact artifact);
MappedArtifact compact_expanded_terminal_artifact(MappedArtifact artifact);
MappedArtifact compact_expanded_terminal_artifact_with_stats(MappedArtifact artifact);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
