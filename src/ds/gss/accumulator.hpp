// Accumulator lists: the annotation of the weighted GSS of the mask queue.
//
// An `Accumulator` pairs a tokenizer-state id with a shared, immutable dense
// word set of internal tokens still admissible for the stacks that carry it
// (bit i of word j = token 64j + i). A list keeps ascending TSIDs without
// repeats, is never stored empty (an empty result is reported as none) and
// holds two entries inline. Two lists are equal when they agree entry by
// entry on TSID and words (the same array, or equal words of equal length).
//
// Also here: the word-set kernels with which the static mask paths meet
// token sets (`intersect_words_with_token_set`, `or_token_set_words_cached`),
// the narrowing of a list by a transition weight and its bounded per-run
// cache, and `single_accumulator_or_none`.
//
// Users: the weighted GSS (weighted_gss.hpp), the mask queue and dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/token_set.hpp"
#include "ds/weight.hpp"
#include "platform/hash.hpp"
#include "platform/rc.hpp"

namespace quarvel::ds::gss {

struct WordArray : platform::RcCounted {
  std::vector<std::uint64_t> words;
};
using Words = platform::Rc<const WordArray>;
Words make_words(std::vector<std::uint64_t> words);

struct Accumulator {
  std::uint32_t tsid = 0;
  Words words;
};
using AccumulatorList = absl::InlinedVector<Accumulator, 2>;

bool words_equal(const Words& a, const Words& b);
bool accumulator_lists_equal(const AccumulatorList& a, const AccumulatorList& b);
// Per TSID the OR of both word sets (the longer length), ascending TSIDs.
AccumulatorList union_accumulator_lists(const AccumulatorList& a, const AccumulatorList& b);
// The one-entry list (tsid, words) unless every word is zero.
std::optional<AccumulatorList> single_accumulator_or_none(std::uint32_t tsid, std::vector<std::uint64_t> words);

// The annotation interface of the weighted instance: lists are values, so no
// two lists are "the same object".
inline bool annotation_same(const AccumulatorList&, const AccumulatorList&) { return false; }
inline bool annotation_equal(const AccumulatorList& a, const AccumulatorList& b) { return accumulator_lists_equal(a, b); }
inline AccumulatorList annotation_join(const AccumulatorList& a, const AccumulatorList& b) {
  return union_accumulator_lists(a, b);
}

// Dense word forms of token sets by identity, kept for one mask computation.
using TokenSetWordCache = platform::FlatHashMap<std::uintptr_t, Words, platform::MultiplicativeHash>;

// words AND token set, as a new shared array of the same length; none when
// every word is zero. The cache is only read.
std::optional<Words> intersect_words_with_token_set(std::span<const std::uint64_t> words, const TokenSet& set,
                                                    const TokenSetWordCache* cache);
// The same into caller-owned words: out (as long as `words`, not
// overlapping them) = words AND token set; false when every word is zero.
bool intersect_words_with_token_set_into(std::span<const std::uint64_t> words, const TokenSet& set,
                                         const TokenSetWordCache* cache, std::span<std::uint64_t> out);
// out |= words AND token set over the shorter of the two.
void or_token_set_words_cached(std::span<const std::uint64_t> words, const TokenSet& set, const TokenSetWordCache* cache,
                               std::span<std::uint64_t> out);

// At most 8 (input words, token set) -> result entries for one queue run,
// compared by identity; once full it takes no more.
class IntersectionCache {
 public:
  static constexpr std::size_t kCapacity = 8;
  const std::optional<Words>* find(const Words& input, const TokenSet& set) const;
  void add(const Words& input, const TokenSet& set, std::optional<Words> result);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Words input;
    std::uintptr_t token_set;
    std::optional<Words> result;
  };
  absl::InlinedVector<Entry, kCapacity> entries_;
};

std::optional<AccumulatorList> intersect_node_accumulators(const AccumulatorList& list, const Weight& weight,
                                                           const TokenSetWordCache* word_cache, IntersectionCache& cache);

}  // namespace quarvel::ds::gss
