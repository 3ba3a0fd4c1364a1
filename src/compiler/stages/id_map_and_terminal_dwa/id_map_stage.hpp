// `build_id_map_and_terminal_dwa`: the stage that turns the lexer, the
// vocabulary and the grammar into the two terminal families the parser-DWA
// stage reads, L1 (tokens inside one terminal) and L2P (tokens spanning
// two or more), each one `MappedArtifact`.
//
// Steps, each its own function below: the shared context; the vocabulary
// partitions by the configured scheme; the partition builds (in parallel,
// or in order when compile profiling runs on a one-thread pool), collected
// in partition order; the family lists and the critical partition; the two
// family merges as a join; the ignore-edge finalization; the two stage
// profile lines. Lists, critical choice and results depend only on the
// partition order, never on thread timing.
//
// Settings, read at every call: QUARVEL_PARTITION_SCHEME ("char_type",
// "l2p_cost" or "auto_l2p_cost", exact bytes; unset is char_type), and for
// the cost schemes QUARVEL_L2P_COST_FN, QUARVEL_L2P_COST_OBJECTIVE,
// QUARVEL_L2P_COST_PARTITIONS and the QUARVEL_L2P_AUTO_* limits. An invalid
// scheme, cost function or objective stops the compile with its message;
// invalid numbers fall back to their defaults.
//
// Callers: the terminal-DWA task of the compile task graph.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_cost_partition.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/partition_build.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/vocab_partitions.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct IdMapStageResult {
  std::optional<MappedArtifact> l1_family;
  std::optional<MappedArtifact> l2p_family;
  std::optional<MappedArtifact> special_token_family;  // always empty here
  // critical_path_id_map_ms, critical_path_terminal_dwa_ms,
  // critical_path_compact_ms, total_ms, global_merge_ms.
  std::array<double, 5> timings{};
};

enum class PartitionScheme : std::uint8_t { CharType, L2pCost, AutoL2pCost };

// Value forms; the invalid ones stop the compile with their message.
PartitionScheme parse_partition_scheme(const std::optional<std::string>& value);
L2pCostFn parse_l2p_cost_fn(const std::optional<std::string>& value);
L2pCostObjective parse_l2p_cost_objective(const std::optional<std::string>& value);
// Strict unsigned decimal ("+" allowed, nothing else); `zero_is_default`
// makes 0 fall back too.
std::uint64_t parse_stage_unsigned(const std::optional<std::string>& value, std::uint64_t fallback,
                                   bool zero_is_default);

struct PartitionItem {
  std::optional<PartitionBuildOutput> output;
  double wall_ms = 0;
  std::size_t index = 0;
};

VocabPartitionList partition_vocab_by_scheme(const ds::Vocab& vocab, const IdMapStageContext& context);
std::vector<PartitionItem> build_partition_items(const VocabPartitionArray& partitions,
                                                 const IdMapStageContext& context);

// The families before their merges: per item in partition order its L1 and
// then its L2P-single artifact to the L1 list, its boundary artifact to the
// L2P list; the critical item is the slowest with output (the later on
// ties). Consumes the items' artifacts.
struct FamilyLists {
  std::vector<MappedArtifact> l1;
  std::vector<MappedArtifact> l2p;
  ArtifactTimings critical{};
  std::vector<double> wall_ms;  // per partition, 0 without output
};
FamilyLists collect_family_lists(std::vector<PartitionItem>& items);

// The result when no partition yields any artifact: one TSID for every
// lexer state, no tokens, a one-state DWA.
MappedArtifact trivial_l1_family(std::uint32_t lexer_states);

IdMapStageResult build_id_map_and_terminal_dwa(IdMapStageInputs inputs, const ds::Vocab& vocab);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
