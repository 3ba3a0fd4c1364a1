#include "import/numeric_range/numeric_range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "import/terminal_matcher.hpp"

namespace quarvel::import::numeric_range {
namespace {

constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();

std::string text_of(const RangeText& result) { return result.ok() ? *result.text : "error: " + result.error; }

TEST(NumericRange, WorkedExamplesAndErrors) {
  struct Case { bool has_lo; std::int64_t lo; bool has_hi; std::int64_t hi; const char* want; };
  const Case cases[] = {
      {true, 5, true, 123, "(([5-9])|(([1-9])[0-9]|(12[0-3]|(1[0-1])[0-9])))"},
      {true, 15, true, 37, "(1[5-9]|3[0-7]|(2)[0-9])"},
      {true, -5, true, 3, "(-([0-5])|([0-3]))"},
      {true, 5, false, 0, "(([5-9])|[1-9][0-9]{1,})"},
      {true, 0, false, 0, "(([0-9])|[1-9][0-9]{1,})"},
      {false, 0, true, -5, "-(([5-9])|[1-9][0-9]{1,})"},
      {true, 3, true, 20, "(([3-9])|(2[0-0]|(1)[0-9]))"},
      {true, 7, true, 7, "(7)"},
      {true, 0, true, 0, "(0)"},
      {true, 9, true, 10, "((9)|(10))"},
      {false, 0, false, 0, "-?(0|[1-9][0-9]*)"},
      {true, 3, true, 2, "error: Invalid range: left (3) > right (2)"},
      {true, 1000000000000000000, false, 0,
       "error: Failed to parse max value for left 1000000000000000000: number too large to fit in target type"},
      {true, MIN64, true, 0, "error: Range bound -9223372036854775808 cannot be negated"},
      {false, 0, true, MIN64, "error: Range bound -9223372036854775808 cannot be negated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(integer_range_regex(c.has_lo, c.lo, c.has_hi, c.hi)), c.want) << c.lo << " " << c.hi;
  }
  EXPECT_EQ(text_of(decimal_range_regex("25", "70", true, false)), "(2[5-9][0-9]*|[3-6][0-9]*)");
  EXPECT_EQ(text_of(decimal_range_regex("25", "250", true, false)), "error: ld and rd must have the same length");
  EXPECT_EQ(text_of(decimal_range_regex("5", "5", true, false)),
            "error: Empty range when ld equals rd and not both inclusive");
  // A proper prefix of the digits lies below them: "2" is under "25".
  EXPECT_EQ(text_of(digit_prefix_range_regex("25", false)), "(2([0-4][0-9]*)?|[0-1][0-9]*)");
  EXPECT_EQ(text_of(digit_prefix_range_regex("25", true)), "(2(5|[0-4][0-9]*)?|[0-1][0-9]*)");
  EXPECT_EQ(text_of(decimal_range_regex("50", "75", true, true)), "(5[0-9]*|[6-6][0-9]*|7(5|[0-4][0-9]*)?)");
  // After equal first digits, stopping is the left bound itself when only zeros follow (0.0 is within 0..0.05).
  EXPECT_EQ(text_of(decimal_range_regex("00", "05", true, true)), "0(0[0-9]*|[1-4][0-9]*|5)?");
  EXPECT_EQ(text_of(decimal_range_regex("00", "05", false, true)), "0(0[0-9]*[1-9]|[1-4][0-9]*|5)");
  EXPECT_EQ(text_of(digit_prefix_range_regex("5", true)), "(5|[0-4][0-9]*)");
  EXPECT_EQ(text_of(digit_prefix_range_regex("", false)), "error: Inclusive flag must be true for an empty string");
  EXPECT_EQ(text_of(digit_prefix_range_regex("0", false)),
            "error: x0 must be greater than 0 for non-inclusive single character");
  EXPECT_EQ(digit_suffix_range_regex("", false), "[0-9]*[1-9]");
  EXPECT_EQ(digit_suffix_range_regex("", true), "[0-9]*");
}

using Matcher = testing::TerminalMatcher;

// Integers in JSON form; the oracle is 128-bit comparison of the exact value.
TEST(NumericRange, IntegerRangeAcceptsExactlyTheValuesInside) {
  std::mt19937_64 rng(27);
  auto pick = [&]() -> std::int64_t {
    switch (rng() % 5) {
      case 0: return static_cast<std::int64_t>(rng() % 41) - 20;
      case 1: return static_cast<std::int64_t>(rng() % 200001) - 100000;
      case 2: return MAX64 - static_cast<std::int64_t>(rng() % 30);
      case 3: return MIN64 + 1 + static_cast<std::int64_t>(rng() % 30);
      default: return static_cast<std::int64_t>(rng());
    }
  };
  for (int round = 0; round < 40; ++round) {
    bool has_lo = rng() % 4 != 0;
    bool has_hi = rng() % 4 != 0;
    std::int64_t lo = pick();
    std::int64_t hi = pick();
    if (has_lo && has_hi && lo > hi) std::swap(lo, hi);
    // One-sided bounds of 19 digits are refused (tested in the table).
    if (has_lo && !has_hi && lo >= 1000000000000000000) lo /= 1000;
    if (has_hi && !has_lo && hi <= -1000000000000000000) hi /= 1000;
    RangeText regex = integer_range_regex(has_lo, lo, has_hi, hi);
    ASSERT_TRUE(regex.ok()) << regex.error;
    Matcher matcher(*regex.text);
    for (int probe = 0; probe < 60; ++probe) {
      __int128 value;
      std::string text;
      switch (probe % 4) {
        case 0: value = has_lo ? static_cast<__int128>(lo) + static_cast<int>(rng() % 5) - 2 : pick(); break;
        case 1: value = has_hi ? static_cast<__int128>(hi) + static_cast<int>(rng() % 5) - 2 : pick(); break;
        default: value = pick(); break;
      }
      if (rng() % 25 == 0) value = (static_cast<__int128>(MAX64) + 1 + (rng() % 100)) * (rng() % 2 ? 1 : -1);
      __int128 magnitude = value < 0 ? -value : value;
      do { text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10))); magnitude /= 10; } while (magnitude);
      if (value < 0) text.insert(text.begin(), '-');
      bool inside = (!has_lo || value >= lo) && (!has_hi || value <= hi);
      EXPECT_EQ(matcher.accepts(text), inside) << *regex.text << " on " << text;
    }
    // Neither a leading zero nor "-0" outside a range that crosses zero.
    EXPECT_FALSE(matcher.accepts("01"));
    bool crosses_zero = (!has_lo || lo <= 0) && (!has_hi || hi >= 0);
    if (!crosses_zero) EXPECT_FALSE(matcher.accepts("-0"));
    // Both bounds around zero: the negative side is built from 0 itself.
    if (has_lo && has_hi && lo < 0 && hi >= 0) EXPECT_TRUE(matcher.accepts("-0"));
  }
}

}  // namespace
}  // namespace quarvel::import::numeric_range
