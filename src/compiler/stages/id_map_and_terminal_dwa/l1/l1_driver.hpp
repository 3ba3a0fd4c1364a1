// The L1 builder of one vocabulary of one partition: TSIDs (classes of
// lexer states no token of the vocabulary tells apart), internal tokens
// (ranks in byte order, one token each) and the two-state terminal DWA.
//
// Paths, chosen from the lexer and the settings:
// - M (main), deterministic lexers and structured dispatch: exact L1 profile
//   equivalence over the initial states (optionally after the max-length
//   pass), TSIDs numbered in initial-state order, then the direct assembly,
//   reusing the exact profiles when allowed;
// - P (fast projected id map): a global state partition that already
//   reduces the lexer and has at most the configured number of classes is
//   taken as the TSIDs;
// - N (generic epsilon lexer without exact profiles): the global partition
//   (or one class per state) with state 0 on its own, then the powerset-trie
//   builder;
// - G (generic epsilon lexer with exact profiles): the exact equivalence over
//   the states of an NFA analysis view (chosen under work budgets), its
//   classes and profiles taken back to lexer states, state 0 on its own, then
//   the direct assembly. The assembly always reuses the view's profiles here:
//   the lexer's own table cannot follow epsilon moves.
// A structured dispatch always leaves the id map step with state 0 alone in
// its TSID. Result none: empty vocabulary, or no transition at all.
//
// Callers: the id map stage through `run_l1_branch`, and the L2P branch for
// its single-route tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/analysis_view_choice.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

// The process-wide switches that change the work of a build; `build_l1`
// reads them from the settings, tests pass them directly.
struct L1Switches {
  bool fast_projected_id_map = true;
  std::uint64_t fast_projected_id_map_max_tsids = 16384;
  bool exact_profile_reuse = true;
  bool compact_terminal_dwa = true;
  bool sequential_group_assembly = true;
  // The work budgets of path G's view choice.
  L1ViewBudgets view_budgets;
};
L1Switches l1_switches_from_settings();

std::optional<MappedArtifact> build_l1_with_switches(const L1Switches& switches, std::string_view label,
                                                     const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
                                                     std::uint32_t terminal_count,
                                                     std::span<const std::uint8_t> relevant,
                                                     std::shared_ptr<const std::vector<std::uint32_t>> dense,
                                                     std::shared_ptr<const std::vector<std::uint32_t>> byte_major,
                                                     const StatePartition* global_partition);

std::optional<MappedArtifact> build_l1(std::string_view label, const automata::lexer::DFA& lexer,
                                       const ds::Vocab& vocab, std::uint32_t terminal_count,
                                       std::span<const std::uint8_t> relevant,
                                       std::shared_ptr<const std::vector<std::uint32_t>> dense,
                                       std::shared_ptr<const std::vector<std::uint32_t>> byte_major,
                                       const StatePartition* global_partition);

// (artifact, wall time in ms); none and 0 without L1 tokens.
std::pair<std::optional<MappedArtifact>, double> run_l1_branch(
    bool has_l1_tokens, std::string_view label, const automata::lexer::DFA& lexer, const ds::Vocab& vocab,
    std::uint32_t terminal_count, std::span<const std::uint8_t> relevant,
    std::shared_ptr<const std::vector<std::uint32_t>> dense,
    std::shared_ptr<const std::vector<std::uint32_t>> byte_major, const StatePartition* global_partition);

struct OrderedVocabTables {
  std::shared_ptr<const OrderedVocab> vocab;
  ClassMap tokens;  // token id -> rank, one [token id] per rank
  double ms = 0.0;
};
OrderedVocabTables load_ordered_vocab_tables(const ds::Vocab& vocab);

// Step 3 of path M: whether the max-length pass is skipped for `n` initial
// states over `vocab_size` tokens.
bool l1_max_length_pass_skipped(std::string_view label, std::uint64_t n, std::uint64_t vocab_size,
                                bool global_partition_reduces);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
