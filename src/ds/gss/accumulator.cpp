/*
 * Combines and narrows lists of per-TSID token words. Union merges two lists and ORs the words of
 * shared TSIDs, while narrowing looks up the token set a weight gives for each TSID and ANDs it
 * in. The AND kernels use a cached dense form of the token set when there is one and otherwise
 * walk its ranges. Word arrays are shared between lists, so a changed value goes into a new array
 * and unchanged ones are passed along by reference.
 */
#include "ds/gss/accumulator.hpp"

#include <algorithm>

namespace quarvel::ds::gss {

Words make_words(std::vector<std::uint64_t> words) {
  auto record = platform::Rc<WordArray>::make();
  record->words = std::move(words);
  return Words(record.get());
}

// The identity test spares the word comparison for shared arrays. Lengths count too: {1} and {1,
// 0} hold the same tokens but are not equal.
bool words_equal(const Words& a, const Words& b) { return a.same(b) || a->words == b->words; }

bool accumulator_lists_equal(const AccumulatorList& a, const AccumulatorList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].tsid != b[i].tsid || !words_equal(a[i].words, b[i].words)) return false;
  return true;
}

namespace {

Words or_words(const Words& a, const Words& b) {
  std::vector<std::uint64_t> out(std::max(a->words.size(), b->words.size()), 0);
  for (std::size_t i = 0; i < a->words.size(); ++i) out[i] |= a->words[i];
  for (std::size_t i = 0; i < b->words.size(); ++i) out[i] |= b->words[i];
  return make_words(std::move(out));
}

// Calls f(word index, mask) for the bits of the set below 64 * n.
template <typename F>
void for_each_range_word(const TokenSet& set, std::size_t n, F&& f) {
  // Range ends are inclusive, and the early `break` relies on ranges in ascending order. With n =
  // 0 the limit is 0, so the first range leaves the loop before `limit - 1` could wrap around.
  const std::uint64_t limit = 64 * static_cast<std::uint64_t>(n);
  for (const auto& r : set->ranges()) {
    std::uint64_t lo = r.start, hi = r.end;
    if (lo >= limit) break;
    hi = std::min<std::uint64_t>(hi, limit - 1);
    for (std::uint64_t w = lo / 64; w <= hi / 64; ++w) {
      unsigned from = w == lo / 64 ? lo % 64 : 0;
      unsigned to = w == hi / 64 ? hi % 64 : 63;
      // Bits `from` to `to` inclusive. The range 60 to 70 gives bits 60 to 63 in word 0 and bits 0
      // to 6 (mask 0x7f) in word 1. A `to` of 63 is handled apart because shifting a 64-bit value
      // by 64 is undefined.
      std::uint64_t mask = (to == 63 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (to + 1)) - 1)) & (~std::uint64_t{0} << from);
      f(static_cast<std::size_t>(w), mask);
    }
  }
}

// Null means that there is no cache or no entry for this set; callers then fall back to the
// ranges, so a miss costs time but does not change the result.
const Words* cached_dense(const TokenSet& set, const TokenSetWordCache* cache) {
  if (!cache) return nullptr;
  auto it = cache->find(set.identity());
  return it == cache->end() ? nullptr : &it->second;
}

}  // namespace

AccumulatorList union_accumulator_lists(const AccumulatorList& a, const AccumulatorList& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  AccumulatorList out = a;
  for (const Accumulator& e : b) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Accumulator& x) { return x.tsid == e.tsid; });
    if (it != out.end()) {
      // Equal words keep the present array, which saves an allocation and lets later identity
      // tests succeed. Otherwise the entry is pointed at a new array, since other lists may share
      // the old one.
      if (!words_equal(it->words, e.words)) it->words = or_words(it->words, e.words);
      continue;
    }
    // Inserting before the first larger TSID keeps the list ascending: adding 5 to {2, 9} gives
    // {2, 5, 9}.
    auto pos = std::find_if(out.begin(), out.end(), [&](const Accumulator& x) { return x.tsid > e.tsid; });
    out.insert(pos, e);
  }
  return out;
}

std::optional<AccumulatorList> single_accumulator_or_none(std::uint32_t tsid, std::vector<std::uint64_t> words) {
  if (std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; })) return std::nullopt;
  AccumulatorList list;
  list.push_back({tsid, make_words(std::move(words))});
  return list;
}

bool intersect_words_with_token_set_into(std::span<const std::uint64_t> words, const TokenSet& set,
                                         const TokenSetWordCache* cache, std::span<std::uint64_t> out) {
  const std::size_t n = words.size();
  // The fill is needed on both paths: the dense one writes just the common words, and the range
  // one ORs into `out`. `out` must have room for n words.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0);
  if (const Words* dense = cached_dense(set, cache)) {
    std::size_t k = std::min(n, (*dense)->words.size());
    for (std::size_t i = 0; i < k; ++i) out[i] = words[i] & (*dense)->words[i];
  } else {
    for_each_range_word(set, n, [&](std::size_t w, std::uint64_t mask) { out[w] |= words[w] & mask; });
  }
  return std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint64_t w) { return w != 0; });
}

std::optional<Words> intersect_words_with_token_set(std::span<const std::uint64_t> words, const TokenSet& set,
                                                    const TokenSetWordCache* cache) {
  const std::size_t n = words.size();
  if (n == 0) return std::nullopt;
  std::vector<std::uint64_t> r(n, 0);
  if (!intersect_words_with_token_set_into(words, set, cache, r)) return std::nullopt;
  return make_words(std::move(r));
}

void or_token_set_words_cached(std::span<const std::uint64_t> words, const TokenSet& set, const TokenSetWordCache* cache,
                               std::span<std::uint64_t> out) {
  std::size_t k = std::min(words.size(), out.size());
  if (const Words* dense = cached_dense(set, cache)) {
    // Words past the end of the dense form hold no tokens of the set, so skipping them leaves
    // `out` as the OR requires.
    k = std::min(k, (*dense)->words.size());
    for (std::size_t i = 0; i < k; ++i) out[i] |= words[i] & (*dense)->words[i];
    return;
  }
  for_each_range_word(set, k, [&](std::size_t w, std::uint64_t mask) { out[w] |= words[w] & mask; });
}

// The result has two layers: a null pointer means the pair is not cached, while a pointer to an
// empty optional means the intersection is known to be empty.
const std::optional<Words>* IntersectionCache::find(const Words& input, const TokenSet& set) const {
  for (const Entry& e : entries_)
    if (e.input.same(input) && e.token_set == set.identity()) return &e.result;
  return nullptr;
}

void IntersectionCache::add(const Words& input, const TokenSet& set, std::optional<Words> result) {
  if (entries_.size() < kCapacity) entries_.push_back({input, set.identity(), std::move(result)});
}

std::optional<AccumulatorList> intersect_node_accumulators(const AccumulatorList& list, const Weight& weight,
                                                           const TokenSetWordCache* word_cache, IntersectionCache& cache) {
  if (list.empty()) return std::nullopt;
  // A full weight removes nothing, so the list is returned with its arrays still shared.
  if (weight_is_full(weight)) return list;
  AccumulatorList out;
  for (const Accumulator& acc : list) {
    std::optional<TokenSet> set = weight_token_set_for_tsid(weight, acc.tsid);
    // A TSID without a token set in the weight is dropped, as is one whose intersection is empty.
    // Survivors keep their order, so the result stays ascending without a sort.
    if (!set) continue;
    std::optional<Words> result;
    if (const std::optional<Words>* hit = cache.find(acc.words, *set)) {
      result = *hit;
    } else {
      result = intersect_words_with_token_set(acc.words->words, *set, word_cache);
      cache.add(acc.words, *set, result);
    }
    if (result) out.push_back({acc.tsid, std::move(*result)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quarvel::ds::gss
