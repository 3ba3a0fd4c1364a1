/*
 * Checks range sets against a naive std::set model and then the interned token sets built on them.
 * The range tests rely on one canonical form, with sorted ranges that neither overlap nor touch,
 * so that equal content has equal ranges. The interning tests build on that: equal content yields
 * one record, so handles can be compared directly. Some of them read interner and cache counters
 * before and after a call, which makes the order of statements matter.
 */
#include "ds/token_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "ds/interners.hpp"
#include "ds/weight.hpp"
#include "ds/weight_caches.hpp"
#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::ids;
using testing::ts;

// The counter is 64 bits wide because a range may end at the largest 32-bit value, where a 32-bit
// counter would wrap to zero and loop forever.
std::set<std::uint64_t> members(const BasicRangeSet<std::uint32_t>& s) {
  std::set<std::uint64_t> out;
  for (const auto& r : s.ranges())
    for (std::uint64_t k = r.start; k <= r.end; ++k) out.insert(k);
  return out;
}

// Requires a real gap between neighbours: {1, 2} and {3, 4} fail because 2 + 1 >= 3 and they
// should be one range. The sum is widened so that an end at the 32-bit maximum cannot wrap.
bool canonical(const RangeSet& s) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < s.range_count(); ++i) {
    const auto& r = s.ranges()[i];
    if (r.start > r.end) return false;
    if (i > 0 && std::uint64_t{s.ranges()[i - 1].end} + 1 >= r.start) return false;
    count += std::uint64_t{r.end} - r.start + 1;
  }
  return count == s.count();
}

// Random edits and set operations agree with std::set and keep the form.
TEST(RangeSetTest, OperationsAgreeWithNaiveSets) {
  std::mt19937 rng(7);
  // Draws 0 to 15 or one of the four largest 32-bit values, so edits often overlap or touch and
  // also reach the upper limit.
  auto value = [&] {
    std::uint32_t v = rng() % 20;
    return v < 16 ? v : MAX_U32 - (v - 16);
  };
  for (int round = 0; round < 400; ++round) {
    RangeSet a, b;
    std::set<std::uint64_t> na, nb;
    for (int k = 0; k < 6; ++k) {
      std::uint32_t lo = value(), hi = value();
      if (lo > hi) std::swap(lo, hi);
      // A pair such as 5 and MAX_U32 would put billions of elements in the model, so it shrinks to
      // the single value lo.
      if (hi - lo > 40) hi = lo;  // keep the naive sets small
      RangeSet& s = k % 2 ? a : b;
      auto& n = k % 2 ? na : nb;
      if (rng() % 4 == 0) {
        s.remove_range(lo, hi);
        for (std::uint64_t x = lo; x <= hi; ++x) n.erase(x);
      } else {
        s.insert_range(lo, hi);
        for (std::uint64_t x = lo; x <= hi; ++x) n.insert(x);
      }
    }
    ASSERT_TRUE(canonical(a) && canonical(b));
    ASSERT_EQ(members(a), na);
    std::set<std::uint64_t> u = na, i, d;
    u.insert(nb.begin(), nb.end());
    // Splits the model of a in one pass: elements also in b form the intersection, the others the
    // difference a minus b.
    for (auto x : na) (nb.count(x) ? i : d).insert(x);
    auto su = RangeSet::set_union(a, b), si = RangeSet::set_intersection(a, b), sd = RangeSet::set_difference(a, b);
    EXPECT_TRUE(canonical(su) && canonical(si) && canonical(sd));
    EXPECT_EQ(members(su), u);
    EXPECT_EQ(members(si), i);
    EXPECT_EQ(members(sd), d);
    // The relations follow from the model: a is a subset when a minus b is empty, and disjoint
    // when the intersection is.
    EXPECT_EQ(RangeSet::is_subset(a, b), d.empty());
    EXPECT_EQ(RangeSet::is_disjoint(a, b), i.empty());
    for (std::uint32_t probe : {0u, 3u, 15u, MAX_U32, MAX_U32 - 3})
      EXPECT_EQ(a.contains(probe), na.count(probe) == 1);
  }
}

TEST(RangeSetTest, ConstructionJoinsAndDropsInvertedPairs) {
  // {9, 3} is inverted and dropped. {1, 2}, {3, 4} and {5, 7} touch and join into 1 to 7, and the
  // two top values join without overflow, giving 7 + 2 = 9 elements.
  std::vector<TokenRange> given{{9, 3}, {5, 7}, {1, 2}, {3, 4}, {MAX_U32, MAX_U32}, {MAX_U32 - 1, MAX_U32 - 1}};
  RangeSet s = RangeSet::from_ranges(given);
  ASSERT_EQ(s.range_count(), 2u);
  EXPECT_EQ(s.ranges()[0], (TokenRange{1, 7}));
  EXPECT_EQ(s.ranges()[1], (TokenRange{MAX_U32 - 1, MAX_U32}));
  EXPECT_EQ(s.count(), 9u);
  std::vector<std::uint32_t> id_list{5, 3, 4, 4, 9};
  RangeSet from_ids = RangeSet::from_ids(id_list);
  ASSERT_EQ(from_ids.range_count(), 2u);
  EXPECT_EQ(from_ids.ranges()[0], (TokenRange{3, 5}));
}

TEST(TokenSetTest, InterningGivesOneRecordPerContent) {
  TokenSet a = ts({{1, 3}});
  // Given out of order and in pieces, these ranges normalise to {1, 3} before the lookup, so they
  // find the record of a.
  TokenSet b = intern_token_set(RangeSet::from_ranges(std::vector<TokenRange>{{2, 3}, {1, 1}}));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, ts({{1, 4}}));
  // Empty content is the EMPTY singleton, never an interner entry.
  auto before = interner_counts().token_set_entries;
  EXPECT_EQ(intern_token_set(RangeSet()), empty_token_set());
  EXPECT_EQ(intern_token_set(RangeSet()), intern_token_set(RangeSet()));
  EXPECT_EQ(interner_counts().token_set_entries, before);
  // Once FULL exists, {4294967295} is its sentinel record.
  (void)full_weight();
  EXPECT_EQ(ids({MAX_U32}), sentinel_token_set());
}

TEST(TokenSetTest, DeadContentIsRemadeInTheSameEntry) {
  clear_stale_weights_impl();  // no automatic sweep can fall in between
  const RangeSet content = RangeSet::range(1000, 1005);
  { TokenSet once = intern_token_set_copy(content); }
  auto entries = interner_counts().token_set_entries;
  // The first handle has died but its entry is still in the table. Interning the content again
  // refills that entry, so the total stays the same and each entry is live once more.
  TokenSet again = intern_token_set_copy(content);
  EXPECT_EQ(again->count(), 6u);
  EXPECT_EQ(interner_counts().token_set_entries, entries);
  EXPECT_EQ(interner_counts().live_token_set_entries, interner_counts().token_set_entries);
}

TEST(TokenSetTest, UnionAndIntersectionShortCutsReturnOperands) {
  TokenSet small = ts({{2, 3}}), big = ts({{0, 9}}), other = ts({{20, 21}});
  // When one operand contains the other, the result is an existing handle: the larger for a union,
  // the smaller for an intersection.
  EXPECT_EQ(union_token_sets(small, big), big);
  EXPECT_EQ(union_token_sets(big, small), big);
  EXPECT_EQ(*intersect_token_sets(small, big), small);
  EXPECT_EQ(*intersect_token_sets(big, small), small);
  EXPECT_EQ(union_token_sets(big, big), big);
  EXPECT_FALSE(intersect_token_sets(small, other).has_value());
  // A repeat is answered by the thread's cache (which counts one entry).
  auto ops = weight_cache_stats().current_thread_token_set_ops;
  // The operands are swapped compared with the call above, yet the counter does not move, so one
  // cached entry answers both orders.
  EXPECT_FALSE(intersect_token_sets(other, small).has_value());
  EXPECT_EQ(weight_cache_stats().current_thread_token_set_ops, ops);
  EXPECT_EQ(union_token_sets(small, other), ts({{2, 3}, {20, 21}}));
  EXPECT_EQ(*intersect_token_sets(ts({{0, 5}}), ts({{3, 9}})), ts({{3, 5}}));
  EXPECT_EQ(union_token_sets(ts({{MAX_U32, MAX_U32}}), ts({{MAX_U32 - 1, MAX_U32 - 1}})),
            ts({{MAX_U32 - 1, MAX_U32}}));
}

TEST(TokenSetTest, SelfAssignmentKeepsTheHandle) {
  TokenSet set = ts({{3, 9}});
  std::optional<TokenSet> slot = set;
  const std::optional<TokenSet>& same = slot;
  // Assigning through a const alias reaches the copy assignment with the same object on both
  // sides. The handle must come through intact, and the weak handle below has to pass the same
  // test.
  slot = same;
  ASSERT_TRUE(slot->get() != nullptr);
  EXPECT_EQ(*slot, set);
  Weak<RangeSet> weak(set);
  const Weak<RangeSet>& alias = weak;
  weak = alias;
  EXPECT_EQ(weak.upgrade(), set);
}

}  // namespace
}  // namespace quarvel::ds
