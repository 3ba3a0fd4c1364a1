// `build_l2p`: the L2P artifact of one vocabulary partition, for its tokens
// whose bytes span two or more terminals. The result is an `IdMap` (lexer
// states to TSIDs, tokens to internal tokens) and a terminal DWA whose
// weights say, per TSID, which internal tokens each terminal word admits.
//
// Order of the work, each step after the previous one: the global token
// position phase (only for "p7" and "p8"), the terminal-interchangeability
// plan, the combined equivalence, the internal-token entries (none: the
// build returns none), the prefix tree, the terminal NWA and its
// post-processing, determinization (depth-2 when no path carries more than
// two labels, else the general one), minimization, compaction, the TI
// expansion when TI merged, the profile lines, and a strict reference that
// rebuilds the partition with an optimisation switched off and stops when
// the two artifacts differ.
//
// Settings, all read at each use:
// - profiling: presence of QUARVEL_PROFILE_COMPILE, QUARVEL_PROFILE_COMPILE_SUMMARY
//   or QUARVEL_PROFILE_L2P_TIMING;
// - switches (off when unset, not UTF-8, empty after trimming, "0" or
//   "false" in any case; any other value on, "no" and "off" included):
//   QUARVEL_DISABLE_L2P_GLOBAL_TOKEN_POSITION, QUARVEL_DISABLE_L2P_TERMINAL_INTERCHANGEABILITY,
//   QUARVEL_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE, QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE;
// - QUARVEL_L2P_STRICT_REFERENCE_PARTITION: limits the strict references to
//   the partition of exactly that label (no trimming);
// - QUARVEL_ASSERT_L2P_DEPTH2_DETERMINIZE (presence): the depth-2 DWA is
//   checked against the general determinization;
// - QUARVEL_SKIP_L2P_MINIMIZE: skips minimization when its trimmed value is
//   empty, "1" or "true" in any case; any other value minimizes;
// - QUARVEL_PROFILE_L2P_EXIT_AFTER_TI_DISCOVERY set to a partition label: the
//   build of that partition prints its TI plan line and ends the whole
//   process with status 0. A profiling aid only: never set in tests or CI.
// - the TI settings of ti_integration.hpp (class dump, premerge,
//   precompaction) and QUARVEL_TI_DISABLE_RAW_OBSERVATION_REUSE (presence):
//   the reused TI state classes are not handed to the equivalence.
//
// Three per-thread suppression counters switch phases off inside a strict
// reference baseline; guards lower them even when the baseline stops, and
// the baseline never starts a strict reference of its own.
//
// Callers: the L2P branch of the id map stage, directly or through the
// boundary arm (l2p_branch.hpp). Runs on the calling compile worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/l2p_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

struct L2pGrammarContext {
  std::uint32_t terminal_count = 0;
  // Withholds the representative mask from the equivalence.
  bool withhold_representative_mask = false;
};

// The sixteen arguments of a build, in their order.
struct L2pBuildInputs {
  std::string label;
  const automata::lexer::DFA* lexer = nullptr;
  const automata::lexer::Tokenizer* tokenizer = nullptr;  // of `lexer`, when the compile has one
  // The lexer's terminal name records, for the TI class dump only.
  automata::lexer::SharedExprList terminal_names;
  std::shared_ptr<const ds::Vocab> tokens;
  std::vector<std::uint32_t> colouring;
  bool group_by_colour = false;
  std::optional<std::uint32_t> ignore_terminal;
  L2pGrammarContext grammar;
  const TerminalFollowSets* collapse_inputs = nullptr;  // none: nothing collapses
  std::vector<std::uint8_t> active_terminals;
  std::shared_ptr<const DisallowedFollows> raw_follows;
  std::shared_ptr<const DisallowedFollows> effective_follows;
  std::shared_ptr<const std::vector<ds::BitSet>> normalized_follow_rows;
  EquivalencePassThrough pass_through;
  std::shared_ptr<TiOutputCache> ti_output_cache;
  std::shared_ptr<const std::vector<std::uint32_t>> dense_table;
  const StatePartition* seed_partition = nullptr;
};

std::optional<MappedArtifact> build_l2p(const L2pBuildInputs& in);

// Value forms, over a given text (none = unset).
bool skip_l2p_minimize_value(const std::optional<std::string>& value);

// The per-thread suppression counters (global token position, TI, TI strict
// reference), for tests: all zero outside a baseline build.
struct L2pSuppressionCounters {
  std::uint32_t global_token_position = 0;
  std::uint32_t terminal_interchangeability = 0;
  std::uint32_t ti_strict_reference = 0;
};
L2pSuppressionCounters l2p_suppression_counters();

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
