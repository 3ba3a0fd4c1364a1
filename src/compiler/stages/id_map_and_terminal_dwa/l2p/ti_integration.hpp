// Terminal interchangeability (TI) inside `build_l2p`: the plan that runs
// before the equivalence and the expansion that runs after the core DWA is
// compacted. With TI merged the core build sees one representative terminal
// per class; the expansion turns its artifact back into one over every
// terminal, with the transport coordinate quotient as its TSIDs.
//
// The plan: discovery rounds until a round's representative mask equals
// the mask it ran on; the seed partition and reused state classes of the
// context; then (after the driver fixed its strict-reference decision) the
// masks, the coalesced follow data, the class dump and the early exit.
// The expansion: replay, domain check, coordinate quotient, expansion,
// raw-follow restore, premerge, forward-domain normalization (after every
// expansion, premerged or not: it keeps the accepted triples either way),
// precompaction, minimization and compaction.
//
// Settings, read at each use (a value that is not valid Unicode is unset):
// - QUARVEL_DUMP_TI_CLASSES: "1" or the partition label dumps one line per
//   TI class, singletons included, when TI is active;
// - QUARVEL_PROFILE_L2P_EXIT_AFTER_TI_DISCOVERY: the partition label prints
//   the plan line with " early_exit=after_ti_discovery" and ends the whole
//   process with status 0, TI active or not, profiling on or not (a
//   profiling aid; never set in tests or CI);
// - QUARVEL_DISABLE_TI_PREMERGE, any value (the empty one too): no premerge;
// - QUARVEL_FORCE_PRECOMPACT, any value: the expanded artifact is compacted
//   before minimization too, unless the restore used its row quotient and
//   the DWA has fewer than 65 states;
// - QUARVEL_TI_DISABLE_RAW_OBSERVATION_REUSE (presence): read by the driver.
//
// Callers: the L2P driver (l2p_driver.cpp), on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_driver.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using L2pClock = std::chrono::steady_clock;
inline double l2p_ms_since(L2pClock::time_point start) {
  return std::chrono::duration<double, std::milli>(L2pClock::now() - start).count();
}

struct TiPlan {
  bool active = false;
  bool merged = false;  // shown under the key ti_active
  TerminalInterchangeabilityPartition partition;
  std::vector<TiMergeRound> rounds_kept;
  std::uint64_t rounds = 0;
  std::uint64_t additional_merged_members = 0;
  double discovery_ms = 0;
  double restricted_observation_seed_ms = 0;
  double coalesced_disallowed_follows_ms = 0;
  std::vector<std::uint8_t> representative_mask;
  std::vector<std::uint8_t> builder_mask;
  std::optional<DisallowedFollows> coalesced_follows;
  std::optional<StatePartition> seed_partition;
  std::optional<equivalence_analysis::SettledRestrictedObservation> settled_seed;  // what it settled over
  std::optional<ReusedTiStateClasses> reused_state_classes;

  std::uint64_t classes() const { return active ? partition.classes.size() : 0; }
};

// TI inactive: both masks are copies of the active-terminal bytes.
TiPlan inactive_ti_plan(const L2pBuildInputs& in);

// Discovery and the context's seeds (the caller has passed the gate).
TiPlan discover_ti_plan(const L2pBuildInputs& in, const BytePresence& bytes,
                        const GlobalTokenPositionQuotient* quotient, bool profiling);

// Masks, coalesced follows, the class dump and the early exit; also run for
// a plan whose gate was closed.
void finish_ti_plan(const L2pBuildInputs& in, TiPlan& plan, bool ti_reference, bool profiling);

bool ti_class_dump_wanted(const std::optional<std::string>& value, std::string_view label);
std::vector<std::string> ti_class_dump_lines(std::string_view label, const TerminalInterchangeabilityPartition& partition,
                                             const automata::lexer::SharedExprList& terminal_names);

struct TiExpansionFigures {
  double replay_maps_ms = 0, canonicalize_transport_modes_ms = 0, transport_coordinate_quotient_ms = 0,
         expansion_ms = 0, raw_follow_restore_ms = 0, forward_domain_normalize_ms = 0, post_dwa_minimize_ms = 0,
         post_dwa_compact_ms = 0, expansion_total_ms = 0;
  std::uint64_t final_tsids = 0;
};

// The post-DWA expansion of a merged plan; `core` is the compacted core
// artifact, taken over so that its token classes move into the result
// rather than being copied (a class per vocabulary token).
MappedArtifact expand_ti_core_artifact(const L2pBuildInputs& in, const TiPlan& plan, MappedArtifact core, bool profiling,
                                       TiExpansionFigures& figures);

// Its tail over an expanded, follow-restored DWA: premerge, normalization,
// the final id map, precompaction, minimization and compaction.
MappedArtifact finish_expanded_artifact(automata::Dwa dwa, bool used_row_quotient, IdMap id_map, bool profiling,
                                        TiExpansionFigures& figures);

// True when a forced precompaction is skipped.
bool precompaction_skipped(bool used_row_quotient, std::uint64_t dwa_states);

struct TiCoreFigures {
  std::uint64_t ordinary_exact_tsids = 0, core_tsids = 0;
  double id_map_ms = 0, representative_nwa_build_ms = 0, determinize_ms = 0, minimize_ms = 0, core_compact_ms = 0,
         core_total_ms = 0;
};

// The three TI profile lines, in their order.
void print_ti_lines(std::string_view label, const TiPlan& plan, bool ti_reference, const TiCoreFigures& core,
                    const TiExpansionFigures& expansion);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
