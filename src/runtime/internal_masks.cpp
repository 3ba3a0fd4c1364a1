/*
 * Turns a set of internal tokens into 32-bit vocabulary mask words, either by setting the tokens
 * present or by starting from the all-tokens row and clearing the absent ones. `convert` picks the
 * route from the population count and cost estimates. `Kernel` then walks the mask 64 tokens at a
 * time and serves each word or run from prefix, level, block, group or single-token data. The
 * delta update shares those kernels, templated on set or clear. `conversion_path_cost` repeats the
 * walk's choices without writing, so the thresholds of the two must stay in step.
 */
#include "runtime/internal_masks.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/errors.hpp"

namespace quarvel::runtime {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Costs saturate instead of wrapping: a wrapped sum would turn a very expensive route into a
// seemingly cheap one and flip the comparisons in `convert`.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The test on `a` keeps the division from dividing by zero.
  return (a != 0 && b > MAX_U64 / a) ? MAX_U64 : a * b;
}
// Floors at zero, so a stored word cost smaller than the cost of its set tokens does not wrap to a
// huge value.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void bump(std::uint64_t* counter, std::uint64_t value) {
  if (counter) *counter += value;
}

// Where the work of each kind of step is counted; a null member counts nothing.
struct Tally {
  std::uint64_t* words_visited = nullptr;
  std::uint64_t* full_words = nullptr;
  std::uint64_t* group_work = nullptr;
  std::uint64_t* byte_groups = nullptr;
  std::uint64_t* nibble_groups = nullptr;
  std::uint64_t* token_iterations = nullptr;
  std::uint64_t* token_work = nullptr;
};
const Tally NO_TALLY{};

struct OrBits {
  static void word(std::uint32_t& d, std::uint32_t b) { d |= b; }
};
struct ClearBits {
  static void word(std::uint32_t& d, std::uint32_t b) { d &= ~b; }
};

// The view every kernel works through: the tables, their internal-token
// count and the destination length.
struct Kernel {
  const InternalMaskTables& t;
  std::uint64_t n;
  std::uint64_t d;

  // Needs 64 * j < n, because the subtraction would otherwise wrap and report a full word. With n
  // = 70, word 1 has 6 tokens left and yields 0x3F. The 64-or-more case is split off because
  // shifting a 64-bit value by 64 is undefined.
  std::uint64_t valid_bits(std::uint64_t j) const {
    std::uint64_t left = n - 64 * j;
    return left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
  }
  bool word_in_range(std::uint64_t j, std::size_t mask_words) const { return j < mask_words && 64 * j < n; }

  // Sparse entries of word blocks a .. b - 1.
  std::uint64_t run_entries(std::uint64_t a, std::uint64_t b) const {
    const auto& off = t.word_block_offsets;
    // The offsets give the count in one subtraction. When they are too short or would give a
    // negative difference, the block lists are summed one by one, stopping at the end of the
    // table.
    if (b < off.size() && off[a] <= off[b]) return off[b] - off[a];
    std::uint64_t sum = 0;
    for (std::uint64_t p = a; p < b && p < t.word_block_masks.size(); ++p) sum += t.word_block_masks[p].size();
    return sum;
  }

  std::span<const SparseMaskWord> flat_list(std::uint64_t token) const {
    const auto& off = t.flat_sparse_offsets;
    // The list of a token lies between two neighbouring offsets, so both must exist, be in order
    // and end inside the entry array before a span is formed over it.
    if (token + 1 >= off.size() || off[token] > off[token + 1] || off[token + 1] > t.flat_sparse_entries.size())
      internal_stop("flat sparse offsets of an internal token are out of range");
    return {t.flat_sparse_entries.data() + off[token], off[token + 1] - off[token]};
  }
  const DenseRow* heavy_row(std::uint64_t token) const {
    return token < t.heavy_internal_masks.size() && t.heavy_internal_masks[token] ? &*t.heavy_internal_masks[token]
                                                                                   : nullptr;
  }
  // The cost of one internal token, a heavy one costing `heavy_cost`.
  std::uint64_t token_cost(std::uint64_t token, std::uint64_t heavy_cost) const {
    // A stored cost takes precedence, so `heavy_cost` matters just for tokens the cost table does
    // not cover.
    if (token < t.internal_token_costs.size()) return t.internal_token_costs[token];
    if (heavy_row(token)) return heavy_cost;
    return flat_list(token).size();
  }
  std::uint64_t bits_cost(std::uint64_t j, std::uint64_t bits, std::uint64_t heavy_cost) const {
    std::uint64_t sum = 0;
    // `bits & (bits - 1)` drops the lowest set bit, so the loop runs once per set token, in
    // ascending order.
    for (; bits; bits &= bits - 1) {
      std::uint64_t token = 64 * j + std::countr_zero(bits);
      if (token < n) sum = sat_add(sum, token_cost(token, heavy_cost));
    }
    return sum;
  }

  template <class Op>
  void apply_list(std::span<const SparseMaskWord> list, VocabMask dest) const {
    for (const SparseMaskWord& e : list) Op::word(dest[e.word], e.bits);
  }
  template <class Op>
  void apply_row(const DenseRow& row, VocabMask dest) const {
    // Stops at the shorter of row and destination, which is what leaves surplus destination words
    // alone.
    std::size_t k = std::min<std::size_t>(row.size(), dest.size());
    for (std::size_t i = 0; i < k; ++i) Op::word(dest[i], row[i]);
  }
  // The union of word blocks a .. b - 1 as prefix row b without prefix row a.
  template <class Op>
  void apply_prefix_difference(std::uint64_t a, std::uint64_t b, VocabMask dest) const {
    // Row b covers blocks 0 to b - 1, and block vocabulary sets do not overlap, so removing row a
    // leaves exactly the blocks between. Neither index is checked here: callers first compare b
    // with the table size, and a is below b.
    const DenseRow& hi = t.word_block_prefix_masks[b];
    const DenseRow& lo = t.word_block_prefix_masks[a];
    std::size_t k = std::min({hi.size(), lo.size(), dest.size()});
    for (std::size_t i = 0; i < k; ++i) Op::word(dest[i], hi[i] & ~lo[i]);
  }

  // Groups of 8, then of 4, then single tokens of internal word j (the set
  // `bits`, inside the valid bits).
  template <class Op>
  void apply_partial_word(std::uint64_t j, std::uint64_t bits, VocabMask dest, const Tally& tally) const {
    // Wide groups go first and each level returns the bits it did not serve, so no token is
    // applied twice. For bits 0x1FFF in a full word, the group of 8 takes tokens 0 to 7, a group
    // of 4 takes 8 to 11, and token 12 is applied alone, provided the blocks exist.
    std::uint64_t valid = valid_bits(j);
    bits = apply_groups<Op>(j, bits, valid, 8, t.byte_block_masks, t.byte_block_dense, dest, tally.byte_groups,
                            tally.group_work);
    bits = apply_groups<Op>(j, bits, valid, 4, t.quad_block_masks, t.quad_block_dense, dest, tally.nibble_groups,
                            tally.group_work);
    for (; bits; bits &= bits - 1) {
      std::uint64_t token = 64 * j + std::countr_zero(bits);
      // Tokens come in ascending order, so the first one past the count ends the loop.
      if (token >= n) break;
      bump(tally.token_iterations, 1);
      if (const DenseRow* row = heavy_row(token)) {
        apply_row<Op>(*row, dest);
        bump(tally.token_work, row->size());
      } else {
        auto list = flat_list(token);
        apply_list<Op>(list, dest);
        bump(tally.token_work, list.size());
      }
    }
  }
  // Calls visit(list, dense row or null) for each group of `width` tokens
  // wholly valid and wholly in `bits` whose block exists; returns the bits
  // left for the finer levels.
  template <class Visit>
  static std::uint64_t visit_groups(std::uint64_t j, std::uint64_t bits, std::uint64_t valid, unsigned width,
                                    const std::vector<SparseMaskList>& lists,
                                    const std::vector<OptionalDenseRow>& dense, Visit&& visit) {
    // For width 8 the unit is 0xFF and a word holds 8 groups. Group k = 2 of word j = 1 is block 1
    // * 8 + 2 = 10, which stands for tokens 80 to 87.
    const std::uint64_t unit = (std::uint64_t{1} << width) - 1;
    const unsigned per_word = 64 / width;
    for (unsigned k = 0; k < per_word; ++k) {
      std::uint64_t group_bits = unit << (k * width);
      // A group cut off by the token count is passed over even if all its valid tokens are set.
      // With n = 70, word 1 has valid bits 0 to 5: no group of 8 fits, one group of 4 does, and
      // tokens 68 and 69 go singly.
      if ((valid & group_bits) != group_bits || (bits & group_bits) != group_bits) continue;
      std::uint64_t b = j * per_word + k;
      // The bits stay set when the block is missing, so the finer level or the single-token loop
      // still handles them.
      if (b >= lists.size()) continue;
      // A dense row, where there is one, stands in for the sparse list of the same block.
      visit(lists[b], b < dense.size() && dense[b] ? &*dense[b] : nullptr);
      bits &= ~group_bits;
    }
    return bits;
  }
  template <class Op>
  std::uint64_t apply_groups(std::uint64_t j, std::uint64_t bits, std::uint64_t valid, unsigned width,
                             const std::vector<SparseMaskList>& lists, const std::vector<OptionalDenseRow>& dense,
                             VocabMask dest, std::uint64_t* groups, std::uint64_t* work) const {
    return visit_groups(j, bits, valid, width, lists, dense, [&](const SparseMaskList& list, const DenseRow* row) {
      if (row) {
        apply_row<Op>(*row, dest);
        bump(work, row->size());
      } else {
        apply_list<Op>(list, dest);
        bump(work, list.size());
      }
      bump(groups, 1);
    });
  }

  // First word after the run that starts at j: whole words whose mask word
  // is all ones (`ones`) or all zero.
  std::uint64_t run_end(InternalMask mask, std::uint64_t j, bool ones) const {
    // Word j itself is not tested; the caller has already found all its valid bits alike. That
    // lets a cut-off last word form a run of its own.
    std::uint64_t end = j + 1;
    const std::uint64_t want = ones ? ~std::uint64_t{0} : 0;
    // Joins complete words only. With n = 200 and all tokens set, the run from word 0 ends at 3,
    // since word 3 would need 256 tokens; its 8 valid tokens then start a second run.
    while (end < mask.size() && 64 * end + 64 <= n && mask[end] == want)
      ++end;
    return end;
  }

  // Rows are indexed by their first word, not by an aligned block number: row p of the level-8
  // table stands for words p to p + 7.
  const std::vector<DenseRow>& level_table(unsigned level) const {
    switch (level) {
      case 32: return t.giga_masks;
      case 16: return t.mega_masks;
      case 8: return t.super_masks;
      case 4: return t.quad_masks;
      default: return t.pair_masks;
    }
  }
  // Largest first, because `level_at` returns the first level that fits and pays.
  static constexpr unsigned LEVELS[5] = {32, 16, 8, 4, 2};

  bool prefix_difference_pays(std::uint64_t j, std::uint64_t end) const {
    // `end` itself must index a prefix row, hence the strict comparison. A dense pass counts as a
    // quarter of its word count in sparse entries: with d = 4000 it is chosen above 1000 entries.
    return end < t.word_block_prefix_masks.size() && run_entries(j, end) > d / 4;
  }

  // A run of whole internal words j .. end - 1.
  template <class Op>
  void apply_run(std::uint64_t j, std::uint64_t end, VocabMask dest, const Tally& tally) const {
    bump(tally.words_visited, end - j);
    bump(tally.full_words, end - j);
    // One prefix difference can serve the whole run at a cost independent of its length, so it is
    // tried before the run is cut into levels.
    if (prefix_difference_pays(j, end)) {
      apply_prefix_difference<Op>(j, end, dest);
      bump(tally.group_work, d);
      return;
    }
    std::uint64_t p = j;
    // Greedy cover of the run. Seven words could go as a level of 4, then 2, then one single word,
    // if each level pays at its position.
    while (p < end) {
      if (std::uint64_t step = apply_level<Op>(p, end - p, dest, tally)) {
        p += step;
        continue;
      }
      apply_single_word<Op>(p, dest, tally);
      ++p;
    }
  }
  // The largest level row that pays at word p, or 0 when none does.
  std::uint64_t level_at(std::uint64_t p, std::uint64_t remaining) const {
    for (unsigned level : LEVELS) {
      if (level > remaining) continue;
      const auto& table = level_table(level);
      // Compares against a quarter of the row's own length, the same weighting as for prefix
      // differences. A table too short for p is passed over, and smaller levels get their turn.
      if (p < table.size() && run_entries(p, p + level) > table[p].size() / 4) return level;
    }
    return 0;
  }
  template <class Op>
  std::uint64_t apply_level(std::uint64_t p, std::uint64_t remaining, VocabMask dest, const Tally& tally) const {
    std::uint64_t level = level_at(p, remaining);
    // Returns zero without writing when no level pays, which tells `apply_run` to fall back to a
    // single word.
    if (level) {
      const DenseRow& row = level_table(static_cast<unsigned>(level))[p];
      apply_row<Op>(row, dest);
      bump(tally.group_work, row.size());
    }
    return level;
  }
  template <class Op>
  void apply_single_word(std::uint64_t p, VocabMask dest, const Tally& tally) const {
    if (p >= t.word_block_masks.size()) {
      // No block list for this word: its tokens one by one.
      Tally inner = tally;
      inner.words_visited = inner.full_words = nullptr;
      apply_partial_word<Op>(p, valid_bits(p), dest, inner);
      return;
    }
    const SparseMaskList& list = t.word_block_masks[p];
    // A dense block is cheaper as the difference of two neighbouring prefix rows. The size test on
    // p + 1 is needed because the difference reads that row.
    if (list.size() > d / 4 && p + 1 < t.word_block_prefix_masks.size()) {
      apply_prefix_difference<Op>(p, p + 1, dest);
      bump(tally.group_work, d);
    } else {
      apply_list<Op>(list, dest);
      bump(tally.group_work, list.size());
    }
  }

  // G.2: clear from the destination every internal token the mask lacks.
  void clear_unset(InternalMask mask, VocabMask dest, const Tally& tally) const {
    // Expects the destination to hold the all-tokens row already, since this step just removes
    // bits. Each word is either left alone, cleared in a run of wholly absent words, or cleared
    // through its groups and tokens.
    for (std::uint64_t j = 0; word_in_range(j, mask.size());) {
      std::uint64_t valid = valid_bits(j);
      std::uint64_t unset = valid & ~mask[j];
      if (unset == 0) {
        bump(tally.words_visited, 1);
        ++j;
      } else if (unset == valid) {
        // `apply_run` counts the visited words itself, so this branch does not, unlike the other
        // two.
        std::uint64_t end = run_end(mask, j, false);
        apply_run<ClearBits>(j, end, dest, tally);
        j = end;
      } else {
        bump(tally.words_visited, 1);
        apply_partial_word<ClearBits>(j, unset, dest, tally);
        ++j;
      }
    }
  }

  // Overwrites rather than ORs, so it fits a fresh destination or a scratch, not one holding
  // earlier results.
  void copy_all_tokens(VocabMask dest) const {
    std::size_t k = std::min<std::size_t>(t.all_tokens_mask.size(), dest.size());
    std::copy_n(t.all_tokens_mask.begin(), k, dest.begin());
  }

  std::uint64_t valid_population(InternalMask mask) const {
    std::uint64_t pop = 0;
    // Masking with the valid bits keeps stray bits past the token count out of the population, so
    // it cannot exceed n.
    for (std::uint64_t j = 0; word_in_range(j, mask.size()); ++j) pop += std::popcount(mask[j] & valid_bits(j));
    return pop;
  }
  bool fresh_complement_pays(std::uint64_t pop) const {
    // Asks for at least 80 percent of the tokens set and at most 128 missing. With n = 1000, a
    // population of 900 qualifies (4500 >= 4000, 100 missing), while 850 passes the ratio but
    // fails on its 150 missing. `n - pop` cannot wrap because the population is at most n.
    return sat_mul(5, pop) >= sat_mul(4, n) && n - pop <= 128 && !t.all_tokens_mask.empty();
  }
};

Kernel make_kernel(const InternalMaskTables& tables, std::size_t destination_words) {
  Kernel k{tables, tables.internal_token_count(), destination_words};
  // With no internal tokens nothing is written, so a short destination is accepted then.
  if (k.n != 0 && destination_words < tables.mask_words)
    internal_stop("vocabulary mask destination is shorter than the mask word count");
  return k;
}

// Group hits have no counter on the direct route, though the entries they touch are still added to
// the group work.
Tally direct_tally(ConversionStats* s) {
  if (!s) return NO_TALLY;
  return Tally{&s->dense_words_visited,        &s->dense_normal_full_word_hits,  &s->dense_group_or_sparse_entries,
               nullptr,                        nullptr,                          &s->dense_normal_token_iterations,
               &s->dense_normal_sparse_entries};
}
Tally complement_tally(ConversionStats* s) {
  if (!s) return NO_TALLY;
  return Tally{&s->dense_words_visited,
               &s->dense_complement_full_word_hits,
               &s->dense_group_andnot_sparse_entries,
               &s->dense_complement_full_byte_groups,
               &s->dense_complement_full_nibble_groups,
               &s->dense_complement_token_iterations,
               &s->dense_complement_sparse_entries};
}
// The word was already counted by the caller. Group and token entries go into the same field here.
Tally in_word_clear_tally(ConversionStats* s) {
  if (!s) return NO_TALLY;
  return Tally{nullptr,
               nullptr,
               &s->dense_normal_group_complement_sparse_entries,
               &s->dense_complement_full_byte_groups,
               &s->dense_complement_full_nibble_groups,
               nullptr,
               &s->dense_normal_group_complement_sparse_entries};
}

// E: a word with some but not all valid bits set.
void convert_partial_word(const Kernel& k, InternalMask mask, std::uint64_t j, std::uint64_t g, VocabMask dest,
                          bool fresh, ConversionStats* stats) {
  const InternalMaskTables& t = k.t;
  const std::uint64_t valid = k.valid_bits(j);
  // Needs a fresh destination: the route sets the whole block and then clears the absent tokens,
  // which would erase bits that an earlier conversion had put there.
  if (fresh && j < t.word_block_masks.size()) {
    std::uint64_t s = k.bits_cost(j, g, k.d);
    std::uint64_t w = j < t.cost_chunk_sums.size() ? t.cost_chunk_sums[j] : sat_add(s, k.bits_cost(j, valid & ~g, k.d));
    const SparseMaskList& list = t.word_block_masks[j];
    // Compares setting the block and clearing the rest with setting the tokens directly. With s =
    // 50, w = 60 and a list of 30 entries, 10 + 30 = 40 is below 50, so the block is set first.
    if (sat_add(sat_sub(w, s), list.size()) < s) {
      Tally whole = direct_tally(stats);
      if (list.size() > k.d / 4 && j + 1 < t.word_block_prefix_masks.size()) {
        k.apply_prefix_difference<OrBits>(j, j + 1, dest);
        bump(whole.group_work, k.d);
      } else {
        k.apply_list<OrBits>(list, dest);
        bump(whole.group_work, list.size());
      }
      if (stats) ++stats->dense_normal_group_complement_hits;
      k.apply_partial_word<ClearBits>(j, valid & ~mask[j], dest, in_word_clear_tally(stats));
      return;
    }
  }
  k.apply_partial_word<OrBits>(j, g, dest, direct_tally(stats));
}

// B: the direct strategy, word by word.
void convert_direct(const Kernel& k, InternalMask mask, VocabMask dest, bool fresh, ConversionStats* stats) {
  const Tally tally = direct_tally(stats);
  for (std::uint64_t j = 0; k.word_in_range(j, mask.size());) {
    std::uint64_t valid = k.valid_bits(j);
    std::uint64_t g = mask[j] & valid;
    // Also true for a cut-off last word whose valid tokens are all set, so that word goes through
    // `apply_run` as well.
    if (g == valid) {
      std::uint64_t end = k.run_end(mask, j, true);
      k.apply_run<OrBits>(j, end, dest, tally);
      j = end;
      continue;
    }
    bump(tally.words_visited, 1);
    if (g != 0) convert_partial_word(k, mask, j, g, dest, fresh, stats);
    ++j;
  }
}

void complement_into(const Kernel& k, InternalMask mask, VocabMask dest, ConversionStats* stats) {
  // The copy must come first, since clearing works on the bits it puts there.
  k.copy_all_tokens(dest);
  k.clear_unset(mask, dest, complement_tally(stats));
}

ConversionStats convert(const InternalMaskTables& tables, InternalMask mask, VocabMask dest, bool fresh,
                        std::vector<std::uint32_t>* scratch, bool counted) {
  ConversionStats stats;
  ConversionStats* sink = counted ? &stats : nullptr;
  Kernel k = make_kernel(tables, dest.size());
  if (k.n == 0 || mask.empty()) return stats;
  std::uint64_t pop = k.valid_population(mask);
  // The full set needs one row. A fresh destination can be overwritten; otherwise the row is ORed
  // in to keep what is there. The statistics stay zero on this route.
  if (pop >= k.n && !tables.all_tokens_mask.empty()) {
    if (fresh) {
      k.copy_all_tokens(dest);
    } else {
      k.apply_row<OrBits>(tables.all_tokens_mask, dest);
    }
    return stats;
  }
  if (pop == 0) return stats;
  if (fresh && k.fresh_complement_pays(pop)) {
    if (sink) sink->dense_complement_path_used = true;
    complement_into(k, mask, dest, sink);
    return stats;
  }
  // A destination with contents cannot take the complement directly, because copying and clearing
  // would destroy them, so the complement is built in the scratch and merged.
  if (!fresh && scratch && !tables.all_tokens_mask.empty()) {
    std::uint64_t h = conversion_path_cost(tables, mask, MaskSide::Set, k.d);
    // Twice the destination length stands for the extra full passes over the scratch. If the
    // direct cost is not above that, the second estimate is skipped. With d = 1000, h = 5000 and o
    // = 1500, 3500 is below 5000 and the scratch is used.
    if (h > sat_mul(2, k.d)) {
      std::uint64_t o = conversion_path_cost(tables, mask, MaskSide::Unset, k.d);
      if (sat_add(sat_mul(2, k.d), o) < h) {
        // Zeroing the full length matters: words past the all-tokens row are not written by the
        // copy but are still merged below.
        scratch->assign(dest.size(), 0);
        VocabMask s(*scratch);
        complement_into(k, mask, s, nullptr);
        for (std::size_t i = 0; i < dest.size(); ++i) dest[i] |= s[i];
        return stats;
      }
    }
  }
  convert_direct(k, mask, dest, fresh, sink);
  return stats;
}

// H.3 and I: groups of 8 and 4 wholly in `bits`, then single tokens.
std::uint64_t partial_word_cost(const Kernel& k, std::uint64_t j, std::uint64_t bits, std::uint64_t heavy_cost) {
  const InternalMaskTables& t = k.t;
  const std::uint64_t valid = k.valid_bits(j);
  std::uint64_t sum = 0;
  auto add = [&](const SparseMaskList& list, const DenseRow* row) {
    sum = sat_add(sum, row ? row->size() : list.size());
  };
  // Uses the same group visitor as `apply_partial_word`, so the estimate picks the very blocks
  // that would be applied.
  bits = Kernel::visit_groups(j, bits, valid, 8, t.byte_block_masks, t.byte_block_dense, add);
  bits = Kernel::visit_groups(j, bits, valid, 4, t.quad_block_masks, t.quad_block_dense, add);
  return sat_add(sum, k.bits_cost(j, bits, heavy_cost));
}

std::uint64_t side_bits(InternalMask mask, std::uint64_t j, std::uint64_t valid, MaskSide side) {
  // The valid bits must be masked after the inversion, or positions past the token count would
  // show up as unset tokens.
  return side == MaskSide::Set ? (mask[j] & valid) : (~mask[j] & valid);
}

}  // namespace

ConversionStats or_internal_mask_into_vocab_mask(const InternalMaskTables& tables, InternalMask mask,
                                                 VocabMask destination, bool fresh,
                                                 std::vector<std::uint32_t>* scratch) {
  return convert(tables, mask, destination, fresh, scratch, false);
}

ConversionStats or_internal_mask_into_vocab_mask_counted(const InternalMaskTables& tables, InternalMask mask,
                                                         VocabMask destination, bool fresh) {
  return convert(tables, mask, destination, fresh, nullptr, true);
}

void complement_internal_mask_into_vocab_mask(const InternalMaskTables& tables, InternalMask mask,
                                              VocabMask destination) {
  Kernel k = make_kernel(tables, destination.size());
  // Without internal tokens the destination is left as it was, not zeroed.
  if (k.n == 0) return;
  complement_into(k, mask, destination, nullptr);
}

void complement_internal_mask_into_vocab_mask_counted(const InternalMaskTables& tables, InternalMask mask,
                                                      VocabMask destination, ConversionStats& stats) {
  Kernel k = make_kernel(tables, destination.size());
  if (k.n == 0) return;
  // Counts are added to what `stats` already holds, so one object can gather several calls. The
  // complement-path flag is set in `convert`, not here.
  complement_into(k, mask, destination, &stats);
}

void clear_internal_word_tokens(const InternalMaskTables& tables, std::uint64_t j, std::uint64_t bits,
                                VocabMask destination) {
  Kernel k = make_kernel(tables, destination.size());
  // Must precede `valid_bits`, whose subtraction would wrap for a word past the last token.
  if (64 * j >= k.n) return;
  k.apply_partial_word<ClearBits>(j, bits & k.valid_bits(j), destination, NO_TALLY);
}

void clear_internal_word_tokens_counted(const InternalMaskTables& tables, std::uint64_t j, std::uint64_t bits,
                                        VocabMask destination, ConversionStats& stats) {
  Kernel k = make_kernel(tables, destination.size());
  if (64 * j >= k.n) return;
  k.apply_partial_word<ClearBits>(j, bits & k.valid_bits(j), destination, in_word_clear_tally(&stats));
}

std::uint64_t conversion_path_cost(const InternalMaskTables& tables, InternalMask mask, MaskSide side,
                                   std::uint64_t destination_words) {
  // Built without `make_kernel`, as nothing is written and the destination length is just a number
  // in the estimate.
  Kernel k{tables, tables.internal_token_count(), destination_words};
  std::uint64_t sum = 0;
  for (std::uint64_t j = 0; k.word_in_range(j, mask.size());) {
    std::uint64_t valid = k.valid_bits(j);
    std::uint64_t x = side_bits(mask, j, valid, side);
    if (x == 0) {
      ++j;
      continue;
    }
    if (x != valid) {
      sum = sat_add(sum, partial_word_cost(k, j, x, k.d));
      ++j;
      continue;
    }
    // For the unset side the run consists of all-zero mask words, matching `clear_unset`; for the
    // set side it matches `convert_direct`.
    std::uint64_t end = k.run_end(mask, j, side == MaskSide::Set);
    if (k.prefix_difference_pays(j, end)) {
      sum = sat_add(sum, k.d);
    } else {
      for (std::uint64_t p = j; p < end;) {
        if (std::uint64_t level = k.level_at(p, end - p)) {
          sum = sat_add(sum, k.level_table(static_cast<unsigned>(level))[p].size());
          p += level;
          continue;
        }
        if (p < tables.word_block_masks.size()) {
          std::uint64_t l = tables.word_block_masks[p].size();
          // Same choice as in `apply_single_word`: a list longer than a quarter of the destination
          // is charged as a full prefix difference.
          sum = sat_add(sum, l > k.d / 4 && p + 1 < tables.word_block_prefix_masks.size() ? k.d : l);
        }
        ++p;
      }
    }
    j = end;
  }
  return sum;
}

// Estimates a conversion into a fresh destination of exactly the tables' mask length. It is
// coarser than `conversion_path_cost`: full words are charged by their block list, with no runs,
// levels or prefix differences.
std::uint64_t internal_mask_conversion_cost(const InternalMaskTables& tables, InternalMask mask) {
  const std::uint64_t m = tables.mask_words;
  Kernel k{tables, tables.internal_token_count(), m};
  if (k.n == 0 || mask.empty()) return 0;
  std::uint64_t pop = k.valid_population(mask);
  if (pop >= k.n && !tables.all_tokens_mask.empty()) return m;
  if (pop == 0) return 0;
  auto side_cost = [&](MaskSide side) {
    std::uint64_t sum = 0;
    for (std::uint64_t j = 0; k.word_in_range(j, mask.size()); ++j) {
      std::uint64_t valid = k.valid_bits(j);
      std::uint64_t x = side_bits(mask, j, valid, side);
      if (x == 0) continue;
      if (x == valid && j < tables.word_block_masks.size()) {
        sum = sat_add(sum, tables.word_block_masks[j].size());
      } else {
        sum = sat_add(sum, partial_word_cost(k, j, x, m));
      }
    }
    return sum;
  };
  // The complement costs one full row copy plus clearing the absent tokens.
  if (k.fresh_complement_pays(pop)) return sat_add(m, side_cost(MaskSide::Unset));
  return side_cost(MaskSide::Set);
}

namespace {

template <class Op>
void apply_delta_side(const Kernel& k, InternalMask from, InternalMask to, VocabMask dest, std::uint64_t* word_hits,
                      std::uint64_t* word_entries, const Tally& tally) {
  // Goes to the end of the longer mask and reads missing words as zero, so the two masks may
  // differ in length.
  const std::uint64_t words = std::max(from.size(), to.size());
  for (std::uint64_t j = 0; j < words && 64 * j < k.n; ++j) {
    std::uint64_t valid = k.valid_bits(j);
    std::uint64_t a = j < from.size() ? from[j] : 0;
    std::uint64_t b = j < to.size() ? to[j] : 0;
    // Picks tokens in `to` but not in `from`. For a = 0b0110 and b = 0b0011 this gives 0b0001;
    // with the masks swapped, as for removals, it gives 0b0100.
    std::uint64_t changed = valid & ~a & b;
    if (changed == 0) continue;
    if (changed == valid && j < k.t.word_block_masks.size()) {
      const SparseMaskList& list = k.t.word_block_masks[j];
      k.apply_list<Op>(list, dest);
      bump(word_hits, 1);
      bump(word_entries, list.size());
      continue;
    }
    k.apply_partial_word<Op>(j, changed, dest, tally);
  }
}

}  // namespace

DeltaStats or_internal_mask_delta_into_vocab_mask(const InternalMaskTables& tables, InternalMask old_mask,
                                                  InternalMask new_mask, VocabMask destination) {
  DeltaStats s;
  Kernel k = make_kernel(tables, destination.size());
  if (k.n == 0) return s;
  // Groups of 8 and of 4 share one hit counter, so the delta statistics do not tell them apart.
  Tally added{nullptr, nullptr, &s.delta_added_byte_group_entries, &s.delta_added_byte_group_hits,
              &s.delta_added_byte_group_hits, &s.delta_added_token_iterations, &s.delta_added_token_entries};
  Tally removed{nullptr, nullptr, &s.delta_removed_byte_group_entries, &s.delta_removed_byte_group_hits,
                &s.delta_removed_byte_group_hits, &s.delta_removed_token_iterations, &s.delta_removed_token_entries};
  // Additions first; the vocabulary sets of internal tokens are disjoint,
  // so the order does not change the result.
  apply_delta_side<OrBits>(k, old_mask, new_mask, destination, &s.delta_added_word_group_hits,
                           &s.delta_added_word_group_entries, added);
  // The masks are passed in reverse, which turns "newly set" into "no longer set".
  apply_delta_side<ClearBits>(k, new_mask, old_mask, destination, &s.delta_removed_word_group_hits,
                              &s.delta_removed_word_group_entries, removed);
  return s;
}

SparseMaskList sparse_words_from_word_map(const std::map<std::uint32_t, std::uint32_t>& words) {
  SparseMaskList out;
  out.reserve(words.size());
  // The map iterates in ascending key order, which gives the list its order.
  for (const auto& [word, bits] : words)
    if (bits != 0) out.push_back(SparseMaskWord{word, bits});
  return out;
}

SparseMaskList sparse_words_from_token_ids(std::span<const std::uint32_t> ids) {
  SparseMaskList out;
  for (std::uint32_t id : ids) {
    // Id 70 lands in word 2 at bit 6. A repeated id sets the same bit again and adds no entry.
    std::uint32_t word = id / 32, bit = std::uint32_t{1} << (id % 32);
    if (!out.empty() && out.back().word == word) {
      out.back().bits |= bit;
    } else if (out.empty() || out.back().word < word) {
      out.push_back(SparseMaskWord{word, bit});
    } else {
      // Out of order: rebuild from all ids through an ordered map.
      std::map<std::uint32_t, std::uint32_t> words;
      // Ids 5, 40, 3 get here at the 3, whose word 0 lies before the last entry's word 1. The
      // partial list is dropped, and the rebuilt one holds word 0 with bits 3 and 5, then word 1
      // with bit 8.
      for (std::uint32_t v : ids) words[v / 32] |= std::uint32_t{1} << (v % 32);
      return sparse_words_from_word_map(words);
    }
  }
  return out;
}

SparseMaskList sparse_words_from_dense(std::span<const std::uint32_t> words) {
  SparseMaskList out;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] != 0) out.push_back(SparseMaskWord{static_cast<std::uint32_t>(i), words[i]});
  // The entry count is not known in advance, so the spare capacity left by growth is given back.
  out.shrink_to_fit();
  return out;
}

SparseMaskList sparse_words_from_touched_words(std::span<const std::uint32_t> scratch,
                                               std::span<const std::uint32_t> touched) {
  SparseMaskList out;
  out.reserve(touched.size());
  for (std::uint32_t index : touched) {
    if (index >= scratch.size()) internal_stop("touched mask word lies past the scratch");
    // Entries follow `touched` one for one with the scratch word as it stands, so order,
    // uniqueness and the absence of zero words rest on the caller.
    out.push_back(SparseMaskWord{index, scratch[index]});
  }
  return out;
}

}  // namespace quarvel::runtime
