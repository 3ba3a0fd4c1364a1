// Kernels that turn masks over internal tokens into vocabulary masks.
//
// An internal-token mask is a sequence of u64 words (internal token t is bit
// t % 64 of word t / 64); a vocabulary mask a sequence of u32 words (token v
// is bit v % 32 of word v / 32). Per internal word the kernels pick the form
// of `InternalMaskTables` that touches the fewest vocabulary words: a run of
// whole words as a prefix difference or a level row, a partial word through
// its groups of 8 and 4 and single tokens, and a nearly full mask as the
// complement of `all_tokens_mask`. Every strategy writes the same words,
// because the vocabulary sets of two internal tokens are disjoint.
//
// Contract: the destination holds at least the tables' mask word count of
// words (checked once per call; sparse entries are then applied without a
// per-entry check). Surplus destination words are never touched. Mask bits
// at or above the internal-token count are ignored. The kernels allocate
// nothing except the scratch resize of the complement route and the lists
// returned by the sparse builders.
//
// Callers: finalize (final-weight masks) and the mask computation.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "runtime/mask_tables.hpp"

namespace quarvel::runtime {

struct ConversionStats {
  std::uint64_t dense_words_visited = 0;
  std::uint64_t dense_normal_full_word_hits = 0;
  std::uint64_t dense_normal_group_complement_hits = 0;
  std::uint64_t dense_complement_full_word_hits = 0;
  std::uint64_t dense_complement_full_byte_groups = 0;
  std::uint64_t dense_complement_full_nibble_groups = 0;
  std::uint64_t dense_complement_remaining_bits = 0;  // never counted
  std::uint64_t dense_normal_token_iterations = 0;
  std::uint64_t dense_complement_token_iterations = 0;
  std::uint64_t dense_normal_sparse_entries = 0;
  std::uint64_t dense_normal_group_complement_sparse_entries = 0;
  std::uint64_t dense_complement_sparse_entries = 0;
  std::uint64_t dense_complement_heavy_dense_clears = 0;  // never counted
  std::uint64_t dense_complement_max_sparse_span = 0;     // never counted
  std::uint64_t dense_group_or_sparse_entries = 0;
  std::uint64_t dense_group_andnot_sparse_entries = 0;
  bool dense_complement_path_used = false;
  friend bool operator==(const ConversionStats&, const ConversionStats&) = default;
};

struct DeltaStats {
  std::uint64_t delta_added_word_group_hits = 0;
  std::uint64_t delta_added_word_group_entries = 0;
  std::uint64_t delta_removed_word_group_hits = 0;
  std::uint64_t delta_removed_word_group_entries = 0;
  std::uint64_t delta_added_byte_group_hits = 0;
  std::uint64_t delta_added_byte_group_entries = 0;
  std::uint64_t delta_removed_byte_group_hits = 0;
  std::uint64_t delta_removed_byte_group_entries = 0;
  std::uint64_t delta_added_token_iterations = 0;
  std::uint64_t delta_added_token_entries = 0;
  std::uint64_t delta_removed_token_iterations = 0;
  std::uint64_t delta_removed_token_entries = 0;
  friend bool operator==(const DeltaStats&, const DeltaStats&) = default;
};

using InternalMask = std::span<const std::uint64_t>;
using VocabMask = std::span<std::uint32_t>;

// `fresh`: the caller promises every destination word is zero. `scratch`
// (may be null) lets a non-fresh conversion go through the complement.
// The returned statistics are all zero.
ConversionStats or_internal_mask_into_vocab_mask(const InternalMaskTables& tables, InternalMask mask,
                                                 VocabMask destination, bool fresh,
                                                 std::vector<std::uint32_t>* scratch);
// Same destination words, never a scratch, statistics filled.
ConversionStats or_internal_mask_into_vocab_mask_counted(const InternalMaskTables& tables, InternalMask mask,
                                                         VocabMask destination, bool fresh);
// The destination holds the conversion of `old_mask`; afterwards that of `new_mask`.
DeltaStats or_internal_mask_delta_into_vocab_mask(const InternalMaskTables& tables, InternalMask old_mask,
                                                  InternalMask new_mask, VocabMask destination);
std::uint64_t internal_mask_conversion_cost(const InternalMaskTables& tables, InternalMask mask);

enum class MaskSide : std::uint8_t { Set, Unset };
std::uint64_t conversion_path_cost(const InternalMaskTables& tables, InternalMask mask, MaskSide side,
                                   std::uint64_t destination_words);
// Destination := `all_tokens_mask` without the internal tokens not in the mask.
void complement_internal_mask_into_vocab_mask(const InternalMaskTables& tables, InternalMask mask,
                                              VocabMask destination);
void complement_internal_mask_into_vocab_mask_counted(const InternalMaskTables& tables, InternalMask mask,
                                                      VocabMask destination, ConversionStats& stats);
// Clears the vocabulary tokens of the internal tokens `bits` of internal word j.
void clear_internal_word_tokens(const InternalMaskTables& tables, std::uint64_t j, std::uint64_t bits,
                                VocabMask destination);
void clear_internal_word_tokens_counted(const InternalMaskTables& tables, std::uint64_t j, std::uint64_t bits,
                                        VocabMask destination, ConversionStats& stats);

// Sparse-list builders (ascending word order, no zero entries).
SparseMaskList sparse_words_from_token_ids(std::span<const std::uint32_t> ids);
SparseMaskList sparse_words_from_word_map(const std::map<std::uint32_t, std::uint32_t>& words);
SparseMaskList sparse_words_from_dense(std::span<const std::uint32_t> words);
// `touched` ascending and each index below the scratch length.
SparseMaskList sparse_words_from_touched_words(std::span<const std::uint32_t> scratch,
                                               std::span<const std::uint32_t> touched);

}  // namespace quarvel::runtime
