// Compaction of a mapped artifact (an id map with the automata whose
// weights use its ids): both id spaces are renumbered so that ids no weight
// can tell apart share one new id, and the merged classes are laid out so
// that token sets and TSID runs become few, long ranges. It never changes
// what a weight admits: read through the id map, every weight denotes the
// same (lexer state, vocabulary token) pairs before and after.
//
// Always two calls with the same weights and id map: `plan_mapped_compaction`
// computes the renumbering without changing anything, then
// `apply_mapped_compaction` rewrites the weight slots and the id map.
// Planning runs five steps: token merge, token order, token-set remap, TSID
// merge (by signature), TSID order. The images built while planning travel
// in `planned` to the apply step, which reuses them.
//
// Options (after the id map): `expensive_layout` lets planning move into the
// compaction pool and use the membership ordering; `order_classes` runs the
// two ordering steps; `identity_tsids_when_unmerged` keeps the source TSID
// numbering when the TSID merge merged nothing and no order ran;
// `skip_tsid_merge` keeps the source TSIDs.
//
// Profile lines under QUARVEL_PROFILE_COMPILE (read at every call):
// mapped_compaction_plan, mapped_compaction_default_detail,
// mapped_compaction_token_remap, mapped_compaction_apply,
// mapped_compaction_apply_detail.
//
// Results depend only on the order of the inputs, never on hash seeds or
// the number of threads.
//
// Callers: the compaction helpers of the terminal and parser merges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compiler/stages/mapped_artifact/compaction/primitives.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {

struct MappedCompactionPlan {
  Remap tsid_remap;   // one per source TSID, onto 0..tsid_count-1
  Remap token_remap;  // one per source internal token, onto 0..token_count-1
  std::shared_ptr<PlannedRemaps> planned;
  std::size_t tsid_count = 0;
  std::size_t token_count = 0;
};

struct AppliedCompaction {
  std::size_t tsids_before = 0, tsids_after = 0;
  std::size_t tokens_before = 0, tokens_after = 0;
  // Interned token ranges of the slots' weights before and after; only with
  // statistics asked for and at most 4096 slots.
  std::optional<std::pair<std::size_t, std::size_t>> interned_ranges;
  Remap tsid_remap;
  Remap token_remap;
};

MappedCompactionPlan plan_mapped_compaction(std::span<Weight* const> weights, const IdMap& id_map,
                                            bool expensive_layout, bool order_classes,
                                            bool identity_tsids_when_unmerged, bool skip_tsid_merge);
MappedCompactionPlan compact_mapped_artifact(std::span<const Weight> unique_weights, std::size_t input_weight_count,
                                             std::uint32_t tsid_count, std::uint32_t token_count,
                                             bool expensive_layout, bool order_classes,
                                             bool identity_tsids_when_unmerged, bool skip_tsid_merge);
AppliedCompaction apply_mapped_compaction(std::span<Weight* const> slots, IdMap& id_map, bool with_stats,
                                          const MappedCompactionPlan& plan);

struct TsidGroups {
  Remap classes;
  std::size_t class_count = 0;
};
// Classes follow the sort order of the signatures (u32 lexicographic, a
// prefix first); the empty signature, when present, is class 0.
TsidGroups group_tsids_by_signature(const std::vector<std::vector<std::uint32_t>>& signatures);

// Distinct weights and the token ranges of their distinct token sets.
std::pair<std::size_t, std::size_t> count_interned_ranges(std::span<Weight* const> slots);

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
