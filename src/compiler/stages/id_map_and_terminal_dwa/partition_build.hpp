// `build_partition`: what one vocabulary partition contributes to the id map
// stage. Its terminals are classed by the terminal paths the partition's
// tokens take through them (untouched, one terminal, two or more), the L2P
// tokens are optionally routed into boundary and single tokens, and the L1
// and L2P branches run as a join (L1 first when compile profiling runs on a
// one-thread pool). The output holds up to three artifacts and the timing
// figures of the slowest one, the critical artifact.
//
// Settings: QUARVEL_FORCE_ALL_L2P, read at every call, is on only for the
// single character "1" (every terminal then goes to the L2P branch);
// QUARVEL_SPLIT_L2P_VOCAB, read once per process (stage_switches.hpp).
//
// Callers: the stage driver (id_map_stage.hpp), several partitions at once;
// one call's codes, flags, split and results are private to it.
#pragma once

#include <optional>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/vocab_partitions.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct PartitionBuildOutput {
  std::optional<MappedArtifact> l1;
  std::optional<MappedArtifact> l2p_boundary;
  std::optional<MappedArtifact> l2p_single;
  ArtifactTimings timings{};
};

bool force_all_l2p_value(const std::optional<std::string>& value);

std::optional<PartitionBuildOutput> build_partition(const std::string& label, const VocabPartition& partition,
                                                    const IdMapStageContext& context);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
