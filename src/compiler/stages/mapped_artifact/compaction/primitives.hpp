// The shared operations of compaction: remaps as runs, the summary of a
// remap pair, images of token sets, weights and class maps under remaps,
// the exact token merge, and the wholesale token-set remap tables.
//
// A remap is a u32 vector indexed by source id (TSID or internal token)
// whose values are target ids. Images are computed per range and per run of
// the remap, never per id: a remap with long runs translates a wide range in
// one binary search and a few runs.
//
// Tables are keyed by the identity of interned source records (their
// address); interning makes identity the same as content equality, and the
// caller keeps every keyed source alive while a table is in use. Nothing
// here depends on hash seeds or table iteration order: ids are handed out in
// order of first appearance over inputs visited in a fixed order.
//
// Index checks (a value beyond its range) are broken invariants and stop
// with `InternalStop`; well-formed plans never trip them.
//
// Callers: the planner and the apply step (compaction.hpp), the default
// layout.
#pragma once

#include "platform/flat_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {

using ds::RangeSet;
using ds::TokenSet;
using ds::Weight;
using id_map_and_terminal_dwa::ClassMap;
using id_map_and_terminal_dwa::IdMap;
using Remap = std::vector<std::uint32_t>;

// Source ids first..last (inclusive) all map to value.
struct RemapRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t value;
  friend bool operator==(const RemapRun&, const RemapRun&) = default;
};

struct RemapSummary {
  std::vector<RemapRun> tsid_runs;
  std::vector<RemapRun> token_runs;
  std::uint64_t tsid_image_count = 0;  // largest TSID value + 1, 0 when empty
  bool tsid_identity = true;
  bool tsid_permutation = true;  // a bijection of 0..n-1
  bool token_identity = true;
};

// Source token set (by identity) to its interned image.
using TokenSetTable = platform::FlatHashMap<const RangeSet*, TokenSet>;
// Source weight (by identity) to its interned image.
using WeightTable = platform::FlatHashMap<const ds::WeightContent*, Weight>;

// Images built while planning, handed to the apply step.
struct PlannedRemaps {
  TokenSetTable token_sets;
  // Images under the token remap alone (TSIDs in source numbering).
  WeightTable weights;
};

bool is_identity(std::span<const std::uint32_t> remap);
// FULL and entry-less weights hold no token set that any step reads.
inline bool skipped_weight(const Weight& w) { return ds::weight_is_full(w) || ds::weight_is_empty(w); }

// Maximal runs of equal consecutive values, ascending.
std::vector<RemapRun> build_remap_runs(std::span<const std::uint32_t> remap);
RemapSummary summarize_remaps(std::span<const std::uint32_t> tsid_remap, std::span<const std::uint32_t> token_remap);
// Every merge value replaced by the position of its class in `order`.
Remap compose_order_with_merge(Remap merge, std::span<const std::size_t> order);

// {remap[t] : t in set, t below the remap's length}, not interned.
RangeSet token_set_image(const RangeSet& set, std::span<const RemapRun> runs);
// The first table's image, else the second's, else the interned image.
TokenSet remapped_token_set(const TokenSet& set, std::span<const RemapRun> runs, const TokenSetTable& first,
                            const TokenSetTable& second);
Weight remap_weight(const Weight& weight, const RemapSummary& summary, const TokenSetTable& first,
                    const TokenSetTable& second);
// The distinct images in order of first appearance.
std::vector<Weight> remap_weight_list(std::span<const Weight> weights, std::span<const std::uint32_t> tsid_remap,
                                      std::span<const std::uint32_t> token_remap);
// Renumbers the classes of `map` in place onto `class_count` new classes;
// members of a merged class follow in ascending old-class order.
void remap_class_map(ClassMap& map, std::span<const std::uint32_t> class_remap, std::uint32_t class_count);

// Signatures of the multi-word token merge, filed by their rolling hash.
using SignatureMap = platform::FlatHashMap<std::uint64_t, std::vector<std::pair<std::vector<std::uint64_t>, std::uint32_t>>>;
std::uint32_t intern_signature(std::span<const std::uint64_t> signature, std::uint64_t key, SignatureMap& map,
                               std::uint32_t& counter);

using SourceTokenSets = std::vector<std::pair<const RangeSet*, TokenSet>>;
// `start` plus the token runs that meet the ranges of the sets.
std::uint64_t count_overlapping_runs(const SourceTokenSets& sets, const RemapSummary& summary, std::uint64_t start);

// The SplitMix64 output mix.
std::uint64_t splitmix64_mix(std::uint64_t z);

// Token merge: tokens that every distinct token set of the weights holds
// both or neither share a class; classes numbered in order of their
// smallest token. Three strategies with identical results: one-word sweep
// (at most 64 sets), multi-word sweep, and the signature matrix (more than
// 64 sets with QUARVEL_EXACT_TOKEN_MERGE_SWEEP set to "", "0" or "false").
struct TokenMerge {
  Remap classes;
  std::size_t class_count = 0;
};
TokenMerge exact_token_merge_sweep(std::span<const Weight> weights, std::size_t token_count);
// The largest signature matrix (in 64-bit words) allocated; a larger one
// would exhaust memory, and the multi-word sweep gives the same classes.
inline constexpr std::uint64_t kMaxSignatureMatrixWords = std::uint64_t{1} << 27;

// Token-set table of every distinct token set of the weights that `known`
// lacks; empty when the token remap is the identity. Prints the
// mapped_compaction_token_remap line under QUARVEL_PROFILE_COMPILE.
TokenSetTable remap_token_sets(std::span<const Weight> weights, const RemapSummary& summary,
                               const TokenSetTable& known);

struct MaterializedWeights {
  std::vector<Weight> images;  // distinct, in order of first appearance
  PlannedRemaps remaps;
};
MaterializedWeights materialize_remapped_weights_with_table(std::span<const Weight> weights,
                                                            std::span<const std::uint32_t> tsid_remap,
                                                            std::span<const std::uint32_t> token_remap,
                                                            TokenSetTable table);
MaterializedWeights materialize_remapped_weights(std::span<const Weight> weights,
                                                 std::span<const std::uint32_t> tsid_remap,
                                                 std::span<const std::uint32_t> token_remap);

// The distinct images (by content) of the weights' token sets under the
// token map, in order of first appearance, not interned.
std::vector<RangeSet> distinct_token_set_images(std::span<const Weight> weights,
                                                std::span<const std::uint32_t> token_remap);

// The compaction switch: trimmed; off only when unset, empty, "0" or
// "false" in any letter case. Read at every call.
bool env_switch(const char* name);

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
