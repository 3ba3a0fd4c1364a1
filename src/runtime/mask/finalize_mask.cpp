/*
 * Turns the internal-token set of a queue fill into vocabulary words and leaves both in the
 * last-mask cache. It looks for the cheapest way: an equal previous set lets the cached words be
 * copied, a small difference is replayed on top of them, and otherwise the whole set is converted.
 * The choice rests on a cost estimate that groups tokens in the manner of the replay itself, set
 * against the cost of a full conversion. The caller must pass zeroed words, since conversion only
 * ORs bits in and an empty set writes nothing. The profile counters and the debug lines are filled
 * along the way.
 */
#include "runtime/mask/finalize_mask.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/errors.hpp"
#include "runtime/internal_masks.hpp"
#include "runtime/mask/last_mask.hpp"

namespace quarvel::runtime::mask {
namespace {

using F = ProfileField;

// An empty span counts as all zero, so a record without internal words is treated like an empty
// set.
bool all_zero(std::span<const std::uint64_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

// Masks off the bits of a word that stand for no token. With n = 70, word 0 is all ones and word 1
// is 0x3F for its 6 tokens. The early return also keeps the shift below 64, where it would be
// undefined. `word` must not start beyond n.
std::uint64_t valid_bits(std::uint64_t word, std::uint64_t n) {
  const std::uint64_t first = word * 64;
  if (first + 64 <= n) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (n - first)) - 1;
}

// The grouping of the replay kernel: a whole word, then bytes, then
// nibbles, then single tokens.
std::uint64_t replay_cost(const Constraint& record, std::uint64_t bits, std::uint64_t word, std::uint64_t valid) {
  const InternalMaskTables& t = record.mask_tables;
  // Comparing with `valid` rather than with all ones lets a short last word use its word group
  // too: with 6 valid tokens, bits 0x3F are enough.
  if (bits == valid && word < t.word_block_masks.size()) return t.word_block_masks[word].size();
  std::uint64_t cost = 0;
  // Prices the groups of one width that are completely set and takes their bits out of `bits`, so
  // that the next, narrower pass sees only what is left.
  auto groups = [&](unsigned width, const std::vector<SparseMaskList>& lists) {
    const std::uint64_t ones = (std::uint64_t{1} << width) - 1;
    for (unsigned g = 0; g < 64 / width; ++g) {
      const std::uint64_t m = ones << (g * width);
      // For width 8, group 3 of word 2 has index 2 * 8 + 3 = 19 and covers tokens 152 to 159.
      const std::uint64_t index = word * (64 / width) + g;
      // A group cut off by the end of the token table never qualifies, even with all its real
      // tokens set; they are left for narrower groups or single tokens.
      if ((valid & m) == m && (bits & m) == m && index < lists.size()) {
        cost += lists[index].size();
        bits &= ~m;
      }
    }
  };
  // Wide groups go first. In a full-size word, bits 0x1FFF split into one byte (tokens 0 to 7),
  // one nibble (8 to 11) and the single token 12, as long as the group lists reach that far.
  groups(8, t.byte_block_masks);
  groups(4, t.quad_block_masks);
  for (; bits; bits &= bits - 1) {
    const std::uint64_t token = word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    // A precomputed cost is preferred. Without one, a token with a heavy mask costs the whole
    // mask's words, and any other costs the length of its token list.
    if (token < t.internal_token_costs.size()) cost += t.internal_token_costs[token];
    else if (token < t.heavy_internal_masks.size() && t.heavy_internal_masks[token]) cost += t.mask_words;
    else if (token < record.internal_token_to_tokens.size()) cost += record.internal_token_to_tokens[token].size();
    else internal_stop("internal token outside the token table in the delta estimate");
  }
  return cost;
}

struct PreviousUse {
  // `Store` means that the words are finished and must be saved with their set. `Rekey` means that
  // the cache already holds both and needs only the new commit counter. `Convert` means that the
  // words were not touched and the set still has to be converted.
  enum class Way { Store, Rekey, Convert } way = Way::Convert;
};

// `copy` is the price of copying the previous words, `scratch` that of a full conversion and
// `estimated` that of the whole replay, copy included. Savings bottom out at 0 when the replay
// would cost more.
void note_estimate(MaskProfile* profile, const DeltaEstimate& e, std::uint64_t copy, std::uint64_t scratch,
                   std::uint64_t estimated) {
  MaskProfile& p = *profile;
  p[F::delta_prev_available] = 1;
  p[F::delta_added_bits] = e.added_bits;
  p[F::delta_removed_bits] = e.removed_bits;
  p[F::delta_unchanged_words] = e.unchanged_words;
  p[F::delta_unchanged_bits] = e.unchanged_bits;
  p[F::delta_added_cost] = e.added_cost;
  p[F::delta_removed_cost] = e.removed_cost;
  p[F::delta_copy_cost_words] = copy;
  p[F::delta_scratch_estimated_cost] = scratch;
  p[F::delta_estimated_cost] = estimated;
  p[F::delta_estimated_savings] = saturating_sub(scratch, estimated);
}

void note_replay(MaskProfile& p, const DeltaStats& d) {
  p[F::delta_added_word_group_hits] = d.delta_added_word_group_hits;
  p[F::delta_added_word_group_entries] = d.delta_added_word_group_entries;
  p[F::delta_removed_word_group_hits] = d.delta_removed_word_group_hits;
  p[F::delta_removed_word_group_entries] = d.delta_removed_word_group_entries;
  p[F::delta_added_byte_group_hits] = d.delta_added_byte_group_hits;
  p[F::delta_added_byte_group_entries] = d.delta_added_byte_group_entries;
  p[F::delta_removed_byte_group_hits] = d.delta_removed_byte_group_hits;
  p[F::delta_removed_byte_group_entries] = d.delta_removed_byte_group_entries;
  p[F::delta_added_token_iterations] = d.delta_added_token_iterations;
  p[F::delta_added_token_entries] = d.delta_added_token_entries;
  p[F::delta_removed_token_iterations] = d.delta_removed_token_iterations;
  p[F::delta_removed_token_entries] = d.delta_removed_token_entries;
}

void note_conversion(MaskProfile& p, const ConversionStats& c) {
  p[F::dense_words_visited] = c.dense_words_visited;
  p[F::dense_complement_path_used] = c.dense_complement_path_used ? 1 : 0;
  p[F::dense_normal_full_word_hits] = c.dense_normal_full_word_hits;
  p[F::dense_normal_group_complement_hits] = c.dense_normal_group_complement_hits;
  p[F::dense_complement_full_word_hits] = c.dense_complement_full_word_hits;
  p[F::dense_complement_full_byte_groups] = c.dense_complement_full_byte_groups;
  p[F::dense_complement_full_nibble_groups] = c.dense_complement_full_nibble_groups;
  p[F::dense_complement_remaining_bits] = c.dense_complement_remaining_bits;
  p[F::dense_normal_token_iterations] = c.dense_normal_token_iterations;
  p[F::dense_complement_token_iterations] = c.dense_complement_token_iterations;
  p[F::dense_normal_sparse_entries] = c.dense_normal_sparse_entries;
  p[F::dense_normal_group_complement_sparse_entries] = c.dense_normal_group_complement_sparse_entries;
  p[F::dense_complement_sparse_entries] = c.dense_complement_sparse_entries;
  p[F::dense_complement_heavy_dense_clears] = c.dense_complement_heavy_dense_clears;
  p[F::dense_complement_max_sparse_span] = c.dense_complement_max_sparse_span;
  p[F::dense_group_or_sparse_entries] = c.dense_group_or_sparse_entries;
  p[F::dense_group_andnot_sparse_entries] = c.dense_group_andnot_sparse_entries;
}

template <typename Fn>
void timed(MaskProfile* profile, ProfileField field, Fn&& fn) {
  ProfileTimer timer(profile, field);
  // The work runs whether or not there is a profile; only the timing depends on it.
  fn();
}

// Step 3: compares with the previous entry under the cache lock and, when
// it pays, starts from the previous words.
PreviousUse::Way try_previous_mask(const RuntimeState& state, std::span<const std::uint64_t> dense,
                                   std::span<std::uint32_t> words, MaskProfile* profile, bool delta_statistics) {
  const Constraint& record = *state.constraint;
  MaskProfile* stats = delta_statistics ? profile : nullptr;
  // Comparison, copy and replay all happen inside the callback, because they read the cached words
  // and set, which may be used only while the lock is held.
  return with_last_mask(state, [&](const LastMaskCache& cache) {
    // Sets of different length cannot be compared word by word; this is also how an entry stored
    // with an empty set is turned down.
    if (!cache.present || cache.dense.size() != dense.size()) return PreviousUse::Way::Convert;
    const bool same_count = cache.words.size() == words.size();
    // Equal sets give equal words, so no conversion is needed. This depends on the cached set
    // describing all of the cached words.
    if (same_count && std::equal(dense.begin(), dense.end(), cache.dense.begin())) {
      timed(profile, F::finalize_zero_ns, [&] { std::copy(cache.words.begin(), cache.words.end(), words.begin()); });
      if (profile) (*profile)[F::finalize_equal_dense_copy_seed] = 1;
      if (stats) {
        (*stats)[F::delta_prev_available] = 1;
        (*stats)[F::delta_unchanged_words] = dense.size();
        (*stats)[F::delta_copy_cost_words] = record.mask_tables.mask_words;
        (*stats)[F::delta_used_seed] = 1;
      }
      return PreviousUse::Way::Rekey;
    }
    const DeltaEstimate e = estimate_delta(record, cache.dense, dense);
    const std::uint64_t copy = record.mask_tables.mask_words;
    const std::uint64_t scratch = internal_mask_conversion_cost(record.mask_tables, dense);
    // A replay pays for the copy first: 4000 words copied, 100 entries removed and 300 added make
    // 4400, to be compared with `scratch`.
    const std::uint64_t estimated = copy + e.removed_cost + e.added_cost;
    if (stats) note_estimate(stats, e, copy, scratch, estimated);
    // The word count is tested only now, so the estimate reaches the statistics even when the
    // replay is not chosen.
    if (!same_count || !delta_replay_pays(estimated, scratch)) return PreviousUse::Way::Convert;
    // The replay applies only the differences from the cached set, so it has to start from the
    // cached words and not from the zeroed buffer.
    timed(profile, F::finalize_zero_ns, [&] { std::copy(cache.words.begin(), cache.words.end(), words.begin()); });
    DeltaStats replay;
    timed(profile, F::finalize_dense_to_buf_ns,
          [&] { replay = or_internal_mask_delta_into_vocab_mask(record.mask_tables, cache.dense, dense, words); });
    if (profile) {
      note_replay(*profile, replay);
      (*profile)[F::finalize_delta_replay] = 1;
    }
    if (stats) (*stats)[F::delta_used_seed] = 1;
    return PreviousUse::Way::Store;
  });
}

void write_fast_conversion(std::uint64_t ns, std::span<const std::uint64_t> dense, std::size_t n, bool used,
                           bool possible) {
  // The bits are counted after `ns` was taken by the caller, so this loop does not distort the
  // reported time.
  std::uint64_t set_bits = 0;
  for (std::uint64_t w : dense) set_bits += static_cast<std::uint64_t>(std::popcount(w));
  std::string line = "[quarvel/debug][mask_fast_conversion] ns=" + std::to_string(ns) +
                     " internal_set_bits=" + std::to_string(set_bits) + " buf_words=" + std::to_string(n) +
                     " direct_buf_used=" + (used ? "true" : "false") +
                     " direct_buf_possible=" + (possible ? "true" : "false");
  write_fast_conversion_line(line);
}

void convert_whole_set(const Constraint& record, const CollectedTokens& collected, std::span<std::uint32_t> words,
                       MaskProfile* profile) {
  // A profiled fill uses the counting conversion and returns here, so the fast-conversion line is
  // written only for fills without a profile.
  if (profile) {
    ConversionStats stats;
    timed(profile, F::finalize_dense_to_buf_ns, [&] {
      stats = or_internal_mask_into_vocab_mask_counted(record.mask_tables, collected.dense, words, true);
    });
    note_conversion(*profile, stats);
    return;
  }
  const bool line = profile_mask_fast_conversion_switch();
  const MaskClock::time_point start = line ? MaskClock::now() : MaskClock::time_point();
  or_internal_mask_into_vocab_mask(record.mask_tables, collected.dense, words, true, nullptr);
  if (line)
    write_fast_conversion(elapsed_ns(start), collected.dense, words.size(), collected.direct_buf_used,
                          collected.direct_buf_possible);
}

}  // namespace

DeltaEstimate estimate_delta(const Constraint& record, std::span<const std::uint64_t> previous,
                             std::span<const std::uint64_t> next) {
  DeltaEstimate e;
  const std::uint64_t n = record.internal_token_to_tokens.size();
  // Words beyond the shorter set or beyond the token table are ignored; the last word that counts
  // may be partly filled, hence the rounding up.
  const std::uint64_t words = std::min<std::uint64_t>({next.size(), previous.size(), (n + 63) / 64});
  for (std::uint64_t i = 0; i < words; ++i) {
    const std::uint64_t valid = valid_bits(i, n);
    const std::uint64_t now = next[i] & valid, before = previous[i] & valid;
    // With before = 0b0110 and now = 0b0011, bit 0 was added and bit 2 was removed.
    const std::uint64_t added = now & ~before, removed = before & ~now;
    if (added) e.added_cost += replay_cost(record, added, i, valid);
    if (removed) e.removed_cost += replay_cost(record, removed, i, valid);
    if (now == before) ++e.unchanged_words;
    e.added_bits += static_cast<std::uint64_t>(std::popcount(added));
    e.removed_bits += static_cast<std::uint64_t>(std::popcount(removed));
    // Tokens missing from both sets count as unchanged too. In the case of 0b0110 and 0b0011 with
    // 4 valid tokens the result is 2: token 1, held by both, and token 3, held by neither.
    e.unchanged_bits += static_cast<std::uint64_t>(std::popcount(valid & ~(now ^ before)));
  }
  return e;
}

// Asks for two things: more than 2048 saved, and less than half the full cost. At an estimate of
// 3000, a full cost of 5000 fails the first test, 5500 passes it but fails the second (6000 is not
// below 5500), and 7000 passes both.
bool delta_replay_pays(std::uint64_t estimated_cost, std::uint64_t scratch_cost) {
  const std::uint64_t savings = scratch_cost >= estimated_cost ? scratch_cost - estimated_cost : 0;
  if (savings <= 2048) return false;
  // Keeps the doubling in the next line from wrapping around to a small number that would pass.
  if (estimated_cost > UINT64_MAX / 2) return false;
  return 2 * estimated_cost < scratch_cost;
}

void finalize_queue_mask(const RuntimeState& state, const CollectedTokens& collected, std::span<std::uint32_t> words,
                         MaskProfile* profile, bool delta_statistics) {
  const Constraint& record = *state.constraint;
  const MaskClock::time_point start = MaskClock::now();
  const bool zero = all_zero(collected.dense);
  PreviousUse::Way way = PreviousUse::Way::Convert;
  // When weights were applied, all of them returned true and the set is still empty, the words are
  // stored as they stand, without a look at the previous entry. An empty set in any other case
  // still goes through the comparison.
  if (zero && collected.direct_buf_possible && collected.direct_buf_used) way = PreviousUse::Way::Store;
  else way = try_previous_mask(state, collected.dense, words, profile, delta_statistics);
  if (way == PreviousUse::Way::Convert) {
    // An empty set needs no conversion, as the words are already zero; the rebuild is noted in the
    // profile all the same.
    if (!zero) convert_whole_set(record, collected, words, profile);
    if (profile) (*profile)[F::finalize_scratch_rebuild] = 1;
  }
  timed(profile, F::finalize_cache_ns, [&] {
    if (way == PreviousUse::Way::Rekey) {
      with_last_mask(state, [&](LastMaskCache& cache) {
        // The entry already holds this set and these words, so moving its key to the present
        // commit makes it current without writing them again.
        if (cache.present) cache.key = state.commit_counter;
      });
    } else {
      store_last_mask_and_dense(state, words, collected.dense);
    }
  });
  // Covers everything above, the cache step included, and is the figure that `complete_profile`
  // later counts among its parts.
  if (profile) (*profile)[F::finalize_ns] += elapsed_ns(start);
}

void write_inner_profile_line(const Constraint& record, const MaskProfile& p, MaskQueueMode mode) {
  std::string line = std::string("[quarvel/debug][mask_inner] queue_mode=") + mask_queue_mode_text(mode);
  auto add = [&](std::string_view key, const std::string& value) { line.append(" ").append(key).append("=").append(value); };
  // The name is found by the field's number, so the name table must keep the order of the enum.
  auto field = [&](ProfileField f) { add(MASK_PROFILE_FIELD_NAMES[static_cast<std::size_t>(f)], std::to_string(p[f])); };
  // Prints the fields from `first` to `last` in enum order, both ends included; a field inserted
  // between them shows up in the line without a change here.
  auto range = [&](ProfileField first, ProfileField last) {
    for (auto i = static_cast<std::size_t>(first); i <= static_cast<std::size_t>(last); ++i) field(static_cast<F>(i));
  };
  for (F f : {F::total_ns, F::seed_decompose_ns, F::queue_pop_ns, F::loop_decompose_ns, F::transition_lookup_ns,
              F::transition_apply_ns, F::transition_apply_intersect_ns, F::transition_apply_gss_ns,
              F::token_accumulation_ns, F::enqueue_merge_ns, F::queue_lookup_ns, F::queue_merge_ns,
              F::queue_insert_ns, F::insert_without_merge_count})
    field(f);
  // Written by hand because its key in this line is `fuse_ns`, while the field is `queue_fuse_ns`.
  add("fuse_ns", std::to_string(p[F::queue_fuse_ns]));
  range(F::finalize_ns, F::finalize_cache_ns);
  range(F::delta_prev_available, F::finalize_scratch_rebuild);
  // Walks the enum like `range`, but with a special case: the complement-path field holds 0 or 1
  // and is printed as false or true.
  for (auto i = static_cast<std::size_t>(F::dense_words_visited);
       i <= static_cast<std::size_t>(F::dense_group_andnot_sparse_entries); ++i) {
    if (static_cast<F>(i) == F::dense_complement_path_used)
      add("dense_complement_path_used", p[F::dense_complement_path_used] ? "true" : "false");
    else
      field(static_cast<F>(i));
  }
  // The figures from here to the sparse entries describe the record's tables, not this fill, so
  // they repeat from line to line for the same record.
  const InternalMaskTables& t = record.mask_tables;
  add("dense_group_sparse_groups", std::to_string(t.word_block_masks.size()));
  add("dense_group_sparse_total_entries", std::to_string(record.word_group_sparse_total_entries));
  add("dense_group_sparse_max_entries", std::to_string(t.word_group_sparse_max_entries));
  // The size the word groups would take as full masks: 10 groups of 4000 words give 40000.
  add("dense_group_dense_storage_words", std::to_string(t.word_block_masks.size() * t.mask_words));
  add("dense_raw_token_sparse_entries", std::to_string(t.flat_sparse_entries.size()));
  for (F f : {F::other_ns, F::enqueue_calls, F::merge_hits, F::popped_items, F::parser_dwa_transitions_enqueued})
    field(f);
  write_mask_debug_line(line, "QUARVEL_PROFILE_MASK_INNER_FILE");
}

}  // namespace quarvel::runtime::mask
