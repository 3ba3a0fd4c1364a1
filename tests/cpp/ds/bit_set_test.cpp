/*
 * Checks fixed-length bit sets held in 64-bit words, the set algebra and summaries built on them,
 * and the state sets used to step a byte NFA. A BitSet quietly drops an insert past its length,
 * while a StateSetScratch stops on one. State sets are filled as scratch and then compressed to
 * their non-zero words; accumulate_successors reads a compressed source and fills one scratch set
 * per byte, which is compressed again to read the result.
 */
#include "ds/bit_set.hpp"

#include <gtest/gtest.h>

#include "ds/compressed_state_set.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds {
namespace {

BitSet with(std::uint64_t len, std::initializer_list<std::uint64_t> bits) {
  BitSet s = bitset_new_zeroed(len);
  for (auto b : bits) s.insert(b);
  return s;
}

TEST(BitSetTest, EdgesOfTheUniverse) {
  BitSet none = bitset_new_zeroed(0);
  EXPECT_TRUE(none.words.empty());
  EXPECT_FALSE(none.contains(0));
  none.insert(0);
  EXPECT_EQ(none, bitset_new_zeroed(0));
  // Unlike insert, set_bit stops on a bit outside the universe.
  EXPECT_THROW(none.set_bit(0), InternalStop);

  BitSet s = bitset_new_zeroed(65);
  // 65 bits need a second word, and bit 64 is its lowest bit, hence the value 1 below.
  EXPECT_EQ(s.words.size(), 2u);
  s.insert(64);
  EXPECT_EQ(s.words[1], 1u);
  // The second word has room for bit 65, but the length decides, so nothing is added.
  s.insert(65);
  EXPECT_EQ(s.popcount(), 1u);
  EXPECT_TRUE(s.insert_new(3));
  EXPECT_FALSE(s.insert_new(3));
  EXPECT_FALSE(s.insert_new(65));
  s.remove(64);
  EXPECT_EQ(s.members(), (std::vector<std::uint64_t>{3}));
  // A word array too short for `len` (outside data) stops instead of reading past it.
  BitSet short_words{{0}, 200};
  // 150 is below the length of 200 but lies in the third word, and only one word exists.
  EXPECT_THROW((void)short_words.contains(150), InternalStop);
  // Bit 1 gives 2 in the first word; bit 69 is bit 5 of the second, giving 32.
  EXPECT_EQ(with(70, {1, 69}).debug_string(), "BitSet { words: [2, 32], len: 70 }");
}

TEST(BitSetTest, WordOperations) {
  BitSet a = with(70, {1, 69});
  // The result keeps the left length: a shorter right side counts as zeros, and bits beyond the
  // left length, such as 150, are ignored.
  EXPECT_EQ(bitset_difference(a, with(3, {1})), with(70, {69}));
  EXPECT_EQ(bitset_difference(a, with(200, {1, 150})), with(70, {69}));
  EXPECT_TRUE(bitset_range_to_bools(a, 5, 3).empty());
  EXPECT_EQ(bitset_range_to_bools(a, 0, 3), (std::vector<bool>{false, true, false}));
  BitSet b = with(70, {2, 69});
  EXPECT_TRUE(a.intersects(b));
  EXPECT_EQ(bitset_and(a, b), with(70, {69}));
  EXPECT_EQ(bitset_or(a, b), with(70, {1, 2, 69}));
  BitSet c = a;
  EXPECT_TRUE(c.union_with(b));
  // The return value tells whether anything was added, so repeating the union gives false.
  EXPECT_FALSE(c.union_with(b));
  std::vector<std::uint64_t> words{~0ULL, ~0ULL};
  // From 128 set bits, the second word may keep only its lowest two.
  EXPECT_EQ(bitset_truncated_copy(words, 66).popcount(), 66u);
  EXPECT_EQ(BitSetHash{}(a), BitSetHash{}(with(70, {69, 1})));
}

TEST(BitSetTest, SetDifferencesAndSummaries) {
  BitSet base = with(8, {0, 1, 2, 3});
  absl::btree_map<std::uint32_t, BitSet> restrictions{{1, with(8, {0})}, {2, with(8, {0})}, {3, bitset_new_zeroed(8)}};
  std::vector<BitSet> sets{base};
  platform::FlatHashMap<BitSet, std::size_t, BitSetHash> seen;
  // Keys 1 and 2 remove the same member and share the new set at index 1. Key 3 removes nothing,
  // so it reuses the base at index 0. Slots 4 and 5 have no restriction and stay empty.
  auto idx = intern_set_differences(base, restrictions, sets, seen, 0, 6);
  std::vector<std::optional<std::size_t>> expected{0, 1, 1, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(idx, expected);
  EXPECT_EQ(sets[1], with(8, {1, 2, 3}));

  using K = SetSummary::Kind;
  std::vector<SetSummary> table{{K::Members, {9, 12}}, {K::Empty, {}}, {K::Members, {0, 1, 2}}, {K::All, {}}};
  BitSet full = with(3, {0, 1, 2});
  // Members 9 and 12 lie outside the universe of 3, so {0} gives an explicit empty set, and {0, 2}
  // still covers everything and becomes All.
  std::vector<std::vector<std::size_t>> groups{{0}, {0, 1}, {2}, {1, 7}, {3}, {0, 2}};
  auto u = union_set_summaries(table, 3, full, groups);
  using R = SetSummaryUnion::Kind;
  EXPECT_EQ(u[0].kind, R::Explicit);
  EXPECT_TRUE(u[0].set.is_empty());
  EXPECT_EQ(u[1].kind, R::Empty);
  EXPECT_EQ(u[2].kind, R::All);
  EXPECT_EQ(u[3].kind, R::Empty);
  EXPECT_EQ(u[4].kind, R::All);
  EXPECT_EQ(u[5].kind, R::All);
}

TEST(BitSetTest, SignatureSkipsExcludedValues) {
  std::vector<std::uint64_t> all{5, 7, 300};
  std::vector<std::uint64_t> kept{5, 300};
  // The value 300 is past the length of this set and counts as not excluded.
  BitSet exclude = with(10, {7});
  EXPECT_EQ(signature_excluding_bitset(all, &exclude), signature_excluding_bitset(kept, nullptr));
  EXPECT_NE(signature_excluding_bitset(all, nullptr), signature_excluding_bitset(kept, nullptr));
}

TEST(CompressedStateSetTest, CompressOrdersEntriesAndHashesByContent) {
  StateSetScratch x(300), y(300);
  // Inserted high word first in x and last in y; compress must order the entries by word so that
  // both compare and hash alike.
  x.insert(3 * 64 + 1);
  x.insert(5);
  y.insert(5);
  y.insert(3 * 64 + 1);
  CompressedStateSet cx = x.compress(), cy = y.compress();
  ASSERT_EQ(cx.entries.size(), 2u);
  EXPECT_EQ(cx.entries[0].first, 0u);
  EXPECT_EQ(cx, cy);
  EXPECT_EQ(cx.members(), (std::vector<std::uint64_t>{5, 193}));
  EXPECT_EQ(StateSetScratch(10).compress().hash, 0u);
  x.clear();
  EXPECT_TRUE(x.empty());
  EXPECT_TRUE(std::all_of(x.words().begin(), x.words().end(), [](auto w) { return w == 0; }));
  EXPECT_THROW(x.insert(400), InternalStop);
}

TEST(CompressedStateSetTest, SuccessorsAndByteClasses) {
  std::vector<std::vector<ByteSetTransition>> nfa(3);
  // A byte set is four 64-bit words; 'a' is 97, so it is bit 33 of the second word.
  nfa[0].push_back({{0, (1ULL << ('a' - 64)) | (1ULL << ('b' - 64)), 0, 0}, 1});
  nfa[1].push_back({{0, 1ULL << ('a' - 64), 0, 0}, 2});
  StateSetScratch start(3);
  start.insert(0);
  start.insert(1);
  std::vector<StateSetScratch> per_byte(256, StateSetScratch(3));
  std::vector<std::uint8_t> touched;
  std::array<bool, 256> seen{};
  accumulate_successors(start.compress(), nfa, per_byte, touched, seen);
  // Both states move on 'a', yet it is listed once, while its target set collects 1 and 2.
  EXPECT_EQ(touched, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(per_byte['a'].compress().members(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(per_byte['b'].compress().members(), (std::vector<std::uint64_t>{1}));

  std::vector<std::uint8_t> classes(256, 0);
  classes['a'] = 1;
  classes['b'] = 1;
  // Rewrites byte sets in place as class sets: 'a' and 'b' both map to class 1, leaving the single
  // bit 1, value 2.
  translate_byte_sets(nfa, classes);
  EXPECT_EQ(nfa[0][0].bytes, (std::array<std::uint64_t, 4>{2, 0, 0, 0}));
  EXPECT_EQ(nfa[1][0].bytes, (std::array<std::uint64_t, 4>{2, 0, 0, 0}));
  // Puts a real byte back, since class 1 would fit the ten-entry map, whereas 97 lies beyond it
  // and must stop.
  nfa[0][0].bytes = {0, 1ULL << ('a' - 64), 0, 0};
  std::vector<std::uint8_t> too_short(10, 0);
  EXPECT_THROW(translate_byte_sets(nfa, too_short), InternalStop);
}

}  // namespace
}  // namespace quarvel::ds
