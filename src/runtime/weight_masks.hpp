// Precomputed masks of the token sets that the parser DWA uses.
//
// Token sets are interned, so every collection here is keyed by identity.
// Finalize collects the transition token sets and the final-weight token
// sets, gives small cheap final sets a direct sparse form (expanded internal
// token by internal token at run time), a dense internal-token mask to
// transition sets spanning more than 15 mask words and to every other final
// set, and a ready vocabulary mask (dense, or sparse when below half the
// mask words) to those other final sets.
//
// At run time `or_weight_token_sets_into_mask` applies one final weight to
// the accumulators of a mask-queue item through the cheapest of three
// routes: the direct expansion, the prebuilt vocabulary mask (only when the
// accumulator admits the whole set), or the general internal-token OR. All
// three yield the same vocabulary tokens once the internal-token output is
// converted, because an internal token's vocabulary set is fixed.
//
// Callers: finalize (builders), the mask queue and dispatcher (run time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <tbb/task_arena.h>

#include "ds/gss/accumulator.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime {

struct WeightTokenSets {
  std::vector<ds::TokenSet> final_sets;  // first-met order, no repeats
  TokenSetSet transition_sets;
};
WeightTokenSets collect_weight_token_sets(const Constraint& record);

// P[0] = 0, P[k + 1] = P[k] + 1 + (list length of k when at most M / 4, else M).
std::vector<std::uint64_t> expansion_prefix_work(std::span<const SparseMaskList> lists, std::uint64_t mask_words);
std::uint64_t token_set_expansion_work(const ds::TokenSet& set, std::span<const std::uint64_t> prefix_work);

struct DirectSparseSplit {
  TokenSetSet direct;
  std::vector<ds::TokenSet> remaining;
};
// Prints the direct-sparse profile line when compile profiling is on. The
// builders below take an optional pool (null: in order on the caller); the
// results do not depend on it.
DirectSparseSplit build_direct_sparse_weight_sets(const Constraint& record, std::span<const ds::TokenSet> final_sets,
                                                  std::span<const SparseMaskList> lists,
                                                  tbb::task_arena* pool = nullptr);
// The setting that enables direct sparse forms (on unless "", "0" or "false").
bool direct_sparse_weight_buf_cache_enabled(const std::optional<std::string>& value);

DenseInternalMask token_set_dense_mask(const ds::TokenSet& set, std::uint64_t words);
std::uint64_t token_set_word_span(const ds::TokenSet& set, std::uint64_t words);

struct DenseTokenMasks {
  std::uint64_t internal_mask_words = 0;
  TokenSetMap<DenseInternalMask> masks;
};
DenseTokenMasks build_dense_token_masks(const Constraint& record, const TokenSetSet& direct,
                                        const TokenSetSet& transition_sets, std::vector<ds::TokenSet>&& final_sets,
                                        tbb::task_arena* pool = nullptr);

using FinalWeightMask = std::variant<std::monostate, DenseRow, SparseMaskList>;
// Reads the record's `dense_token_masks` and mask tables.
FinalWeightMask final_weight_set_mask(const Constraint& record, const ds::TokenSet& set);

// Direct expansion stops at this many tokens per accumulator; larger sets
// take the general route.
inline constexpr std::uint64_t DIRECT_EXPANSION_MAX_TOKENS = 2048;

// ORs what the weight admits of each accumulator into `internal_out` (general
// route) or, given `vocab_out`, straight into the vocabulary words (direct
// and prebuilt routes; `direct` is then set). `vocab_out`, when given, must
// hold at least the record's mask word count of words (checked once).
// Returns true when no internal-token output word was touched. Reads the
// finished record only.
bool or_weight_token_sets_into_mask(const Constraint& record, const ds::Weight& weight,
                                    const ds::gss::AccumulatorList& accumulators,
                                    const ds::gss::TokenSetWordCache* cache, std::span<std::uint64_t> internal_out,
                                    std::optional<std::span<std::uint32_t>> vocab_out, bool& direct);
// The same for one accumulator (TSID and its words).
bool or_weight_token_set_into_mask(const Constraint& record, const ds::Weight& weight, std::uint32_t tsid,
                                   std::span<const std::uint64_t> words, const ds::gss::TokenSetWordCache* cache,
                                   std::span<std::uint64_t> internal_out,
                                   std::optional<std::span<std::uint32_t>> vocab_out, bool& direct);

}  // namespace quarvel::runtime
