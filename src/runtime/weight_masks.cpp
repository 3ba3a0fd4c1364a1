/*
 * Prepares masks for the token sets in the parser DWA's weights and applies them when a mask is
 * computed. Collection comes first, then the split into direct and remaining final sets by
 * estimated work, then the dense internal masks, and from these the ready vocabulary masks. That
 * order matters, since each builder takes the result of an earlier one as an argument or from the
 * record. At run time a weight is resolved to one token set per accumulator, and what it admits
 * goes either straight into the vocabulary words or into internal words that are converted later.
 */
#include "runtime/weight_masks.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "compiler/glr/table/parallel_map.hpp"
#include "platform/errors.hpp"
#include "platform/saturating.hpp"
#include "runtime/internal_masks.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {
namespace {

constexpr std::uint64_t SATURATED_U64 = std::numeric_limits<std::uint64_t>::max();
using platform::saturating_add;

// Largest token id for which every sparse word index fits the 16-bit index
// the saved forms and the direct routes were sized for.
constexpr std::uint32_t SPARSE_FORM_MAX_TOKEN_ID = 2'097'119;

// A full weight adds nothing, since the run-time path copies the accumulator words for it without
// looking up a set. The insertion into seen decides whether a set is appended, which keeps the
// first-met order.
void append_sets(const ds::Weight& w, std::vector<ds::TokenSet>& list, TokenSetSet& seen) {
  if (ds::weight_is_full(w)) return;
  for (const ds::WeightEntry& e : w->entries())
    if (seen.insert(e.tokens).second) list.push_back(e.tokens);
}

}  // namespace

WeightTokenSets collect_weight_token_sets(const Constraint& record) {
  WeightTokenSets out;
  TokenSetSet seen_final;
  for (const automata::DwaState& state : record.parser_dwa.states) {
    for (const auto& [label, target] : state.transitions)
      for (const ds::WeightEntry& e : target.weight->entries()) out.transition_sets.insert(e.tokens);
    if (state.final_weight) append_sets(*state.final_weight, out.final_sets, seen_final);
  }
  // Top-accept weights share seen_final with the state weights, so a set used by both is listed
  // once, at its place among the state weights.
  for (const auto& [label, weight] : record.parser_top_accept) append_sets(weight, out.final_sets, seen_final);
  return out;
}

// With 100 mask words and lists of 3 and 40 entries the result is 0, 4, 105: the second list is
// over 25 entries and is charged as a whole row. The extra 1 charges the visit itself, so an empty
// list is not free.
std::vector<std::uint64_t> expansion_prefix_work(std::span<const SparseMaskList> lists, std::uint64_t mask_words) {
  std::vector<std::uint64_t> p(lists.size() + 1, 0);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::uint64_t w = lists[k].size() <= mask_words / 4 ? lists[k].size() : mask_words;
    p[k + 1] = saturating_add(p[k], saturating_add(1, w));
  }
  return p;
}

std::uint64_t token_set_expansion_work(const ds::TokenSet& set, std::span<const std::uint64_t> p) {
  const std::uint64_t len = p.size();
  std::uint64_t sum = 0;
  for (const ds::TokenRange& r : set->ranges()) {
    // Range ends are inclusive, hence the 1, and h is clamped to the last prefix index. For prefix
    // sums 0, 4, 105 the range 1 to 9 gives h = 2 and a work of 105 - 4 = 101.
    std::uint64_t h = len == 0 ? 0 : std::min<std::uint64_t>(std::uint64_t{r.end} + 1, len - 1);
    if (r.start < h && p[h] >= p[r.start]) sum = saturating_add(sum, p[h] - p[r.start]);
  }
  return sum;
}

bool direct_sparse_weight_buf_cache_enabled(const std::optional<std::string>& value) {
  if (!value) return true;
  // Surrounding white space and letter case do not count: " False " switches the forms off, while
  // "off" or "no" leaves them on.
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty() || v == "0") return false;
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower != "false";
}

DirectSparseSplit build_direct_sparse_weight_sets(const Constraint& record, std::span<const ds::TokenSet> final_sets,
                                                  std::span<const SparseMaskList> lists, tbb::task_arena* pool) {
  // Read once per process, on the first call; a change of the setting after that has no effect.
  static const bool setting_on =
      direct_sparse_weight_buf_cache_enabled(platform::read_setting("QUARVEL_DIRECT_SPARSE_WEIGHT_BUF_CACHE"));
  const std::uint64_t m = record_mask_word_count(record);
  // Half the mask words, capped at 2048: 1000 words give 500, and 4096 or more give 2048. It must
  // not exceed DIRECT_EXPANSION_MAX_TOKENS, or expand_direct would turn away sets that were chosen
  // here and so got no ready mask.
  const std::uint64_t k_limit = m < 4096 ? m / 2 : 2048;
  auto max_id = record_max_token_id(record);
  // When this is false every work entry stays empty and all final sets go to the remaining list.
  const bool enabled = max_id && *max_id <= SPARSE_FORM_MAX_TOKEN_ID && setting_on;
  const std::vector<std::uint64_t> p = expansion_prefix_work(lists, m);

  // The expansion work of every cardinality-passed set (none for the others),
  // folded in list order below.
  const std::vector<std::optional<std::uint64_t>> work =
      compiler::glr::ordered_parallel_map<std::optional<std::uint64_t>>(
          pool, final_sets.size(), [&](std::size_t i) -> std::optional<std::uint64_t> {
            // The count is tested before the work is summed, so large sets cost almost nothing
            // here.
            if (!enabled || final_sets[i]->count() > k_limit) return std::nullopt;
            return token_set_expansion_work(final_sets[i], p);
          });
  DirectSparseSplit out;
  std::uint64_t passed = 0, work_max = 0;
  for (std::size_t i = 0; i < final_sets.size(); ++i) {
    if (work[i]) {
      ++passed;
      work_max = std::max(work_max, *work[i]);
      // The same limit bounds the work, because few tokens can still expand to many words. With a
      // limit of 500, ten tokens of work 400 go direct, while ten tokens of work 900 stay in the
      // remaining list though they passed the count.
      if (*work[i] <= k_limit) {
        out.direct.insert(final_sets[i]);
        continue;
      }
    }
    out.remaining.push_back(final_sets[i]);
  }
  if (compile_profiling_on()) {
    // With the forms switched off, passed is 0 and every set is reported as a cardinality
    // fallback. The comparisons in the fields below keep the unsigned differences from wrapping.
    const std::uint64_t finals = final_sets.size();
    ProfileFields f;
    f.count("final_sets", finals)
        .count("direct_sets", out.direct.size())
        .count("fallback_sets", out.remaining.size())
        .count("cardinality_fallback_sets", finals > passed ? finals - passed : 0)
        .count("expanded_work_fallback_sets", passed > out.direct.size() ? passed - out.direct.size() : 0)
        .count("expanded_work_max", work_max);
    platform::profile_line("runtime_direct_sparse", f.text());
  }
  return out;
}

// Bit i % 64 of word i / 64 stands for internal token i, and tokens past the last word are cut
// off. The range 60 to 70 with two words sets bits 60 to 63 of word 0 and bits 0 to 6 of word 1.
DenseInternalMask token_set_dense_mask(const ds::TokenSet& set, std::uint64_t words) {
  DenseInternalMask mask(words, 0);
  if (words == 0) return mask;
  const std::uint64_t last_bit = 64 * words - 1;
  for (const ds::TokenRange& r : set->ranges()) {
    // Stopping here relies on the ranges being in ascending order.
    if (r.start > last_bit) break;
    std::uint64_t s = r.start, e = std::min<std::uint64_t>(r.end, last_bit);
    for (std::uint64_t w = s / 64; w <= e / 64; ++w) {
      std::uint64_t lo = w == s / 64 ? s % 64 : 0, hi = w == e / 64 ? e % 64 : 63;
      // The case hi == 63 is kept apart because a shift by 64 is undefined for a 64-bit value.
      std::uint64_t bits = (hi == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (hi + 1)) - 1) & (~std::uint64_t{0} << lo);
      mask[w] |= bits;
    }
  }
  return mask;
}

// Adds up the words under each range, so a word shared by two ranges counts twice: 0 to 3 and 10
// to 20 give 2. The sum is therefore an upper bound on the nonzero words of the dense mask.
std::uint64_t token_set_word_span(const ds::TokenSet& set, std::uint64_t words) {
  if (words == 0) return 0;
  // Saturates so that a huge word count does not wrap to a small number of bits.
  const std::uint64_t bits = words > SATURATED_U64 / 64 ? SATURATED_U64 : 64 * words;
  std::uint64_t sum = 0;
  for (const ds::TokenRange& r : set->ranges()) {
    if (r.start >= bits) continue;
    std::uint64_t e = std::min<std::uint64_t>(r.end, bits - 1);
    sum = saturating_add(sum, e / 64 - r.start / 64 + 1);
  }
  return sum;
}

DenseTokenMasks build_dense_token_masks(const Constraint& record, const TokenSetSet& direct,
                                        const TokenSetSet& transition_sets, std::vector<ds::TokenSet>&& final_sets,
                                        tbb::task_arena* pool) {
  DenseTokenMasks out;
  const std::uint64_t n = record.internal_token_to_tokens.size();
  // Rounded up: 65 internal tokens need two words.
  out.internal_mask_words = (n + 63) / 64;
  if (out.internal_mask_words == 0) return out;
  TokenSetSet kept;
  std::vector<ds::TokenSet> sets(transition_sets.begin(), transition_sets.end());
  // present stops a set used by both transitions and final weights from being computed twice,
  // while kept remembers the final use, which exempts the set from the span test below.
  TokenSetSet present(transition_sets);
  for (ds::TokenSet& s : final_sets) {
    if (direct.contains(s)) continue;
    kept.insert(s);
    if (present.insert(s).second) sets.push_back(s);
  }
  final_sets.clear();
  // A set used only by transitions is dropped at a span of 15 words and kept at 16. A final set
  // that is not direct stays whatever its span, since final_weight_set_mask and apply_prebuilt
  // both look up its mask.
  std::erase_if(sets, [&](const ds::TokenSet& s) {
    return !kept.contains(s) && token_set_word_span(s, out.internal_mask_words) <= 15;
  });
  std::vector<DenseInternalMask> masks = compiler::glr::ordered_parallel_map<DenseInternalMask>(
      pool, sets.size(), [&](std::size_t i) { return token_set_dense_mask(sets[i], out.internal_mask_words); });
  // The map is filled on the calling thread once all masks are ready, so the parallel part does
  // not share it.
  for (std::size_t i = 0; i < sets.size(); ++i) out.masks.emplace(sets[i], std::move(masks[i]));
  return out;
}

// An empty variant means that there is no ready mask for the set, because it has no dense internal
// mask or its conversion cost is 0.
FinalWeightMask final_weight_set_mask(const Constraint& record, const ds::TokenSet& set) {
  auto it = record.dense_token_masks.find(set);
  if (it == record.dense_token_masks.end()) return std::monostate{};
  const std::uint64_t c = internal_mask_conversion_cost(record.mask_tables, it->second);
  if (c == 0) return std::monostate{};
  const std::uint64_t m = record_mask_word_count(record);
  auto max_id = record_max_token_id(record);
  // The conversion cost screens first, and the real number of nonzero words decides below. With
  // 1000 mask words, a list of 499 entries is kept as sparse and one of 500 is stored as a dense
  // row.
  const bool sparse_allowed = max_id && *max_id <= SPARSE_FORM_MAX_TOKEN_ID && c < m / 2;
  DenseRow dense(m, 0);
  or_internal_mask_into_vocab_mask_counted(record.mask_tables, it->second, dense, true);
  if (sparse_allowed) {
    SparseMaskList list = sparse_words_from_dense(dense);
    if (list.size() < m / 2) return list;
  }
  return dense;
}

namespace {

using Words64 = std::span<const std::uint64_t>;
using VocabOut = std::span<std::uint32_t>;

// Whole rows are ORed on every mask step: four words per vector OR (the
// build targets plain x86-64, whose vectors are 16 bytes).
void or_dense_row(std::span<const std::uint32_t> row, VocabOut out) {
  const std::size_t k = std::min(row.size(), out.size());
  using Lanes = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::size_t LANES = sizeof(Lanes) / sizeof(std::uint32_t);
  std::size_t i = 0;
  // The copies through memcpy avoid any demand on the alignment of either buffer. For ten words
  // the loop takes words 0 to 7 in two rounds and the tail takes 8 and 9.
  for (; i + LANES <= k; i += LANES) {
    Lanes from, to;
    std::memcpy(&from, row.data() + i, sizeof from);
    std::memcpy(&to, out.data() + i, sizeof to);
    to |= from;
    std::memcpy(out.data() + i, &to, sizeof to);
  }
  for (; i < k; ++i) out[i] |= row[i];
}

void or_sparse_list(std::span<const SparseMaskWord> list, VocabOut out) {
  for (const SparseMaskWord& e : list) out[e.word] |= e.bits;
}

// The vocabulary tokens of internal token i, from its heavy row when it has
// one, else from its flat sparse entries.
void or_internal_token(const InternalMaskTables& t, std::uint64_t i, VocabOut out) {
  if (i < t.heavy_internal_masks.size() && t.heavy_internal_masks[i]) {
    or_dense_row(*t.heavy_internal_masks[i], out);
    return;
  }
  // Token i owns the entries from offsets[i] up to but not including offsets[i + 1], so one more
  // offset than tokens is needed. Both tests come before subspan, which does not check its bounds.
  if (i + 1 >= t.flat_sparse_offsets.size()) internal_stop("internal token without flat sparse offsets");
  const std::uint32_t lo = t.flat_sparse_offsets[i], hi = t.flat_sparse_offsets[i + 1];
  if (lo > hi || hi > t.flat_sparse_entries.size()) internal_stop("flat sparse offsets out of order");
  or_sparse_list(std::span(t.flat_sparse_entries).subspan(lo, hi - lo), out);
}

// Expands the admissible internal tokens of a small set one by one; false
// when the set is too large for that (the general route then serves it).
bool expand_direct(const Constraint& record, const ds::TokenSet& set, Words64 acc, VocabOut out) {
  // Nothing can be admitted, which counts as handled.
  if (acc.empty() || set->ranges().empty()) return true;
  // Refuses before any output is written, so the general route can start from an unchanged mask.
  if (set->count() > DIRECT_EXPANSION_MAX_TOKENS) return false;
  const std::uint64_t internal_tokens = record.internal_token_to_tokens.size();
  // Tokens beyond the accumulator's words count as not admitted, which also keeps acc[i / 64]
  // within bounds.
  const std::uint64_t limit = std::min<std::uint64_t>(internal_tokens, 64 * std::uint64_t{acc.size()});
  for (const ds::TokenRange& r : set->ranges()) {
    if (r.start >= limit) break;
    // limit - 1 cannot wrap, because a start below limit means that limit is at least 1.
    const std::uint64_t end = std::min<std::uint64_t>(r.end, limit - 1);
    for (std::uint64_t i = r.start; i <= end; ++i)
      if (acc[i / 64] >> (i % 64) & 1) or_internal_token(record.mask_tables, i, out);
  }
  return true;
}

// Applies the ready vocabulary mask of the set when the accumulator admits
// every internal token of it; false when there is none or it does not.
bool apply_prebuilt(const Constraint& record, const ds::TokenSet& set, Words64 acc, VocabOut out) {
  const SparseMaskList* sparse = nullptr;
  const DenseRow* dense = nullptr;
  if (!record.final_weight_sparse_sets.empty())
    if (auto it = record.final_weight_sparse_sets.find(set); it != record.final_weight_sparse_sets.end())
      sparse = &it->second;
  if (!record.final_weight_sets.empty())
    if (auto it = record.final_weight_sets.find(set); it != record.final_weight_sets.end()) dense = &it->second;
  if (!sparse && !dense) return false;
  auto mask = record.dense_token_masks.find(set);
  if (mask == record.dense_token_masks.end()) return false;
  // The ready mask is the union over the whole set and cannot be taken apart, so each needed bit
  // must be in the accumulator. A need of 0110 passes with 0111 and fails with 0010; words the
  // accumulator lacks count as zero.
  const DenseInternalMask& need = mask->second;
  for (std::size_t k = 0; k < need.size(); ++k)
    if ((need[k] & ~(k < acc.size() ? acc[k] : 0)) != 0) return false;
  if (sparse) or_sparse_list(*sparse, out);
  else or_dense_row(*dense, out);
  return true;
}

// Sparse entries are applied at their word index unchecked; finalize keeps
// every index below the mask word count.
void check_vocabulary_output(const Constraint& record, std::optional<std::span<std::uint32_t>> vocab_out) {
  if (vocab_out && vocab_out->size() < record.mask_tables.mask_words)
    internal_stop("vocabulary output shorter than the mask word count");
}

}  // namespace

bool or_weight_token_set_into_mask(const Constraint& record, const ds::Weight& weight, std::uint32_t tsid,
                                   std::span<const std::uint64_t> words, const ds::gss::TokenSetWordCache* cache,
                                   std::span<std::uint64_t> internal_out,
                                   std::optional<std::span<std::uint32_t>> vocab_out, bool& direct) {
  // A full weight admits whatever the accumulator holds, so its words go to the internal output
  // even when a vocabulary output is given.
  if (ds::weight_is_full(weight)) {
    const std::size_t k = std::min(words.size(), internal_out.size());
    for (std::size_t i = 0; i < k; ++i) internal_out[i] |= words[i];
    return false;
  }
  check_vocabulary_output(record, vocab_out);
  std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(weight, tsid);
  // The weight has no set for this TSID and so admits nothing; neither output changes.
  if (!set) return true;
  if (vocab_out) {
    // A set with a direct form does not try the ready mask. If its expansion is refused, control
    // falls through to the general route.
    if (!record.direct_sparse_weight_sets.empty() && record.direct_sparse_weight_sets.contains(*set)) {
      if (expand_direct(record, *set, words, *vocab_out)) {
        direct = true;
        return true;
      }
    } else if (apply_prebuilt(record, *set, words, *vocab_out)) {
      direct = true;
      return true;
    }
  }
  ds::gss::or_token_set_words_cached(words, *set, cache, internal_out);
  return false;
}

bool or_weight_token_sets_into_mask(const Constraint& record, const ds::Weight& weight,
                                    const ds::gss::AccumulatorList& accumulators,
                                    const ds::gss::TokenSetWordCache* cache, std::span<std::uint64_t> internal_out,
                                    std::optional<std::span<std::uint32_t>> vocab_out, bool& direct) {
  // Checked here as well, so a short output is caught even when the accumulator list is empty.
  if (!ds::weight_is_full(weight)) check_vocabulary_output(record, vocab_out);
  bool untouched = true;
  // The call stands left of && so that it runs for each accumulator. With the operands swapped,
  // the first touched output would skip all later accumulators.
  for (const ds::gss::Accumulator& acc : accumulators)
    untouched = or_weight_token_set_into_mask(record, weight, acc.tsid, acc.words->words, cache, internal_out,
                                              vocab_out, direct) &&
                untouched;
  return untouched;
}

}  // namespace quarvel::runtime
