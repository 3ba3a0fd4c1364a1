/*
 * Turns per-token sparse mask lists into the lookup tables held by `InternalMaskTables`. Unions
 * over small runs of tokens are gathered in a dense scratch row and stored sparse, while the
 * overlapping level rows are stored dense. `build_internal_mask_tables` drives the whole build,
 * and its order matters: later steps read tables that earlier ones filled, and some lists are
 * moved out once their dense copies exist.
 */
#include "runtime/block_masks.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "runtime/internal_masks.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {
namespace {

// Guards the dense row writes below: `e.word` is used directly as an index, so it must be checked
// before the row is touched.
void check_word(const SparseMaskWord& e, std::uint64_t mask_words) {
  if (e.word >= mask_words) internal_stop("sparse mask word index lies past the mask word count");
}

void or_list_into(std::span<const SparseMaskWord> list, DenseRow& row) {
  for (const SparseMaskWord& e : list) {
    check_word(e, row.size());
    row[e.word] |= e.bits;
  }
}

// Rounds up without forming a + b - 1, which could overflow: 130 over 64 gives 2 + 1 = 3. `b` must
// not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

BlockMasks build_block_masks(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                             std::uint64_t block_size) {
  if (block_size == 0) internal_stop("block mask size must be positive");
  BlockMasks out;
  const std::uint64_t n = token_lists.size();
  if (n == 0) return out;
  const std::uint64_t blocks = ceil_div(n, block_size);
  out.lists.reserve(blocks);
  DenseRow scratch(mask_words, 0);
  std::vector<std::uint32_t> touched;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    touched.clear();
    // The last block may be short: with 130 tokens and a block size of 64, block 2 covers only
    // tokens 128 and 129.
    for (std::uint64_t t = b * block_size; t < std::min(n, (b + 1) * block_size); ++t) {
      for (const SparseMaskWord& e : token_lists[t]) {
        check_word(e, mask_words);
        // A word is recorded while its scratch value is still zero, so later tokens that add bits
        // to it do not list it again.
        if (scratch[e.word] == 0) touched.push_back(e.word);
        scratch[e.word] |= e.bits;
      }
    }
    // Words are recorded in the order tokens reach them, so token 0 touching word 5 and token 1
    // touching word 2 leaves 5, 2 until this sort.
    std::sort(touched.begin(), touched.end());
    out.lists.push_back(sparse_words_from_touched_words(scratch, touched));
    // Clears just the words this block used, which is cheaper than refilling the row. Without it,
    // bits would leak into the next block's union.
    for (std::uint32_t w : touched) scratch[w] = 0;
    out.total_entries += out.lists.back().size();
    out.max_entries = std::max<std::uint64_t>(out.max_entries, out.lists.back().size());
  }
  return out;
}

std::vector<DenseRow> build_level_masks(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                                        std::uint64_t level) {
  const std::uint64_t n = token_lists.size();
  const std::uint64_t rows = ceil_div(n, 64);
  std::vector<DenseRow> out;
  out.reserve(rows);
  for (std::uint64_t j = 0; j < rows; ++j) {
    DenseRow row(mask_words, 0);
    // Rows overlap when `level` is above 1. With 200 tokens and level 2, row 0 covers tokens 0 to
    // 127, row 1 covers 64 to 191, and row 3 is cut to 192 to 199.
    for (std::uint64_t t = 64 * j; t < std::min(n, 64 * (j + level)); ++t) or_list_into(token_lists[t], row);
    out.push_back(std::move(row));
  }
  return out;
}

OptionalDenseRow dense_form_of_list(std::span<const SparseMaskWord> list, std::uint64_t threshold,
                                    std::uint64_t width) {
  // A list exactly at the threshold stays sparse; an absent row tells the caller to use the list.
  if (list.size() <= threshold) return std::nullopt;
  DenseRow row(width, 0);
  or_list_into(list, row);
  return row;
}

std::vector<SparseMaskList> internal_token_buf_masks_from_maps(
    std::span<const std::uint32_t> original_token_to_internal,
    std::span<const std::vector<std::uint32_t>> internal_token_to_tokens) {
  const std::size_t n = internal_token_to_tokens.size();
  std::vector<SparseMaskList> lists(n);
  if (original_token_to_internal.empty()) {
    for (std::size_t i = 0; i < n; ++i) lists[i] = sparse_words_from_token_ids(internal_token_to_tokens[i]);
    return lists;
  }
  for (std::size_t v = 0; v < original_token_to_internal.size(); ++v) {
    std::uint32_t j = original_token_to_internal[v];
    if (j >= n) continue;  // 0xFFFFFFFF: no internal token
    auto word = static_cast<std::uint32_t>(v / 32);
    std::uint32_t bit = std::uint32_t{1} << (v % 32);
    // `v` only grows, so a list's word indices never go down and comparing with its last entry is
    // enough to merge bits. Id 37 gives word 1, bit 5; id 40 for the same `j` joins that entry.
    if (!lists[j].empty() && lists[j].back().word == word) {
      lists[j].back().bits |= bit;
    } else {
      lists[j].push_back(SparseMaskWord{word, bit});
    }
  }
  return lists;
}

namespace {

std::vector<OptionalDenseRow> dense_forms(std::span<const SparseMaskList> lists, std::uint64_t mask_words) {
  std::vector<OptionalDenseRow> out;
  out.reserve(lists.size());
  // The quarter is an integer division: 100 mask words give a threshold of 25, so 26 entries
  // become dense. Below 4 mask words, the threshold is 0 and even a single entry does.
  for (const SparseMaskList& list : lists) out.push_back(dense_form_of_list(list, mask_words / 4, mask_words));
  return out;
}

// Entry k of the prefix masks is the union of the first k blocks, and entry k of the offsets is
// their summed entry count. Both therefore start with an empty prefix and are one longer than the
// block lists.
void build_word_block_tables(InternalMaskTables& t, BlockMasks&& words) {
  t.word_block_prefix_masks.reserve(words.lists.size() + 1);
  t.word_block_offsets.reserve(words.lists.size() + 1);
  DenseRow running(t.mask_words, 0);
  std::uint64_t offset = 0;
  t.word_block_prefix_masks.push_back(running);
  t.word_block_offsets.push_back(0);
  for (const SparseMaskList& list : words.lists) {
    or_list_into(list, running);
    offset += list.size();
    t.word_block_prefix_masks.push_back(running);
    t.word_block_offsets.push_back(offset);
  }
  t.word_group_sparse_max_entries = words.max_entries;
  t.word_block_masks = std::move(words.lists);
}

void build_flat_lists(InternalMaskTables& t, std::span<const SparseMaskList> token_lists) {
  std::uint64_t total = 0;
  for (const SparseMaskList& list : token_lists) total += list.size();
  // Checked before any offset is stored, so the narrowing casts below cannot truncate.
  if (total > 0xFFFFFFFFu) internal_stop("flat sparse entries exceed the u32 offset range");
  t.flat_sparse_entries.reserve(total);
  t.flat_sparse_offsets.reserve(token_lists.size() + 1);
  t.flat_sparse_offsets.push_back(0);
  for (const SparseMaskList& list : token_lists) {
    t.flat_sparse_entries.insert(t.flat_sparse_entries.end(), list.begin(), list.end());
    // List i lies between offsets i and i + 1. Lengths 2, 0, 3 give 0, 2, 2, 5, an empty list
    // showing as two equal offsets.
    t.flat_sparse_offsets.push_back(static_cast<std::uint32_t>(t.flat_sparse_entries.size()));
  }
}

// Needs `heavy_internal_masks` already filled with one slot per token. A token with a dense row
// costs the full mask width, any other its entry count.
void build_costs(InternalMaskTables& t, std::span<const SparseMaskList> token_lists) {
  const std::uint64_t n = token_lists.size();
  t.internal_token_costs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    bool heavy = t.heavy_internal_masks[i].has_value();
    std::uint64_t cost = heavy ? t.mask_words : token_lists[i].size();
    t.internal_token_costs.push_back(cost);
    t.total_sparse_cost += cost;
    if (heavy) t.heavy_internal_indices.push_back(i);
    // Opens a new sum at tokens 0, 64, 128 and so on, before `back()` is used.
    if (i % 64 == 0) t.cost_chunk_sums.push_back(0);
    t.cost_chunk_sums.back() += cost;
  }
  const std::uint64_t heavy = t.heavy_internal_indices.size();
  t.heavy_dense_cost = t.mask_words * heavy;
  // Average cost of the tokens without a dense row, scaled by 256 to keep a fraction in integers:
  // light costs 2 and 3 give 5 * 256 / 2 = 640, meaning 2.5. The first test also avoids dividing
  // by zero when every token is heavy or there are none.
  t.average_light_cost =
      heavy == n ? 0 : (t.total_sparse_cost > t.heavy_dense_cost ? t.total_sparse_cost - t.heavy_dense_cost : 0) *
                           256 / (n - heavy);
}

}  // namespace

InternalMaskTables build_internal_mask_tables(std::uint64_t mask_words, std::span<const SparseMaskList> token_lists,
                                              std::uint64_t& total_entries, MaskTableTimes* times) {
  MaskTableTimes local;
  MaskTableTimes& tm = times ? *times : local;
  InternalMaskTables t;
  t.mask_words = mask_words;
  Stopwatch block_watch, watch;

  BlockMasks words = build_block_masks(mask_words, token_lists, 64);
  tm.word_block_masks_ms = watch.lap_ms();
  BlockMasks quads = build_block_masks(mask_words, token_lists, 4);
  tm.quad_block_masks_ms = watch.lap_ms();
  BlockMasks bytes = build_block_masks(mask_words, token_lists, 8);
  tm.byte_block_masks_ms = watch.lap_ms();
  total_entries = words.total_entries;
  build_word_block_tables(t, std::move(words));
  // Dense forms are made before the sparse lists are moved into the tables below.
  t.quad_block_dense = dense_forms(quads.lists, mask_words);
  t.byte_block_dense = dense_forms(bytes.lists, mask_words);
  t.quad_block_masks = std::move(quads.lists);
  t.byte_block_masks = std::move(bytes.lists);
  tm.block_masks_ms = block_watch.lap_ms();
  // This lap is discarded so that the table and dense form work above is not counted in `pair_ms`.
  watch.lap_ms();

  t.pair_masks = build_level_masks(mask_words, token_lists, 2);
  tm.pair_ms = watch.lap_ms();
  t.quad_masks = build_level_masks(mask_words, token_lists, 4);
  tm.quad_ms = watch.lap_ms();
  t.super_masks = build_level_masks(mask_words, token_lists, 8);
  tm.super_ms = watch.lap_ms();
  t.mega_masks = build_level_masks(mask_words, token_lists, 16);
  tm.mega_ms = watch.lap_ms();
  t.giga_masks = build_level_masks(mask_words, token_lists, 32);
  tm.giga_ms = watch.lap_ms();

  t.all_tokens_mask.assign(mask_words, 0);
  // The 64-token blocks together cover every token, so their unions give the full mask without
  // walking each token list again.
  for (const SparseMaskList& list : t.word_block_masks) or_list_into(list, t.all_tokens_mask);
  tm.all_tokens_ms = watch.lap_ms();
  t.heavy_internal_masks = dense_forms(token_lists, mask_words);
  tm.heavy_ms = watch.lap_ms();
  build_flat_lists(t, token_lists);
  tm.flat_ms = watch.lap_ms();
  build_costs(t, token_lists);
  tm.costs_ms = watch.lap_ms();
  return t;
}

}  // namespace quarvel::runtime
