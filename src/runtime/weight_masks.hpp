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
// Callers: finalize.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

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
// Prints the direct-sparse profile line when compile profiling is on.
DirectSparseSplit build_direct_sparse_weight_sets(const Constraint& record, std::span<const ds::TokenSet> final_sets,
                                                  std::span<const SparseMaskList> lists);
// The setting that enables direct sparse forms (on unless "", "0" or "false").
bool direct_sparse_weight_buf_cache_enabled(const std::optional<std::string>& value);

DenseInternalMask token_set_dense_mask(const ds::TokenSet& set, std::uint64_t words);
std::uint64_t token_set_word_span(const ds::TokenSet& set, std::uint64_t words);

struct DenseTokenMasks {
  std::uint64_t internal_mask_words = 0;
  TokenSetMap<DenseInternalMask> masks;
};
DenseTokenMasks build_dense_token_masks(const Constraint& record, const TokenSetSet& direct,
                                        const TokenSetSet& transition_sets, std::vector<ds::TokenSet>&& final_sets);

using FinalWeightMask = std::variant<std::monostate, DenseRow, SparseMaskList>;
// Reads the record's `dense_token_masks` and mask tables.
FinalWeightMask final_weight_set_mask(const Constraint& record, const ds::TokenSet& set);

}  // namespace quarvel::runtime
