// Vocabulary-mask tables of the internal tokens of a constraint record.
//
// An internal token is a class of vocabulary tokens that behave alike; every
// vocabulary token belongs to at most one class, so the vocabulary sets of
// two internal tokens are disjoint. These tables hold the class-to-vocabulary
// mapping at several granularities (single tokens, groups of 4 and 8, words
// of 64, runs of 2 to 32 words, everything) in sparse and dense forms. They
// are derived by finalize and never change afterwards; the conversion
// kernels (internal_masks.hpp) read them on every static mask.
//
// Invariants kept by finalize: every sparse word index is below
// `mask_words`; sparse lists are ascending without repeated indices and
// hold no zero entry; `flat_sparse_offsets` is ascending and ends at the
// length of `flat_sparse_entries`.
//
// The sparse word index is 32 bits wide, so vocabulary ids of 2,097,152 and
// above land in their own words like every other id.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quarvel::runtime {

// One non-zero vocabulary-mask word: token v is bit v % 32 of word v / 32.
struct SparseMaskWord {
  std::uint32_t word;
  std::uint32_t bits;
  friend bool operator==(const SparseMaskWord&, const SparseMaskWord&) = default;
};

using SparseMaskList = std::vector<SparseMaskWord>;
// A dense vocabulary mask, normally of the record's mask word count.
using DenseRow = std::vector<std::uint32_t>;
using OptionalDenseRow = std::optional<DenseRow>;

struct InternalMaskTables {
  // The record's mask word count (largest token id / 32 + 1; 0 without tokens).
  std::uint64_t mask_words = 0;

  std::vector<SparseMaskWord> flat_sparse_entries;
  std::vector<std::uint32_t> flat_sparse_offsets;  // internal tokens + 1 entries
  std::vector<OptionalDenseRow> heavy_internal_masks;
  std::vector<std::uint64_t> heavy_internal_indices;
  std::vector<std::uint64_t> internal_token_costs;
  std::vector<std::uint64_t> cost_chunk_sums;

  std::vector<SparseMaskList> word_block_masks;  // 64 internal tokens per block
  std::vector<SparseMaskList> quad_block_masks;  // 4 per block
  std::vector<SparseMaskList> byte_block_masks;  // 8 per block
  std::vector<OptionalDenseRow> quad_block_dense;
  std::vector<OptionalDenseRow> byte_block_dense;
  std::vector<DenseRow> word_block_prefix_masks;  // block count + 1 rows, row 0 zero
  std::vector<std::uint64_t> word_block_offsets;  // block count + 1 entries

  // Row j: the union of internal words j .. j + L - 1, L = 2, 4, 8, 16, 32.
  std::vector<DenseRow> pair_masks, quad_masks, super_masks, mega_masks, giga_masks;
  DenseRow all_tokens_mask;

  std::uint64_t word_group_sparse_max_entries = 0;
  std::uint64_t total_sparse_cost = 0;
  std::uint64_t heavy_dense_cost = 0;
  std::uint64_t average_light_cost = 0;

  // Number of internal tokens: the offsets hold one entry more.
  std::uint64_t internal_token_count() const {
    return flat_sparse_offsets.size() < 2 ? 0 : flat_sparse_offsets.size() - 1;
  }
};

}  // namespace quarvel::runtime
