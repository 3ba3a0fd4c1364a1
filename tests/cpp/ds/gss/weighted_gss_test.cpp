// Accumulator kernels, the weighted GSS and the memoised annotation rewrite.
#include "ds/gss/weighted_gss.hpp"

#include <gtest/gtest.h>

#include "ds/gss/gss_test_support.hpp"

namespace quarvel::ds::gss {
namespace {

using Td = TerminalsDisallowed;

// Bit i of word i / 64 stands for token i in these tests, so small ids make the expected words
// easy to work out by hand.
TokenSet tokens(std::vector<std::uint32_t> ids) { return intern_token_set(RangeSet::from_ids(ids)); }

// Entries go in exactly as given: nothing here sorts them by tsid or merges repeats, so a caller
// that passes several has to order them itself.
AccumulatorList list_of(std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> entries) {
  AccumulatorList out;
  for (auto& [t, w] : entries) out.push_back({t, make_words(std::move(w))});
  return out;
}

std::vector<std::uint64_t> words_of(const Accumulator& a) { return a.words->words; }

TEST(AccumulatorTest, KernelsClipToTheWordSet) {
  std::vector<std::uint64_t> w = {~0ull, ~0ull};
  // Two words cover tokens 0 to 127. Tokens 1 and 63 set bits 1 and 63 of word 0, tokens 64 and
  // 127 set bits 0 and 63 of word 1, and 128 and 500 fall past the end and are cut.
  auto r = intersect_words_with_token_set(w, tokens({1, 63, 64, 127, 128, 500}), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->words, (std::vector<std::uint64_t>{(1ull << 1) | (1ull << 63), 1ull | (1ull << 63)}));
  // Token 200 would sit in word 3, which the input does not have, so nothing is left and the
  // result is no value instead of a list of zero words.
  EXPECT_FALSE(intersect_words_with_token_set(w, tokens({200}), nullptr));
  EXPECT_FALSE(intersect_words_with_token_set({}, tokens({1}), nullptr));
  // A cached dense form shorter than the words: the rest reads as zero.
  TokenSet t = tokens({0, 70});
  TokenSetWordCache cache;
  // The planted form disagrees with the set on purpose: token 70 would set bit 6 of word 1.
  // Getting {1, 0} back shows that the cached form was used, looked up by the set's identity, and
  // that the result keeps the length of the input words.
  cache[t.identity()] = make_words({1});
  auto c = intersect_words_with_token_set(w, t, &cache);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->words, (std::vector<std::uint64_t>{1, 0}));
  std::vector<std::uint64_t> out = {0};
  // Token 3 gives 1 << 3 = 8 in the only word. Token 65 needs a second word, and the output is not
  // grown to make room for it.
  or_token_set_words_cached(w, tokens({3, 65}), nullptr, out);
  EXPECT_EQ(out, (std::vector<std::uint64_t>{8}));

  EXPECT_FALSE(single_accumulator_or_none(3, {0, 0}));
  EXPECT_EQ(single_accumulator_or_none(3, {0, 2})->front().tsid, 3u);
}

TEST(AccumulatorTest, ListUnion) {
  AccumulatorList a = list_of({{3, {1}}}), b = list_of({{5, {2}}});
  // The operands are passed with the higher tsid first, so the check on ab[0] shows that the union
  // orders its entries by tsid.
  AccumulatorList ab = union_accumulator_lists(b, a);
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0].tsid, 3u);
  // Word 0 becomes 1 | 2 = 3. The shorter operand has no word 1, so the 1 of the longer one is
  // carried over.
  AccumulatorList same_tsid = union_accumulator_lists(list_of({{3, {1}}}), list_of({{3, {2, 1}}}));
  ASSERT_EQ(same_tsid.size(), 1u);
  EXPECT_EQ(words_of(same_tsid[0]), (std::vector<std::uint64_t>{3, 1}));
  // Trailing zero words make lists different.
  EXPECT_FALSE(accumulator_lists_equal(list_of({{3, {1}}}), list_of({{3, {1, 0}}})));
}

TEST(AccumulatorTest, NarrowingByAWeight) {
  IntersectionCache cache;
  // Both entries hold the same words handle, which lets one cached intersection serve both: 0b1111
  // cut to tokens 1 and 2 is 0b0110.
  Words shared = make_words({0b1111});
  AccumulatorList two{{1, shared}, {2, shared}};
  Weight w = weight_from_tsid_range(1, 2, RangeSet::from_ids(std::vector<std::uint32_t>{1, 2}));
  auto narrowed = intersect_node_accumulators(two, w, nullptr, cache);
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->size(), 2u);
  EXPECT_TRUE((*narrowed)[0].words.same((*narrowed)[1].words));  // one intersection
  EXPECT_EQ(cache.size(), 1u);
  // An empty outcome is reported as no value, whether the weight or the list was empty; even the
  // full weight gives none for an empty list.
  EXPECT_FALSE(intersect_node_accumulators(two, empty_weight(), nullptr, cache));
  EXPECT_FALSE(intersect_node_accumulators({}, full_weight(), nullptr, cache));
  auto full = intersect_node_accumulators(two, full_weight(), nullptr, cache);
  EXPECT_TRUE((*full)[0].words.same(shared));
  // The weight covers tsid 2 only, so the entry for tsid 1 is dropped while tsid 2 keeps token 0.
  Weight only_one = weight_from_tsid_range(2, 2, RangeSet::from_ids(std::vector<std::uint32_t>{0}));
  auto kept = intersect_node_accumulators(two, only_one, nullptr, cache);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].tsid, 2u);
  // Each add uses different words and a different token set, with no value as the stored result.
  // The cache has to end at exactly its capacity.
  for (std::uint32_t k = 0; k < 12; ++k) cache.add(make_words({k}), tokens({k}), std::nullopt);
  EXPECT_EQ(cache.size(), IntersectionCache::kCapacity);
}

TEST(WeightedGssTest, RewriteKeepsUnchangedRootsAndDropsDeadStacks) {
  GssNode n = testing::stacks_gss({{0, 1}})->interface().lower;
  AccumulatorList l1 = list_of({{1, {0b01}}}), l2 = list_of({{1, {0b10}}});
  RootChildren<AccumulatorList> children;
  // The two children share the stack below them and differ only in their lists: the stack ending
  // in 4 allows token 0, the one ending in 5 allows token 1.
  children.insert(4, RootLevelList<AccumulatorList>::of(2, new_gss_root(n, l1)));
  children.insert(5, RootLevelList<AccumulatorList>::of(2, new_gss_root(n, l2)));
  // The root's own list, l1, belongs to the empty stack. With l1 and l2 both present no single
  // list can be lifted out, so the root is not an interface.
  WeightedGss root = canonicalize_root<AccumulatorList>(new_node_from_children<AccumulatorList>(children, l1));
  ASSERT_FALSE(root->is_interface());

  IntersectionCache cache;
  bool profile = true;
  std::uint64_t ns = 0;
  WeightedRewriteContext all{&profile, weight_from_tsid_range(1, 1, RangeSet::from_ids(std::vector<std::uint32_t>{0, 1})),
                             nullptr, &cache, &ns};
  // Tokens 0 and 1 cover both lists, so nothing changes and the rewrite has to return the very
  // same root, not an equal copy.
  EXPECT_TRUE(apply_weight_to_weighted_gss(root, all).same(root));
  WeightedRewriteContext first{&profile, weight_from_tsid_range(1, 1, RangeSet::from_ids(std::vector<std::uint32_t>{0})),
                               nullptr, &cache, &ns};
  // Only token 0 remains: 0b01 survives, while 0b10 & 0b01 is zero and takes its stack with it.
  WeightedGss narrowed = apply_weight_to_weighted_gss(root, first);
  auto stacks = enumerate_stacks<AccumulatorList>(narrowed, 10);
  ASSERT_EQ(stacks->size(), 2u);  // the empty stack and [0 1 4]; [0 1 5] vanished
  EXPECT_TRUE(narrowed->is_interface());  // one list left: lifted
  WeightedRewriteContext none{&profile, empty_weight(), nullptr, &cache, &ns};
  EXPECT_TRUE(gss_is_empty(apply_weight_to_weighted_gss(root, none)));

  auto plain = testing::stacks_gss({{0, 1}, {0, 2}}, Td::empty());
  // Conversion replaces the annotation and reuses the stack structure, which the identity check on
  // the lower part proves. A callback that returns no value for the only annotation leaves no
  // weighted GSS at all.
  auto weighted = weighted_gss_from_plain(plain, [&](const Td&) { return std::optional<AccumulatorList>(l1); });
  ASSERT_TRUE(weighted);
  EXPECT_TRUE((*weighted)->interface().lower.same(plain->interface().lower));
  EXPECT_FALSE(weighted_gss_from_plain(plain, [](const Td&) { return std::optional<AccumulatorList>(); }));
}

TEST(AnnotationRewriteTest, SideMapFunctionsAndRewrite) {
  Td m = Td::from_pairs({{1, {5, 6}}});
  std::vector<std::uint32_t> next = {2, 3, 2};
  // Token 5 is listed under key 1, so a match on it fails. Token 7 is not listed, so the set moves
  // to each key in next, where the repeated 2 appears once.
  EXPECT_FALSE(side_map_after_match(m, 1, 5, next));
  EXPECT_EQ(side_map_text(*side_map_after_match(m, 1, 7, next)), "{2: [5, 6], 3: [5, 6]}");
  // An empty map gives a present but empty result, which callers must tell apart from the missing
  // value that means failure.
  EXPECT_EQ(side_map_after_match(Td::empty(), 1, 5, next)->size(), 0u);
  std::vector<std::uint32_t> both = {5, 6}, none;
  EXPECT_FALSE(side_map_after_scan(m, 1, both, next));
  EXPECT_TRUE(side_map_after_scan(m, 1, none, next));
  // Without a following key there is nowhere to move the set, so the map comes back empty; with 9
  // it moves from key 1 to key 9.
  EXPECT_EQ(side_map_for_terminal(m, 1, 7, std::nullopt)->size(), 0u);
  EXPECT_EQ(side_map_text(*side_map_for_terminal(m, 1, 7, 9u)), "{9: [5, 6]}");

  Td other = Td::from_pairs({{2, {1}}});
  // Three stacks carry two distinct maps, since m is used twice. That is why the counting callback
  // below runs twice and not three times.
  LeveledGss g = gss_from_stacks({{{0, 1}, m}, {{0, 2}, other}, {{}, m}});
  ASSERT_FALSE(g->is_interface());
  int calls = 0;
  LeveledGss same = rewrite_annotations<Td>(g, [&](const Td& a) {
    ++calls;
    return std::optional<Td>(a);
  });
  EXPECT_TRUE(same.same(g));
  EXPECT_EQ(calls, 2);  // memoised: two distinct side maps
  // Token 5 is listed under key 1 of m, so both stacks that carry m go. The other map has no key
  // 1, so [0 2] stays.
  LeveledGss dropped = map_gss_memo_terminal(g, 1, 5, std::nullopt);
  EXPECT_EQ(testing::value_set(dropped), (std::set<testing::Values>{{0, 2}}));
  // The map is built afresh from equal pairs, and it selects both stacks annotated with m: [0 1]
  // and the empty one.
  UnannotatedGss only_m = gss_for_side_map(g, Td::from_pairs({{1, {5, 6}}}));
  auto stacks = enumerate_stacks<NoAnnotation>(only_m, 10);
  EXPECT_EQ(stacks->size(), 2u);
}

}  // namespace
}  // namespace quarvel::ds::gss
