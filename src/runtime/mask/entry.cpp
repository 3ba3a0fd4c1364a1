/*
 * Funnels the ways of asking for a token mask (a caller's buffer, a new vector, one token's bit, a
 * timed or profiled fill) into one sequence: size the words, try the cached mask, dispatch to a
 * route. The dispatcher does not look in the cache itself, so its callers ask the cache first. It
 * picks the dynamic generator, the direct route or the queue, in that order, and relies on each to
 * store its result. The optional cross-check follows plain fills; the profiled fill and priming go
 * without it.
 */
#include "runtime/mask/entry.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "ds/gss/gss_ops.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "runtime/dynamic_state.hpp"
#include "runtime/mask/direct_route.hpp"
#include "runtime/mask/fill_queue.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/seed.hpp"
#include "runtime/mask/switches.hpp"
#include "runtime/queries.hpp"

namespace quarvel::runtime::mask {
namespace {

using F = ProfileField;

// The size is checked before the first write. With 3 mask words and a buffer of 5, words 3 and 4
// are zeroed and the first 3 are returned untouched, for the cache or a route to fill.
std::span<std::uint32_t> checked_buffer(const RuntimeState& state, std::span<std::uint32_t> buffer) {
  const std::uint64_t w = mask_word_count(*state.constraint);
  if (buffer.size() < w) internal_stop("mask buffer is smaller than constraint mask");
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(w), buffer.end(), 0u);
  return buffer.first(w);
}

bool dynamic_route_applies(const RuntimeState& state) {
  if (!state.constraint->possible_matches.empty()) return false;
  return std::any_of(state.stacks.begin(), state.stacks.end(), [](const auto& entry) {
    // A fresh set for each entry, because the question is put for that entry's tokenizer state and
    // nodes seen for another state do not answer it.
    VisitedSet visited;
    return side_map_has_terminals(entry.second, visited, entry.first);
  });
}

std::optional<MaskProfile> timed_profile(std::optional<MaskClock::time_point> start) {
  if (!start) return std::nullopt;
  MaskProfile p;
  p[F::total_ns] = elapsed_ns(*start);
  return p;
}

void fill_words(const RuntimeState& state, std::span<std::uint32_t> words) {
  // The cross-check comes after both ways of getting the words, so a mask copied from the cache is
  // compared as well as a computed one.
  if (!last_mask_cache_lookup(state, words)) dispatch_state_mask(state, words, false);
  assert_dynamic_mask_equivalence(state, words);
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::uint64_t mask_word_count(const Constraint& record) { return record_mask_word_count(record); }

void state_fill_mask(const RuntimeState& state, std::span<std::uint32_t> buffer) {
  fill_words(state, checked_buffer(state, buffer));
}

std::vector<std::uint32_t> state_compute_mask(const RuntimeState& state) {
  std::vector<std::uint32_t> words(mask_word_count(*state.constraint), 0u);
  fill_words(state, words);
  return words;
}

// Gets the whole mask, cached or computed, to read one bit: token 70 is bit 6 of word 2. An id
// past the last word answers 0 instead of reading outside the vector.
std::uint8_t mask_contains_token(const RuntimeState& state, std::uint32_t token_id, std::uint8_t check_flags) {
  if ((check_flags & 1) == 0) return 2;
  const std::vector<std::uint32_t> words = state_compute_mask(state);
  if (token_id / 32 >= words.size()) return 0;
  return static_cast<std::uint8_t>((words[token_id / 32] >> (token_id % 32)) & 1u);
}

MaskProfile state_fill_mask_profiled(const RuntimeState& state, std::span<std::uint32_t> buffer) {
  std::span<std::uint32_t> words = checked_buffer(state, buffer);
  // The clock starts after the buffer check, so zeroing the surplus words is not in the total.
  const MaskClock::time_point start = MaskClock::now();
  if (last_mask_cache_lookup(state, words)) {
    MaskProfile p;
    p[F::total_ns] = elapsed_ns(start);
    p[F::cache_hit] = 1;
    return p;
  }
  if (std::optional<MaskProfile> p = dispatch_state_mask(state, words, true)) return *p;
  MaskProfile p;
  p[F::total_ns] = elapsed_ns(start);
  return p;
}

std::uint64_t state_fill_mask_timed_ns(const RuntimeState& state, std::span<std::uint32_t> buffer) {
  const MaskClock::time_point start = MaskClock::now();
  state_fill_mask(state, buffer);
  return elapsed_ns(start);
}

void prime_last_mask(const RuntimeState& state) {
  if (last_mask_is_current(state)) return;
  // These words are thrown away; what counts is the cache entry that the chosen route leaves
  // behind.
  std::vector<std::uint32_t> words(mask_word_count(*state.constraint), 0u);
  dispatch_state_mask(state, words, false);
}

std::optional<MaskProfile> dispatch_state_mask(const RuntimeState& state, std::span<std::uint32_t> words,
                                               bool profile) {
  std::optional<MaskClock::time_point> start;
  if (profile || profile_mask_inner_switch()) start = MaskClock::now();
  if (dynamic_route_applies(state)) {
    dynamic_state_fill_mask(state, words);
    store_last_mask(state, words);
    return timed_profile(start);
  }
  // Either switch sends the state on to the queue, which fills the per-step fields; the direct
  // route reports no more than a total and its own flag. The `profile` argument alone does not
  // rule the direct route out.
  if (!profile_mask_inner_switch() && !profile_mask_delta_switch() &&
      direct_route_mask(state, words) == DirectOutcome::Decided) {
    std::optional<MaskProfile> p = timed_profile(start);
    if (p) (*p)[F::single_path_direct] = 1;
    return p;
  }
  return fill_mask_queue(state, words, profile, start, queue_mode_switch());
}

void assert_dynamic_mask_equivalence(const RuntimeState& state, std::span<const std::uint32_t> words) {
  if (!assert_dynamic_mask_equivalence_switch()) return;
  std::vector<std::uint32_t> dynamic(mask_word_count(*state.constraint), 0u);
  dynamic_state_fill_mask(state, dynamic);
  // This compares as many words as the record's mask has, so `words` must be at least that long.
  if (std::equal(dynamic.begin(), dynamic.end(), words.begin())) return;
  std::uint64_t differing = 0;
  std::vector<std::uint64_t> first;
  for (std::size_t w = 0; w < dynamic.size(); ++w) {
    // Each round clears the lowest differing bit: word 2 with difference 0b101 gives tokens 64 and
    // 66. The count covers all differences, while the list stops at 64 ids.
    for (std::uint32_t bits = dynamic[w] ^ words[w]; bits; bits &= bits - 1) {
      ++differing;
      if (first.size() < 64) first.push_back(32 * w + static_cast<std::uint64_t>(std::countr_zero(bits)));
    }
  }
  std::vector<std::uint64_t> keys;
  for (const auto& [s, g] : state.stacks) keys.push_back(s);
  internal_stop("dynamic/static mask mismatch at generation " + std::to_string(state.commit_counter) +
                ": differing_tokens=" + std::to_string(differing) + " first_differing_token_ids=" + id_list(first) +
                " parser_state_keys=" + id_list(keys));
}

}  // namespace quarvel::runtime::mask
