/*
 * Checks how tokens are sorted into character-type buckets and how a vocabulary is cut into parts.
 * Tables fix the bucket of single tokens; the later tests split small vocabularies and compare the
 * parts, their id lists and their byte adjacency with separately computed values. Character-type
 * parts are indexed by the numeric value of the bucket, and entries keep the token ids of the full
 * vocabulary.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/char_type_partition.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using B = CharTypeBucket;

// One token with its bucket when the second argument of classify_token_char_type is true and when
// it is false. In the table the two differ only where the first is ValueStart or QuotedKey:
// without the setting " null" falls back to AsciiWord and "[true" to MixedWord.
struct BucketCase {
  std::string token;
  B with_boundary;
  B without_boundary;
};

TEST(CharTypePartition, TokenBucketsWithAndWithoutTheStructuralBoundarySetting) {
  // Near misses mark the borders: "}}" is Structural but "{{" is ShortOther, and runs of spaces or
  // dots change from ShortOther to LongOther between 8 and 9. "\xFF" "a" needs two literals, since
  // a hex escape would read the a as another digit.
  const std::vector<BucketCase> cases = {
      {"", B::ShortOther, B::ShortOther},
      {" ", B::ShortOther, B::ShortOther},
      {"\"", B::ShortOther, B::ShortOther},
      {"{", B::ShortOther, B::ShortOther},
      {"}", B::ShortOther, B::ShortOther},
      {"null", B::AsciiWord, B::AsciiWord},
      {"t", B::AsciiWord, B::AsciiWord},
      {"nullable", B::AsciiWord, B::AsciiWord},
      {" null", B::ValueStart, B::AsciiWord},
      {" t", B::ValueStart, B::AsciiWord},
      {" nullable", B::ValueStart, B::AsciiWord},
      {"[true", B::ValueStart, B::MixedWord},
      {" -", B::ValueStart, B::MixedWord},
      {"\"name", B::QuotedKey, B::MixedWord},
      {"\"_x", B::QuotedKey, B::MixedWord},
      {"\"1", B::MixedWord, B::MixedWord},
      {" \"a", B::MixedWord, B::MixedWord},
      {"-", B::MixedWord, B::MixedWord},
      {"+", B::MixedWord, B::MixedWord},
      {" +", B::MixedWord, B::MixedWord},
      {"1.5", B::MixedWord, B::MixedWord},
      {"123", B::Numeric, B::Numeric},
      {" 123", B::Numeric, B::Numeric},
      {"_", B::AsciiWord, B::AsciiWord},
      {"x\xC2\xB2", B::AsciiWord, B::AsciiWord},
      {"\xD0\xBC\xD0\xB8\xD1\x80", B::UnicodeWord, B::UnicodeWord},
      {"True", B::AsciiWord, B::AsciiWord},
      {"}}", B::Structural, B::Structural},
      {"]]", B::Structural, B::Structural},
      {"}\n", B::Structural, B::Structural},
      {",\n", B::Structural, B::Structural},
      {"{{", B::ShortOther, B::ShortOther},
      {"::", B::ShortOther, B::ShortOther},
      {std::string(8, ' '), B::ShortOther, B::ShortOther},
      {std::string(9, ' '), B::LongOther, B::LongOther},
      {std::string(9, ','), B::LongOther, B::LongOther},
      {std::string(8, '.'), B::ShortOther, B::ShortOther},
      {std::string(9, '.'), B::LongOther, B::LongOther},
      {"\xFF" "a", B::MixedWord, B::MixedWord},
      {"\xFF\xFE\xFD", B::ShortOther, B::ShortOther},
      {"\xFF\xFE\xFD\xFF\xFE\xFD\xFF\xFE\xFD", B::LongOther, B::LongOther},
      {"\xFF" "\"", B::Structural, B::Structural},
  };
  for (const BucketCase& c : cases) {
    EXPECT_EQ(classify_token_char_type(c.token, true), c.with_boundary) << "'" << c.token << "'";
    EXPECT_EQ(classify_token_char_type(c.token, false), c.without_boundary) << "'" << c.token << "'";
  }
}

// A fragment is either the beginning of a lowercase keyword or a whole keyword with more word
// characters behind it. "nullable" passes because "null" is complete, while "nulx" leaves the
// keyword before its fourth letter.
TEST(CharTypePartition, KeywordFragments) {
  for (const char* yes : {"t", "fals", "null", "nullable", "true1"}) EXPECT_TRUE(is_json_keyword_fragment(yes)) << yes;
  for (const char* no : {"", "True", "nx", "nulx", "nu-"}) EXPECT_FALSE(is_json_keyword_fragment(no)) << no;
}

// The ids have gaps and "null" stands under both 3 and 6, so confusing an id with a position, or
// merging tokens of equal bytes, shows up in the tests.
std::shared_ptr<const ds::Vocab> mixed_vocab() {
  return ds::vocab_from_pairs({{3, "null"}, {5, "{"}, {6, "null"}, {7, "123"}, {9, "ab"}, {12, "}}"}, {40, "a\"b"}});
}

TEST(CharTypePartition, NinePartitionsHoldEveryTokenOnceUnderItsGlobalId) {
  auto vocab = mixed_vocab();
  VocabPartitionList parts = partition_vocab_char_type(*vocab);
  ASSERT_EQ(parts->partitions.size(), CHAR_TYPE_BUCKET_COUNT);
  EXPECT_EQ(partition_vocab_char_type(*vocab), parts);  // cached: the same shared list
  const auto ids = partition_vocab_char_type_ids(*vocab);
  // A multiset keeps repeats, so a token that landed in two parts would appear as an extra id.
  std::multiset<std::uint32_t> seen;
  for (std::size_t c = 0; c < CHAR_TYPE_BUCKET_COUNT; ++c) {
    const ds::Vocab& part = *parts->partitions[c];
    std::vector<std::uint32_t> part_ids;
    for (const ds::VocabEntry& e : part.entries()) {
      seen.insert(e.token_id);
      part_ids.push_back(e.token_id);
      EXPECT_EQ(*vocab->token_bytes(e.token_id), e.bytes);
      EXPECT_EQ(static_cast<std::size_t>(classify_token_char_type(e.bytes)), c);
    }
    EXPECT_EQ(part_ids, ids[c]);
    // Pre-seeded adjacency equals what a scan of the partition would build.
    auto seeded = get_or_build_vocab_byte_adjacency(part);
    auto copy = ds::vocab_from_pairs([&] {
      ds::VocabPairs p;
      for (const ds::VocabEntry& e : part.entries()) p.emplace_back(e.token_id, e.bytes);
      return p;
    }());
    auto scanned = get_or_build_vocab_byte_adjacency(*copy);
    EXPECT_EQ(seeded->present, scanned->present);
    EXPECT_EQ(seeded->follows, scanned->follows);
  }
  EXPECT_EQ(seen, (std::multiset<std::uint32_t>{3, 5, 6, 7, 9, 12, 40}));
  EXPECT_TRUE(parts->partitions[static_cast<std::size_t>(B::UnicodeWord)]->empty());
  const ds::Vocab& ascii = *parts->partitions[static_cast<std::size_t>(B::AsciiWord)];
  EXPECT_EQ(ascii.size(), 3u);  // both ids of "null" keep their own entries
}

// Tries all 256 by 256 byte pairs. follows[x] holds y when y comes directly after x inside one
// token: "null" gives n-u, u-l and l-l, while the single byte "{" is present but adds no pair.
TEST(CharTypePartition, ByteAdjacencyAgainstPairScan) {
  auto vocab = mixed_vocab();
  auto adj = get_or_build_vocab_byte_adjacency(*vocab);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(l1::byte_set_contains(adj->present, x), std::string("null{123ab}\"").find(char(x)) != std::string::npos);
    for (int y = 0; y < 256; ++y) {
      bool want = false;
      for (const ds::VocabEntry& e : vocab->entries()) {
        // With i + 1 on the left an empty token skips the loop, where size() - 1 would wrap around
        // to a huge bound.
        for (std::size_t i = 0; i + 1 < e.bytes.size(); ++i) want |= e.bytes[i] == char(x) && e.bytes[i + 1] == char(y);
      }
      ASSERT_EQ(l1::byte_set_contains(adj->follows[x], y), want) << x << " " << y;
    }
  }
}

// The list {42, 7, 99, 7} yields entries 7 and 42: ordered by id, the repeated 7 taken once, the
// unknown 99 left out. Id 42 is in the third list as well, so these parts may overlap, unlike the
// character-type ones.
TEST(VocabPartitions, IdListsKeepGlobalIdsSkipAbsentIdsAndKeepEmptyParts) {
  auto vocab = ds::vocab_from_pairs({{7, "a"}, {42, "b"}, {50, "c"}});
  auto list = vocab_partitions_from_id_lists(*vocab, {{42, 7, 99, 7}, {}, {50, 42}});
  ASSERT_EQ(list->partitions.size(), 3u);
  const auto& p0 = list->partitions[0]->entries();
  ASSERT_EQ(p0.size(), 2u);
  EXPECT_EQ(p0[0].token_id, 7u);
  EXPECT_EQ(p0[1].token_id, 42u);
  EXPECT_EQ(p0[1].bytes, "b");
  EXPECT_TRUE(list->partitions[1]->empty());
  EXPECT_EQ(list->partitions[2]->size(), 2u);
  EXPECT_EQ(list->partitions[0]->artifact_count(), 0u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
