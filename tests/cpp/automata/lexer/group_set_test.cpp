/*
 * Compares GroupSet, a set of ids below a fixed universe length, with a std::set holding the same
 * members. The set has two storage forms, words for small or dense sets and ids for the rest, and
 * the tests check that the form follows from length and member count alone. Random members are
 * drawn for each entry of SHAPES, an operation is applied to both sides, and expect_holds then
 * compares what the readers report. Separate tests fix the treatment of ids past the universe,
 * word masks and copies that share storage.
 */
#include "automata/lexer/group_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/errors.hpp"

namespace quarvel::automata::lexer {
namespace {

// Universes on both sides of the word-form bound, densities on both sides
// of the member-per-32-ids rule.
struct Shape {
  // Valid ids run from 0 to len - 1.
  std::uint64_t len;
  // Must not exceed len: random_members draws until it has this many distinct ids and would
  // otherwise not finish.
  std::uint64_t members;
};
// For 20000 ids the density rule turns between the last two counts: 600 * 32 = 19200 is below
// 20000 and keeps the id form, while 700 * 32 = 22400 reaches it and takes the word form.
constexpr Shape SHAPES[] = {{0, 0}, {70, 9}, {GROUP_SET_WORDS_LEN, 3}, {GROUP_SET_WORDS_LEN + 1, 3},
                            {20000, 1}, {20000, 600}, {20000, 700}, {100000, 5000}};

std::set<std::uint32_t> random_members(std::mt19937& rng, const Shape& shape) {
  std::set<std::uint32_t> out;
  // With no valid ids, len - 1 would wrap to a huge upper bound for the distribution.
  if (shape.len == 0) return out;
  std::uniform_int_distribution<std::uint32_t> id(0, static_cast<std::uint32_t>(shape.len - 1));
  while (out.size() < shape.members) out.insert(id(rng));
  return out;
}

ds::BitSet words_of(std::uint64_t len, const std::set<std::uint32_t>& members) {
  ds::BitSet bits = ds::bitset_new_zeroed(len);
  for (std::uint32_t g : members) bits.set_bit(g);
  return bits;
}

// Everything a reader can ask agrees with the reference members.
void expect_holds(const GroupSet& set, std::uint64_t len, const std::set<std::uint32_t>& members) {
  // The ASSERT macros leave this helper at the first mismatch, so the later, more detailed reads
  // run only once length and count agree.
  ASSERT_EQ(set.len(), len);
  ASSERT_EQ(set.popcount(), members.size());
  ASSERT_EQ(set.is_empty(), members.empty());
  std::vector<std::uint64_t> expected(members.begin(), members.end());
  ASSERT_EQ(set.members(), expected);
  ASSERT_EQ(set.first(), members.empty() ? std::nullopt : std::optional<std::uint32_t>(*members.begin()));
  for (std::uint32_t g : members) ASSERT_TRUE(set.contains(g));
  // len is the first id outside the universe.
  ASSERT_FALSE(set.contains(len));
  const ds::BitSet bits = words_of(len, members);
  ASSERT_EQ(set.to_bitset(), bits);
  ASSERT_EQ(set.word_count(), bits.words.size());
  for (std::uint64_t w = 0; w < bits.words.size(); ++w) ASSERT_EQ(set.word(w), bits.words[w]) << w;
  // The word form is held exactly when the universe is small or the set dense.
  const bool words = len <= GROUP_SET_WORDS_LEN || members.size() * 32 >= len;
  ASSERT_EQ(set.dense() != nullptr, words);
}

TEST(GroupSet, EveryRouteToOneSetGivesOneValue) {
  std::mt19937 rng(7);
  for (const Shape& shape : SHAPES) {
    SCOPED_TRACE(std::to_string(shape.len) + "/" + std::to_string(shape.members));
    const std::set<std::uint32_t> members = random_members(rng, shape);
    const std::vector<std::uint32_t> sorted(members.begin(), members.end());
    std::vector<std::uint32_t> shuffled(sorted);
    // Every id appears twice and in random order, so from_ids and insert have to cope with
    // duplicates and unsorted input.
    shuffled.insert(shuffled.end(), sorted.begin(), sorted.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    GroupSet inserted(shape.len);
    for (std::uint32_t g : shuffled) inserted.insert(g);
    const GroupSet routes[] = {GroupSet::from_bits(words_of(shape.len, members)),
                               GroupSet::from_sorted_ids(shape.len, sorted), GroupSet::from_ids(shape.len, shuffled),
                               inserted};
    for (const GroupSet& set : routes) {
      expect_holds(set, shape.len, members);
      // Sets reached by different routes must be equal and hash alike, otherwise equal sets could
      // land under separate keys in a hash map.
      EXPECT_EQ(set, routes[0]);
      EXPECT_EQ(GroupSetHash{}(set), GroupSetHash{}(routes[0]));
    }
  }
}

TEST(GroupSet, UnionsAndRemovalsMatchTheReference) {
  std::mt19937 rng(11);
  for (const Shape& shape : SHAPES) {
    for (const Shape& other_shape : SHAPES) {
      // Only universes of equal length are paired here. The three shapes of 20000 ids still mix
      // sparse and dense operands.
      if (other_shape.len != shape.len) continue;
      SCOPED_TRACE(std::to_string(shape.len) + ": " + std::to_string(shape.members) + " | " +
                   std::to_string(other_shape.members));
      std::set<std::uint32_t> mine = random_members(rng, shape);
      const std::set<std::uint32_t> theirs = random_members(rng, other_shape);
      GroupSet set = GroupSet::from_sorted_ids(shape.len, {mine.begin(), mine.end()});
      const GroupSet other = GroupSet::from_sorted_ids(shape.len, {theirs.begin(), theirs.end()});
      const std::size_t before = mine.size();
      mine.insert(theirs.begin(), theirs.end());
      // union_with reports whether it added anything. The repeated union below must return false,
      // as its members are already present.
      EXPECT_EQ(set.union_with(other), mine.size() != before);
      expect_holds(set, shape.len, mine);
      EXPECT_FALSE(set.union_with(other));
      // Removing members can move a set back to the id form.
      for (std::uint32_t g : theirs) {
        // With 600 and 700 members in 20000, the union has at least 700 and is held as words;
        // taking the 700 out leaves at most 600, so the set must return to ids.
        set.remove(g);
        mine.erase(g);
      }
      expect_holds(set, shape.len, mine);
    }
  }
}

// Cutting a set in place gives the set a fresh cut builds, in either form:
// a dense wide set can fall to the id form, a sparse one rise to words.
TEST(GroupSet, TruncateInPlaceEqualsTruncated) {
  std::mt19937 rng(13);
  for (const Shape& shape : SHAPES) {
    const std::set<std::uint32_t> members = random_members(rng, shape);
    // The small lengths sit around the edge of the first 64-bit word, and the GROUP_SET_WORDS_LEN
    // pair around the switch of form.
    for (const std::uint64_t len : {shape.len, shape.len / 2 + 1, std::uint64_t{GROUP_SET_WORDS_LEN + 1},
                                    std::uint64_t{GROUP_SET_WORDS_LEN}, std::uint64_t{65}, std::uint64_t{64},
                                    std::uint64_t{1}, std::uint64_t{0}}) {
      // Truncation can only shorten; a longer length stops with an error, as the end of the test
      // checks.
      if (len > shape.len) continue;
      SCOPED_TRACE(std::to_string(shape.len) + "/" + std::to_string(shape.members) + " to " + std::to_string(len));
      const GroupSet whole = GroupSet::from_sorted_ids(shape.len, {members.begin(), members.end()});
      GroupSet cut = whole;
      cut.truncate(len);
      // lower_bound finds the first id at or past len, so the range before it holds the members
      // that survive. The min keeps len from wrapping in the 32-bit cast.
      expect_holds(cut, len, {members.begin(), members.lower_bound(static_cast<std::uint32_t>(std::min<std::uint64_t>(len, UINT32_MAX)))});
      EXPECT_EQ(cut, whole.truncated(len));
      EXPECT_EQ(GroupSetHash{}(cut), GroupSetHash{}(whole.truncated(len)));
    }
  }
  GroupSet set(10);
  EXPECT_THROW(set.truncate(11), InternalStop);
}

TEST(GroupSet, IdsOutsideTheUniverseAreNeverMembers) {
  const std::uint64_t len = 10000;
  GroupSet set(len);
  // insert silently ignores an id outside the universe, while set_bit treats the same id as an
  // error.
  set.insert(len);
  set.insert(len + 64);
  EXPECT_TRUE(set.is_empty());
  EXPECT_THROW(set.set_bit(len), InternalStop);
  EXPECT_EQ(GroupSet::from_sorted_ids(len, {3, 9999, 10000, 20000}).members(), (std::vector<std::uint64_t>{3, 9999}));
  // A word form with a bit past its length and a word short.
  ds::BitSet bits{{0, 0b1001}, 70};
  // Word 1 covers ids 64 to 127, but length 70 admits only up to 69. Bits 0 and 3 give 64 and 67;
  // bit 10 would be 74 and must be dropped.
  bits.words[1] |= std::uint64_t{1} << 10;
  EXPECT_EQ(GroupSet::from_bits(bits).members(), (std::vector<std::uint64_t>{64, 67}));
  // One word is given for 200 ids; the missing ones count as zero.
  EXPECT_EQ(GroupSet::from_bits(ds::BitSet{{1}, 200}).members(), (std::vector<std::uint64_t>{0}));
  // Wider sets take only their members below the universe.
  GroupSet narrow(100);
  narrow.union_with(GroupSet::from_sorted_ids(len, {5, 99, 100, 5000}));
  EXPECT_EQ(narrow.members(), (std::vector<std::uint64_t>{5, 99}));
  EXPECT_EQ(GroupSet::from_sorted_ids(len, {5, 99, 100, 5000}).truncated(100), narrow);
}

TEST(GroupSet, MeetsWordsReadsMissingWordsAsZero) {
  const GroupSet sparse = GroupSet::from_sorted_ids(10000, {70, 9000});
  // Id 70 is bit 6 of word 1, as 64 + 6 = 70. Id 9000 lies in word 140, beyond the two words
  // given, and so cannot match.
  EXPECT_TRUE(sparse.meets_words(std::vector<std::uint64_t>{0, 1u << 6}));
  // Every bit is set but that of id 70, so a hit here would mean a wrong word or bit index.
  EXPECT_FALSE(sparse.meets_words(std::vector<std::uint64_t>{~0ull, ~0ull ^ (1u << 6)}));
  const GroupSet words = GroupSet::from_sorted_ids(100, {70});
  EXPECT_TRUE(words.meets_words(std::vector<std::uint64_t>{0, 1u << 6}));
  EXPECT_FALSE(words.meets_words(std::vector<std::uint64_t>{~0ull}));
}

// Copies share their members until one changes: every change, in either
// form, leaves the set it was copied from (and its other copies) as it was,
// and a change that adds or removes nothing keeps the copy equal.
TEST(GroupSet, ChangingACopyLeavesTheOriginalAlone) {
  std::mt19937 rng(17);
  struct Change {
    const char* name;
    // Each function applies one change to the set and to the reference members, and the two must
    // stay in step. The last argument is a random id that may already be a member.
    void (*apply)(GroupSet&, std::set<std::uint32_t>&, std::uint32_t);
  };
  const Change changes[] = {
      {"insert", [](GroupSet& s, std::set<std::uint32_t>& m, std::uint32_t g) { s.insert(g); m.insert(g); }},
      {"insert present",
       [](GroupSet& s, std::set<std::uint32_t>& m, std::uint32_t) {
         if (!m.empty()) s.insert(*m.begin());
       }},
      {"remove",
       [](GroupSet& s, std::set<std::uint32_t>& m, std::uint32_t) {
         if (m.empty()) return;
         s.remove(*m.rbegin());
         m.erase(std::prev(m.end()));
       }},
      {"union",
       [](GroupSet& s, std::set<std::uint32_t>& m, std::uint32_t g) {
         // The one-member operand is built with the same universe as s, so g is not cut off.
         s.union_with(GroupSet::from_sorted_ids(s.len(), {g}));
         m.insert(g);
       }},
      {"union of itself", [](GroupSet& s, std::set<std::uint32_t>&, std::uint32_t) { s.union_with(GroupSet(s)); }},
      {"truncate",
       [](GroupSet& s, std::set<std::uint32_t>& m, std::uint32_t) {
         const std::uint64_t len = s.len() / 2;
         s.truncate(len);
         m.erase(m.lower_bound(static_cast<std::uint32_t>(len)), m.end());
       }},
  };
  for (const Shape& shape : SHAPES) {
    // An empty universe has no id to draw for g below.
    if (shape.len == 0) continue;
    for (const Change& change : changes) {
      SCOPED_TRACE(std::to_string(shape.len) + "/" + std::to_string(shape.members) + " " + change.name);
      const std::set<std::uint32_t> members = random_members(rng, shape);
      const GroupSet original = GroupSet::from_sorted_ids(shape.len, {members.begin(), members.end()});
      // A further holder of the same members, which shows that a change to one copy reaches
      // neither the original nor its other copies.
      const GroupSet second = original;
      GroupSet copy = original;
      std::set<std::uint32_t> expected = members;
      const std::uint32_t g = std::uniform_int_distribution<std::uint32_t>(
          0, static_cast<std::uint32_t>(shape.len - 1))(rng);
      change.apply(copy, expected, g);
      expect_holds(copy, copy.len(), expected);
      expect_holds(original, shape.len, members);
      expect_holds(second, shape.len, members);
      // Equality depends on universe length as well as members: truncate halves the length and
      // must give an unequal set even if no member was lost. Inserting an id already present must
      // leave the copy equal.
      EXPECT_EQ(copy == original, copy.len() == shape.len && expected == members);
    }
  }
}

}  // namespace
}  // namespace quarvel::automata::lexer
