// Builders of the block, level and dense forms of the internal-token
// vocabulary lists, and of the whole `InternalMaskTables` derived from them.
//
// Input: one sparse list per internal token (`internal_token_buf_masks`),
// ascending word indices, each below the mask word count M (a larger index
// stops the build as an internal error). Block unions cover B consecutive
// internal tokens, level rows the internal words j .. j + L - 1, cut at the
// last internal token. Dense forms exist only for lists longer than M / 4.
// Results are in block and row order whatever the pool does.
//
// Callers: finalize.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/mask_tables.hpp"

namespace quarvel::runtime {

struct BlockMasks {
  std::vector<SparseMaskList> lists;
  std::uint64_t total_entries = 0;
  std::uint64_t max_entries = 0;
};

BlockMasks build_block_masks(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                             std::uint64_t block_size);
std::vector<DenseRow> build_level_masks(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                                        std::uint64_t level);
OptionalDenseRow dense_form_of_list(std::span<const SparseMaskWord> list, std::uint64_t threshold,
                                    std::uint64_t width);

// One sparse vocabulary list per internal token, from the vocabulary-to-
// internal map when it is non-empty (ids mapped to 0xFFFFFFFF or past the
// internal tokens are skipped), else from the internal-to-vocabulary lists.
std::vector<SparseMaskList> internal_token_buf_masks_from_maps(
    std::span<const std::uint32_t> original_token_to_internal,
    std::span<const std::vector<std::uint32_t>> internal_token_to_tokens);

// Milliseconds of the steps, for the finalize profile lines.
struct MaskTableTimes {
  double word_block_masks_ms = 0, quad_block_masks_ms = 0, byte_block_masks_ms = 0, block_masks_ms = 0;
  double pair_ms = 0, quad_ms = 0, super_ms = 0, mega_ms = 0, giga_ms = 0;
  double all_tokens_ms = 0, heavy_ms = 0, flat_ms = 0, costs_ms = 0;
};

// Block masks, then level rows, `all_tokens_mask`, heavy rows, flat lists
// and costs, in that order. `word_group_sparse_total_entries` is returned
// through `total_entries`.
InternalMaskTables build_internal_mask_tables(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                                              std::uint64_t& total_entries, MaskTableTimes* times = nullptr);

}  // namespace quarvel::runtime
