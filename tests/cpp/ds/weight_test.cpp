/*
 * Checks how weights are built, read and interned. Runs pushed into a builder merge when they
 * touch and carry the same token set, and finish() returns the one record for that content. The
 * tests also cover recognition of FULL by its shape, lookups in gaps, construction from pairs,
 * ranges and serialized entries, and the low-level helpers for boundaries and entry lists. Many
 * cases sit at MAX_U32, where 32-bit arithmetic on an end would wrap.
 */
#include "ds/weight.hpp"

#include <gtest/gtest.h>

#include "ds/interners.hpp"
#include "platform/errors.hpp"
#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::ids;
using testing::TsidRun;
using testing::ts;
using testing::w;

// Holds only the TSID bounds, so the run-merging table can compare shapes without token sets.
struct Span {
  std::uint32_t lo, hi;
  friend bool operator==(const Span&, const Span&) = default;
};
std::vector<Span> spans(const Weight& weight) {
  std::vector<Span> out;
  for (const auto& e : weight->entries()) out.push_back({e.start, e.end});
  return out;
}

TEST(WeightBuilderTest, RunMergingExamples) {
  TokenSet A = ts({{1, 2}}), B = ts({{5, 5}});
  // Runs merge only when the next TSID follows directly and the set is the same: 3 and 4 to 6
  // become 3 to 6, while 8 stays apart because 7 is missing.
  struct Case {
    std::vector<TsidRun> runs;
    std::vector<Span> expected;
  } cases[] = {
      {{{3, 3, A}, {4, 6, A}, {8, 8, A}}, {{3, 6}, {8, 8}}},
      {{{3, 3, A}, {4, 4, B}}, {{3, 3}, {4, 4}}},
      {{{3, 3, A}, {5, 5, A}}, {{3, 3}, {5, 5}}},
      {{{0, 0, A}, {1, 1, A}, {2, 2, A}}, {{0, 2}}},
      {{{MAX_U32 - 1, MAX_U32 - 1, A}, {MAX_U32, MAX_U32, A}}, {{MAX_U32 - 1, MAX_U32}}},
  };
  for (const Case& c : cases) {
    WeightBuilder b;
    for (const TsidRun& r : c.runs) b.push(r.lo, r.hi, r.tokens);
    Weight built = b.finish();
    EXPECT_EQ(spans(built), c.expected);
  }
  // A run ending at 4294967295 is never extended (no wrap to TSID 0).
  WeightEntryList list;
  append_or_extend_run(list, MAX_U32, MAX_U32, TokenSet(A));
  append_or_extend_run(list, 0, 5, TokenSet(A));
  EXPECT_EQ(list.size(), 2u);
}

TEST(WeightBuilderTest, EqualContentIsOneRecordAndCountsTsids) {
  TokenSet A = ts({{1, 2}});
  Weight x = w({{3, 3, A}, {4, 6, A}});
  Weight y = w({{3, 6, A}});
  EXPECT_EQ(x, y);
  // Counts TSIDs, not entries: the single entry 3 to 6 covers four.
  EXPECT_EQ(x->count(), 4u);
  EXPECT_EQ(w({}), empty_weight());
  EXPECT_EQ(weight_from_tsid_token_sets(std::vector<TsidTokenSet>{{1, empty_token_set()}}), empty_weight());
}

TEST(WeightBuilderTest, FullIsRecognisedByShape) {
  Weight full = full_weight();
  EXPECT_TRUE(weight_is_full(full));
  // The single point MAX_U32 with only the token MAX_U32 is FULL. Another TSID, or a second token
  // beside it, makes an ordinary weight, as the next two checks show.
  EXPECT_EQ(w({{MAX_U32, MAX_U32, ids({MAX_U32})}}), full);
  EXPECT_FALSE(weight_is_full(w({{7, 7, ids({MAX_U32})}})));
  EXPECT_FALSE(weight_is_full(w({{MAX_U32, MAX_U32, ids({MAX_U32 - 1, MAX_U32})}})));
  EXPECT_FALSE(weight_is_full(empty_weight()));
  EXPECT_FALSE(weight_is_empty(full));
  for (std::uint32_t t : {0u, 5u, MAX_U32}) EXPECT_EQ(weight_token_set_at(full, t), sentinel_token_set());
  Weight gaps = w({{2, 3, ts({{1, 1}})}, {6, 6, ts({{2, 2}})}});
  EXPECT_EQ(weight_token_set_at(gaps, 4), empty_token_set());
  EXPECT_EQ(weight_token_set_at(gaps, 3), ts({{1, 1}}));
  // The two lookups differ on a gap: weight_token_set_at gives the empty set, this one gives no
  // value.
  EXPECT_FALSE(weight_token_set_for_tsid(gaps, 7).has_value());
  EXPECT_EQ(*weight_token_set_for_tsid(gaps, 6), ts({{2, 2}}));
}

TEST(WeightBuilderTest, AccessorsOverEntries) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  Weight x = w({{2, 3, A}, {4, 6, B}, {9, 9, A}});
  // 2 to 3 and 4 to 6 touch, so they count as one outer range although their sets differ; 9 is the
  // second.
  EXPECT_EQ(count_outer_ranges(x), 2u);
  auto support = weight_tsid_support(x);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->count(), 6u);
  EXPECT_EQ(support->range_count(), 2u);
  EXPECT_FALSE(weight_tsid_support(full_weight()));
  EXPECT_FALSE(weight_point_entry(x));
  // FULL gives no point entry, even though its shape is a single TSID.
  EXPECT_FALSE(weight_point_entry(full_weight()));
  auto point = weight_point_entry(w({{7, 7, B}}));
  ASSERT_TRUE(point);
  EXPECT_EQ(point->first, 7u);
  EXPECT_EQ(point->second, B);
  auto listed = weight_entry_list(x);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].first, 4u);
  EXPECT_EQ(listed[1].tokens, (std::vector<TokenRange>{{2, 2}}));
}

TEST(WeightConstructorTest, PairsUnionAndRange) {
  TokenSet A = ts({{1, 1}}), B = ts({{2, 2}});
  // The two pairs at TSID 3 unite to {1, 2}, which matches the set at 4, so the runs merge. The
  // empty set at 5 adds no entry.
  Weight u = weight_from_tsid_token_pairs_union({{3, A}, {3, B}, {4, ts({{1, 2}})}, {5, empty_token_set()}});
  EXPECT_EQ(u, w({{3, 4, ts({{1, 2}})}}));
  EXPECT_EQ(weight_from_tsid_range(2, 9, RangeSet::range(4, 5)), w({{2, 9, ts({{4, 5}})}}));
  EXPECT_EQ(weight_from_tsid_range(2, 9, RangeSet()), empty_weight());
}

TEST(WeightConstructorTest, SerializedEntriesLenientWithinCheckedAcross) {
  // Token ranges join; a pair with start > end contributes nothing; an entry
  // whose only pair is inverted is skipped; touching equal entries merge.
  Weight read = weight_from_serialized_entries({
      {{0, 1}, {{5, 6}, {7, 9}, {20, 10}}},
      {{2, 2}, {{5, 9}}},
      {{3, 3}, {{9, 3}}},
      {{4, 4}, {{1, 1}}},
  });
  // 5 to 6 and 7 to 9 join to 5 to 9, which equals the set at TSID 2, so the entries 0 to 1 and 2
  // become one run.
  EXPECT_EQ(read, w({{0, 2, ts({{5, 9}})}, {4, 4, ts({{1, 1}})}}));
  EXPECT_EQ(weight_from_serialized_entries({{{MAX_U32, MAX_U32}, {{MAX_U32, MAX_U32}}}}), full_weight());

  std::vector<std::vector<WeightSerdeEntry>> refused = {
      {{{5, 6}, {{1, 1}}}, {{6, 7}, {{2, 2}}}},  // overlapping
      {{{5, 6}, {{1, 1}}}, {{0, 1}, {{2, 2}}}},  // descending
      {{{7, 3}, {{1, 1}}}},                      // inverted TSID range
      {{{0, MAX_U32}, {{1, 1}}}, {{MAX_U32, MAX_U32}, {{1, 1}}}},
  };
  for (auto& entries : refused) {
    // The error's kind has to be checked as well as its type, hence the catch block in place of
    // EXPECT_THROW.
    try {
      weight_from_serialized_entries(std::move(entries));
      ADD_FAILURE() << "accepted malformed entries";
    } catch (const ConstraintError& e) {
      EXPECT_EQ(e.kind(), ConstraintErrorKind::Serialization);
    }
  }
}

TEST(WeightConstructorTest, SegmentBoundaries) {
  std::array<std::uint64_t, 4> bounds{};
  std::size_t len = 0;
  // Boundaries are inserted in sorted order and a repeated value is dropped, so the second 5
  // leaves three entries.
  for (std::uint64_t v : {5, 9, 5, 7}) insert_segment_boundary(bounds, len, v);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ((std::vector<std::uint64_t>(bounds.begin(), bounds.begin() + len)), (std::vector<std::uint64_t>{5, 7, 9}));
  // 2^32 is one past the last TSID and needs the 64-bit element type. It also fills the fourth
  // slot, so one more distinct boundary must throw.
  insert_segment_boundary(bounds, len, 4294967296ULL);
  EXPECT_EQ(bounds[3], 4294967296ULL);
  EXPECT_THROW(insert_segment_boundary(bounds, len, 1), InternalStop);
}

TEST(WeightEntryListTest, CoalescingPush) {
  TokenSet S = ts({{1, 2}}), T = ts({{2, 3}});
  auto strong_before = S.strong_count();
  WeightEntryList list;
  // An inverted range and an empty set are both ignored. The strong count below shows that neither
  // push kept a handle.
  push_weight_entry(list, 5, 4, S);
  push_weight_entry(list, 0, 3, empty_token_set());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(S.strong_count(), strong_before);
  push_weight_entry(list, 0, 9, S);
  // This run extends the previous one instead of adding an entry, so the list holds a single extra
  // handle to S.
  push_weight_entry(list, 10, 19, S);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].end, 19u);
  EXPECT_EQ(S.strong_count(), strong_before + 1);
  push_weight_entry(list, 20, 29, T);
  push_weight_entry(list, 30, 39, S);
  push_weight_entry(list, 35, 39, S);  // overlap: appended, not merged
  EXPECT_EQ(list.size(), 4u);
  // A gap of one TSID between pushes prevents merging, so 4 + 20 = 24 entries remain and the last
  // starts at 100 + 2 * 19 = 138.
  for (std::uint32_t k = 0; k < 20; ++k) push_weight_entry(list, 100 + 2 * k, 100 + 2 * k, S);
  EXPECT_EQ(list.size(), 24u);
  EXPECT_EQ(list[23].start, 138u);
}

}  // namespace
}  // namespace quarvel::ds
