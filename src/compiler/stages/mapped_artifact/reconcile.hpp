// Reconcile: bringing the id maps of several mapped artifacts into one and
// rewriting their weights so that each still denotes the same (lexer state,
// vocabulary token) pairs, now in the shared ids.
//
// The shared map is the common refinement: two raw ids share a class in it
// exactly when they share one on every side. Classes of a refinement built
// here are ordered by (left class, right class), UNMAPPED last, so where
// the right side adds no split the left numbering stays. When one side
// already refines the other (`ids_embed_consistently` on both halves, the
// TSID half strictly: an unmapped lexer state never embeds), only the
// coarser side is rewritten (embedding); left is tried first, so equal
// partitions keep the left numbering.
//
// Every rewrite ends in `token_run_reconcile`: given per old class the new
// classes it splits into, it rewrites each distinct weight once, by the
// cheapest of three routes that all give the same record: injective (both
// splits one-to-one), runs (splits injective as runs of ids, with the
// token-set images computed once for the whole call, the global token
// remap cache), or splits (rows per new TSID; FULL always goes here and
// becomes an explicit weight). No route leaves an entry with an empty
// token set. QUARVEL_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE (presence) recomputes
// the run route without the cache and stops on a difference.
//
// Profile lines under QUARVEL_PROFILE_COMPILE_SUMMARY (presence):
// token_run_reconcile per call, forced_common_reconcile per forced call.
//
// Callers: the parser DWA merges, the compile pipeline's reconcile of the
// family artifacts, `MappedArtifact::reconcile_vec`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::mapped_artifact {

using id_map_and_terminal_dwa::ClassMap;
using id_map_and_terminal_dwa::IdMap;
using id_map_and_terminal_dwa::TerminalAutomaton;
using WeightSlots = std::span<ds::Weight* const>;

// Per old class id, the ascending new class ids it splits into.
using ClassSplits = std::vector<std::vector<std::uint32_t>>;

struct InjectiveRemap {
  std::vector<std::uint32_t> map;  // UNMAPPED for an empty list
  bool increasing = true;
};
using RunMap = id_map_and_terminal_dwa::TokenTableRuns;

std::optional<InjectiveRemap> as_injective_remap(const ClassSplits& splits, std::uint64_t bound);
inline std::optional<RunMap> as_injective_run_map(const ClassSplits& splits, std::uint64_t bound) {
  return id_map_and_terminal_dwa::token_table_runs(splits, bound);
}

// The three routes, exposed so that tests can hold them against each other.
ds::Weight remap_weight_injective(const ds::Weight& w, const InjectiveRemap& tsids, const InjectiveRemap& tokens);
std::optional<ds::Weight> remap_weight_by_runs(const ds::Weight& w, const RunMap& tsid_runs,
                                               const InjectiveRemap* token_map, const RunMap* token_runs,
                                               const ClassSplits& token_splits);
ds::Weight remap_weight_by_splits(const ds::Weight& w, const ClassSplits& tsid_splits, const ClassSplits& token_splits,
                                  std::uint32_t new_tsid_count);

void token_run_reconcile(WeightSlots slots, const ClassSplits& tsid_splits, const ClassSplits& token_splits,
                         std::uint32_t new_tsid_count);

bool ids_embed_consistently(const ClassMap& host, std::span<const std::uint32_t> other, bool skip_both_unmapped);
// The target refines the source on both halves; neither map changes.
void reconcile_by_embedding(WeightSlots slots, const IdMap& source, const IdMap& target);
ClassMap refine_common_id_classes(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                                  std::uint64_t raw_count, bool skip_both_unmapped);
ClassSplits class_splits_by_members(const ClassMap& old_map, std::span<const std::uint32_t> new_classes);
ClassSplits class_splits_by_first_member(const IdMap& old_map,
                                         const std::vector<std::vector<std::uint32_t>>& new_token_members);

// Afterwards both maps equal the common map.
void reconcile_mapped_pair(WeightSlots left, IdMap& left_map, WeightSlots right, IdMap& right_map);
IdMap reconcile_forced_common(WeightSlots left, const IdMap& left_map, WeightSlots right, const IdMap& right_map);

// Automaton by automaton, state by state: the final weight, the transition
// weights in ascending label order (an NWA label's pairs in list order),
// then an NWA state's epsilon weights.
std::vector<ds::Weight*> collect_mapped_dwa_weights(std::span<TerminalAutomaton> automata);

}  // namespace quarvel::compiler::stages::mapped_artifact
