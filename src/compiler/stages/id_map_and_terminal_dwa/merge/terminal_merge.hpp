// The merge of one terminal family's per-partition artifacts into one
// artifact over one global id space, and the join of the two families.
//
// `merge_id_maps_and_terminal_dwas` builds the unified global id map,
// rewrites every input DWA into it and joins them, cheapest way first:
// - immediate: every input accepts only one-label words (before and after
//   the rewrite); the result is a two-state DWA built label by label, with
//   no minimization or compaction;
// - direct disjoint union: no token belongs to two inputs;
// - otherwise the NWA union of the rewritten inputs, determinized.
// The last two are then minimized (when acyclic and not empty) and
// compacted under QUARVEL_MINIMIZE_MERGED_TERMINAL_DWA and
// QUARVEL_COMPACT_MERGED_TERMINAL_DWA (`env_flag_with_default`, on by
// default only after a determinization). With
// QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE present, the
// direct union is checked against the determinized reference union. One
// input comes back unchanged with zero timings; otherwise the result sets
// `compact_ms` and `total_ms`. Profile lines under compile profiling.
//
// `family_merge_join` merges the L1 list and the L2P list as one fork-join;
// the L2P family is first offered to the token-deterministic NWA merge and
// its result's automaton tag records which form it got.
//
// Callers: the id map stage driver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

MappedArtifact merge_id_maps_and_terminal_dwas(std::vector<MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id);

std::pair<std::optional<MappedArtifact>, std::optional<MappedArtifact>> family_merge_join(
    std::vector<MappedArtifact> l1, std::vector<MappedArtifact> l2p, std::uint64_t lexer_state_count,
    std::uint32_t max_token_id);

// The determinization of a merged NWA union. Its size limits are the
// input's doing, so passing one stays the caller's refusal (a Compilation
// error naming the limit, after "merge terminal NWA determinization failed:
// "); any other failure there is a broken invariant.
automata::Dwa determinize_merged_union(const std::function<automata::Dwa()>& determinize);

// Every input rewritten into the unified ids, joined as one NWA and
// determinized; for cross-checks only. `input_token_maps` may be none.
automata::Dwa build_global_terminal_reference_dwa(
    std::span<const MappedArtifact> inputs, const IdMap& unified,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps);

// The cross-check of a merge against the reference union: stops with
// "<subject> equivalence requires acyclic inputs: <error>" or "<subject>
// differs from generic NWA union on labels Some([3, 7])" unless the two are
// equal, then prints "[<tag>] result=equivalent" when profiling.
void check_against_reference_union(const automata::Dwa& candidate, const automata::Dwa& reference,
                                   std::string_view subject, std::string_view tag, bool profile);

// Per-step times of building a rewritten NWA union, summed over inputs.
struct NwaUnionTimes {
  double to_nwa_ms = 0, tsid_map_ms = 0, token_map_ms = 0, remap_ms = 0, union_ms = 0;
};
// The inputs' DWAs as NWAs, each rewritten into the unified ids (tokens by
// `input_token_maps` where it has an entry), appended in input order with
// one start per input. `times`, when given, receives the step times.
automata::Nwa remapped_nwa_union(std::span<const MappedArtifact> inputs, const IdMap& unified,
                                 const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps,
                                 NwaUnionTimes* times);

// Unset or not valid text: the default; otherwise false exactly for the
// trimmed values "", "0" and "false" in any letter case.
bool env_flag_with_default(std::string_view name, bool default_value);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
