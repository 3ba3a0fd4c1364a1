// Entry points of the equivalence orchestration, the NFA analysis views and
// the mapped-artifact compaction that the L1 builders call, each under the
// name of its contract. Three are stand-ins until the subsystems that own
// them are built; the others do the work itself.
//
// - `build_pruned_lexer_table`, `prune_dead_transitions`,
//   `compute_byte_classes`: written plainly from their contracts.
// - SEAM(state equivalence passes): `max_length_equiv` lets every query
//   state represent itself, which is what a skipped max-length pass gives;
//   the exact equivalence after it still decides the classes, so nothing is
//   lost but speed.
// - SEAM(state equivalence passes): `kbounded_partitions_by_depth` leaves
//   every analysis state alone in its class at every depth, so the
//   remaining-horizon quotient merges nothing.
// - SEAM(NFA analysis views): `build_l1_analysis_view` gives no view. The
//   driver then takes the powerset-trie path, which is exact for every
//   epsilon lexer, so masks do not change; only the [l1] line shows that
//   path's figures.
// - `plan_mapped_compaction` / `apply_mapped_compaction`: not stand-ins; they
//   run the mapped-artifact compaction and give its counts and interned
//   token ranges as statistics.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "automata/automaton_model.hpp"
#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "compiler/stages/mapped_artifact/compaction/compaction.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct StateOutputs {
  std::vector<std::uint32_t> finals;
  std::vector<std::uint32_t> futures;
  bool live() const { return !finals.empty() || !futures.empty(); }
};

// Per-state outputs and a dense table (256 cells per state, u32::MAX for no
// move) over the same states: a pruned lexer table, or an analysis view
// whose states stand for sets of lexer states.
struct AnalysisTable {
  std::vector<StateOutputs> outputs;
  std::vector<std::uint32_t> dense;
  std::uint32_t state_count() const { return static_cast<std::uint32_t>(outputs.size()); }
};

struct AnalysisView {
  AnalysisTable table;
  // Per lexer state its view state (u32::MAX for none).
  std::vector<std::uint32_t> view_state_of_lexer_state;
};

AnalysisTable build_pruned_lexer_table(const automata::lexer::DFA& lexer, std::span<const std::uint8_t> relevant);
std::vector<std::uint32_t> prune_dead_transitions(const std::vector<StateOutputs>& outputs,
                                                  std::span<const std::uint32_t> dense);

struct ByteClasses {
  std::array<std::uint8_t, 256> class_of_byte{};
  std::uint32_t class_count = 0;
};
ByteClasses compute_byte_classes(std::span<const std::uint32_t> dense, std::uint64_t length, std::uint32_t state_count,
                                 const std::array<std::uint64_t, 256>& byte_hashes);
// h = h * 0x517cc1b727220a95 + target over the whole rows, per byte column.
std::array<std::uint64_t, 256> dense_column_hashes(std::span<const std::uint32_t> dense);

std::vector<std::uint32_t> max_length_equiv(const AnalysisTable& table, std::span<const std::uint64_t> query_states,
                                            std::uint64_t k, std::span<const std::uint8_t> relevant,
                                            const std::array<bool, 256>& active_bytes, const ByteClasses& classes,
                                            std::string_view label);

std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> kbounded_partitions_by_depth(
    const AnalysisTable& view, std::uint64_t k, std::span<const std::uint32_t> initial_labels,
    const std::array<bool, 256>& active_bytes, const ByteClasses& classes);

std::optional<AnalysisView> build_l1_analysis_view(const automata::lexer::DFA& lexer,
                                                   std::span<const std::uint8_t> relevant);

struct MappedCompactionPlan {
  mapped_artifact::compaction::MappedCompactionPlan plan;
};
struct MappedCompactionStats {
  std::uint64_t tsids_before = 0, tsids_after = 0;
  std::uint64_t tokens_before = 0, tokens_after = 0;
  std::uint64_t token_ranges_before = 0, token_ranges_after = 0;
};
MappedCompactionPlan plan_mapped_compaction(std::span<automata::Weight* const> weights, const IdMap& id_map, bool a,
                                            bool b, bool c, bool d);
std::optional<MappedCompactionStats> apply_mapped_compaction(std::span<automata::Weight* const> weights, IdMap& id_map,
                                                             bool with_stats, const MappedCompactionPlan& plan);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
