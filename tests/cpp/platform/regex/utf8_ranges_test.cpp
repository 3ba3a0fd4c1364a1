/*
 * Expands ranges of code points into UTF-8 byte-range sequences and compares them with encodings
 * made one scalar value at a time. check_range builds both sides as sets of byte strings, using
 * expand to list what a sequence matches. Boundary ranges and seeded random ranges go through it,
 * while the whole scalar space is compared as formatted text. The last test covers the text form
 * and the matching of a single sequence.
 */
#include "platform/regex/utf8_ranges.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace quarvel::platform::regex {
namespace {

using Bytes = std::basic_string<std::uint8_t>;

// Every byte string that one sequence matches.
void expand(const Utf8Sequence& seq, std::size_t at, Bytes& prefix, std::set<Bytes>& out) {
  // The prefix holds one byte per position here, so it is a complete match. Each caller pops the
  // byte it pushed, which leaves the shared prefix unchanged on return.
  if (at == seq.length) {
    out.insert(prefix);
    return;
  }
  // The counter is wider than a byte, so a range that ends at 0xFF would still end the loop
  // instead of wrapping to 0.
  for (unsigned b = seq.ranges[at].lo; b <= seq.ranges[at].hi; ++b) {
    prefix.push_back(static_cast<std::uint8_t>(b));
    expand(seq, at + 1, prefix, out);
    prefix.pop_back();
  }
}

// The sequences of [lo, hi] match exactly the encodings of its scalar values,
// each sequence is aligned (its byte product is all valid), and the
// sequences are disjoint and ascending.
void check_range(std::uint32_t lo, std::uint32_t hi) {
  std::vector<Utf8Sequence> seqs = utf8_sequences(lo, hi);
  std::set<Bytes> expected;
  // hi must stay below 0xFFFFFFFF, or c would wrap and the loop would not end. The callers here
  // pass at most 0x10FFFF.
  for (std::uint32_t c = lo; c <= hi; ++c) {
    // Surrogates have no UTF-8 encoding, so a range such as D7FF-E000 expects only its two ends.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::uint8_t buf[4];
    expected.insert(Bytes(buf, encode_utf8(c, buf)));
  }
  std::set<Bytes> matched;
  std::size_t total = 0;
  Bytes previous_last;
  for (const Utf8Sequence& seq : seqs) {
    ASSERT_GE(seq.length, 1);
    ASSERT_LE(seq.length, 4);
    std::set<Bytes> one;
    Bytes prefix;
    expand(seq, 0, prefix, one);
    // Summing the sizes before merging exposes overlaps: a string matched by two sequences counts
    // twice in total but once in matched.
    total += one.size();
    Bytes first = *one.begin();
    // Order is checked only between neighbours of the same encoded length.
    if (!previous_last.empty() && previous_last.size() == first.size()) {
      EXPECT_LT(previous_last, first) << std::hex << lo << "-" << hi;
    }
    previous_last = *one.rbegin();
    matched.insert(one.begin(), one.end());
  }
  EXPECT_EQ(total, matched.size()) << "overlapping sequences for " << std::hex << lo << "-" << hi;
  EXPECT_EQ(matched, expected) << std::hex << lo << "-" << hi;
}

TEST(Utf8RangesTest, SequencesMatchExactlyTheEncodingsOfTheRange) {
  const std::pair<std::uint32_t, std::uint32_t> boundaries[] = {
      {0, 0x7F},       {0x7F, 0x80},     {0x70, 0x90},       {0x7FF, 0x800},     {0x7F0, 0x810},
      {0xFFFF, 0x10000}, {0xFFF0, 0x10010}, {0xD7FF, 0xE000}, {0xD700, 0xE100},   {0xD800, 0xDFFF},
      {0xDFFF, 0xE000}, {0x10FFF0, 0x10FFFF}, {0x61, 0x61},    {0x0, 0x900},       {0xFFC0, 0x10100},
  };
  for (auto [lo, hi] : boundaries) check_range(lo, hi);
  // The fixed seed gives the same 300 ranges on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    std::uint32_t lo = rng() % 0x110000;
    std::uint32_t span = rng() % 3000;
    // Keeps the range inside the code space: lo 0x10FFF0 with span 100 ends at 0x10FFFF.
    std::uint32_t hi = std::min<std::uint32_t>(0x10FFFF, lo + span);
    check_range(lo, hi);
  }
}

TEST(Utf8RangesTest, LargeRangesAreFewAlignedSequences) {
  // The whole scalar space: the well-formed UTF-8 table, in order.
  std::string text;
  for (const Utf8Sequence& seq : utf8_sequences(0, 0x10FFFF)) text += format_utf8_sequence(seq) + "|";
  EXPECT_EQ(text,
            "[\\x00-\\x7f]|[\\xc2-\\xdf][\\x80-\\xbf]|\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|"
            "[\\xe1-\\xec][\\x80-\\xbf][\\x80-\\xbf]|\\xed[\\x80-\\x9f][\\x80-\\xbf]|"
            "[\\xee-\\xef][\\x80-\\xbf][\\x80-\\xbf]|\\xf0[\\x90-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|"
            "[\\xf1-\\xf3][\\x80-\\xbf][\\x80-\\xbf][\\x80-\\xbf]|\\xf4[\\x80-\\x8f][\\x80-\\xbf][\\x80-\\xbf]|");
  EXPECT_TRUE(utf8_sequences(0xD800, 0xDFFF).empty());
  EXPECT_TRUE(utf8_sequences(5, 4).empty());
  // The part above 0x10FFFF is dropped, which leaves one code point and so one sequence.
  EXPECT_EQ(utf8_sequences(0x10FFFF, 0xFFFFFFFF).size(), 1u);
}

TEST(Utf8RangesTest, WriterUsesLowerCaseHex) {
  EXPECT_EQ(format_byte_range({0xAB, 0xAB}), "\\xab");
  EXPECT_EQ(format_byte_range({0x0A, 0xBF}), "[\\x0a-\\xbf]");
  // 0xE9 splits into 3 and 0x29, giving the bytes 0xC0 + 3 = 0xC3 and 0x80 + 0x29 = 0xA9.
  std::vector<Utf8Sequence> e_acute = utf8_sequences(0xE9, 0xE9);
  ASSERT_EQ(e_acute.size(), 1u);
  EXPECT_EQ(format_utf8_sequence(e_acute[0]), "\\xc3\\xa9");
  const std::uint8_t bytes[] = {0xC3, 0xA9};
  EXPECT_TRUE(e_acute[0].matches(bytes, 2));
  EXPECT_FALSE(e_acute[0].matches(bytes, 1));
}

}  // namespace
}  // namespace quarvel::platform::regex
