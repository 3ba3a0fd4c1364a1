/*
 * Checks the regex texts built for numeric ranges in two ways. Tables pin the exact text or error
 * for hand-picked integer and fraction bounds, and the decimal arithmetic behind them for
 * rounding, comparison and neighbours. A randomized test then draws bounds, compiles the resulting
 * regex with TerminalMatcher and compares its verdict on probe integers with a plain 128-bit
 * comparison. The helpers turn 128-bit numbers into decimal text and DecimalInteger, so bounds and
 * probes can pass 64 bits.
 */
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
  // A false flag means that bound is absent and the number beside it carries no meaning. For 5 to
  // 123 the pattern splits by length: [5-9], then 10 to 99, then 12[0-3] or 1[0-1] with a free
  // last digit.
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(integer_range_regex(c.has_lo, c.lo, c.has_hi, c.hi)), c.want) << c.lo << " " << c.hi;
  }
  // The strings are digits after the decimal point, where extra digits never lower the value: from
  // 0.25 up to but excluding 0.70, any tail may follow 25 to 29 or 3 to 6, and nothing may begin
  // with 7.
  EXPECT_EQ(text_of(decimal_range_regex("25", "70", true, false)), "(2[5-9][0-9]*|[3-6][0-9]*)");
  EXPECT_EQ(text_of(decimal_range_regex("25", "250", true, false)), "error: ld and rd must have the same length");
  EXPECT_EQ(text_of(decimal_range_regex("5", "5", true, false)),
            "error: Empty range when ld equals rd and not both inclusive");
  // A proper prefix of the digits lies below them: "2" is under "25".
  EXPECT_EQ(text_of(digit_prefix_range_regex("25", false)), "(2([0-4][0-9]*)?|[0-1][0-9]*)");
  // Inclusive adds just the exact digits 25; 250 still fails, since nothing may follow the 5.
  EXPECT_EQ(text_of(digit_prefix_range_regex("25", true)), "(2(5|[0-4][0-9]*)?|[0-1][0-9]*)");
  EXPECT_EQ(text_of(decimal_range_regex("50", "75", true, true)), "(5[0-9]*|[6-6][0-9]*|7(5|[0-4][0-9]*)?)");
  // After equal first digits, stopping is the left bound itself when only zeros follow (0.0 is within 0..0.05).
  EXPECT_EQ(text_of(decimal_range_regex("00", "05", true, true)), "0(0[0-9]*|[1-4][0-9]*|5)?");
  // With the left bound excluded, stopping after the first 0 is not allowed, and 00 needs a tail
  // ending in a nonzero digit: 001 matches, 000 does not.
  EXPECT_EQ(text_of(decimal_range_regex("00", "05", false, true)), "0(0[0-9]*[1-9]|[1-4][0-9]*|5)");
  EXPECT_EQ(text_of(digit_prefix_range_regex("5", true)), "(5|[0-4][0-9]*)");
  EXPECT_EQ(text_of(digit_prefix_range_regex("", false)), "error: Inclusive flag must be true for an empty string");
  EXPECT_EQ(text_of(digit_prefix_range_regex("0", false)),
            "error: x0 must be greater than 0 for non-inclusive single character");
  EXPECT_EQ(digit_suffix_range_regex("", false), "[0-9]*[1-9]");
  EXPECT_EQ(digit_suffix_range_regex("", true), "[0-9]*");
}

using Matcher = testing::TerminalMatcher;

// Digits come out lowest first and go in at the front; the do-while gives zero its one digit.
// Negating the smallest __int128 would overflow, but magnitudes here stay around 10^30 or below.
std::string text_of_value(__int128 value) {
  std::string text;
  __int128 magnitude = value < 0 ? -value : value;
  do { text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10))); magnitude /= 10; } while (magnitude);
  if (value < 0) text.insert(text.begin(), '-');
  return text;
}

DecimalInteger decimal_of(__int128 value) {
  const std::string text = text_of_value(value);
  return value < 0 ? DecimalInteger{true, text.substr(1)} : DecimalInteger{false, text};
}

TEST(NumericRange, DecimalValuesAndTheirIntegers) {
  struct Case { const char* text; const char* floor; const char* ceiling; };
  // Rounding follows the value, not the digits cut off: -2.5 gives -3 and -2. 1e-400 would
  // underflow to zero as a double, yet its ceiling must be 1.
  const Case cases[] = {
      {"0", "0", "0"}, {"-0.0", "0", "0"}, {"2.5", "2", "3"}, {"-2.5", "-3", "-2"}, {"0.001", "0", "1"},
      {"-0.001", "-1", "0"}, {"1e2", "100", "100"}, {"1.5e+1", "15", "15"}, {"150e-1", "15", "15"},
      {"9223372036854775808", "9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808.5", "-9223372036854775809", "-9223372036854775808"},
      {"99.99e0", "99", "100"}, {"1e-400", "0", "1"},
  };
  for (const Case& c : cases) {
    const DecimalValue value = decimal_value(c.text);
    EXPECT_EQ(floor_integer(value).text(), c.floor) << c.text;
    EXPECT_EQ(ceiling_integer(value).text(), c.ceiling) << c.text;
  }
  EXPECT_EQ(decimal_value("1.50"), decimal_value("15e-1"));
  EXPECT_EQ(compare(decimal_value("-1e3"), decimal_value("-999.5")), -1);
  EXPECT_EQ(compare(decimal_value("0.0"), decimal_value("-0")), 0);
  EXPECT_EQ(compare(decimal_value("12345678901234567891"), decimal_value("1.234567890123456789e19")), 1);
  EXPECT_GE(integer_digit_count(decimal_value("1e999999999999999999999")), std::int64_t{1} << 50);  // saturated
  EXPECT_EQ(next_integer(DecimalInteger{true, "1"}).text(), "0");
  EXPECT_EQ(previous_integer(DecimalInteger{}).text(), "-1");
  EXPECT_EQ(next_integer(DecimalInteger::of(MAX64)).text(), "9223372036854775808");
  EXPECT_EQ(previous_integer(DecimalInteger::of(MIN64)).text(), "-9223372036854775809");
  // MIN64 itself still converts; one step beyond either end gives nullopt.
  EXPECT_EQ(DecimalInteger::of(MIN64).as_int64(), std::optional<std::int64_t>(MIN64));
  EXPECT_EQ(previous_integer(DecimalInteger::of(MIN64)).as_int64(), std::nullopt);
  EXPECT_EQ(next_integer(DecimalInteger::of(MAX64)).as_int64(), std::nullopt);
}

// Integers in JSON form; the oracle is 128-bit comparison of the exact value.
// Bounds reach 30 digits, past the 64-bit range on both sides.
TEST(NumericRange, IntegerRangeAcceptsExactlyTheValuesInside) {
  std::mt19937_64 rng(27);
  constexpr __int128 E30 = static_cast<__int128>(1000000000000000) * 1000000000000000;
  auto pick = [&]() -> __int128 {
    switch (rng() % 7) {
      case 0: return static_cast<std::int64_t>(rng() % 41) - 20;
      case 1: return static_cast<std::int64_t>(rng() % 200001) - 100000;
      case 2: return MAX64 - static_cast<std::int64_t>(rng() % 30);
      case 3: return static_cast<__int128>(MIN64) + static_cast<std::int64_t>(rng() % 30) - 15;
      // The shift widens a 64-bit draw to 96 bits before the modulo; unshifted, it could not
      // exceed 20 digits.
      case 4: return (static_cast<__int128>(rng()) << 32) % E30 * (rng() % 2 ? 1 : -1);
      case 5: return static_cast<__int128>(MAX64) + static_cast<std::int64_t>(rng() % 30) - 15;
      default: return static_cast<std::int64_t>(rng());
    }
  };
  for (int round = 0; round < 60; ++round) {
    bool has_lo = rng() % 4 != 0;
    bool has_hi = rng() % 4 != 0;
    __int128 lo = pick();
    __int128 hi = pick();
    // Reversed bounds are reported as an error, which would stop the test below, so they are put
    // in order before low and high are built from them.
    if (has_lo && has_hi && lo > hi) std::swap(lo, hi);
    std::optional<DecimalInteger> low, high;
    if (has_lo) low = decimal_of(lo);
    if (has_hi) high = decimal_of(hi);
    RangeText regex = integer_range_regex(low, high);
    ASSERT_TRUE(regex.ok()) << regex.error;
    Matcher matcher(*regex.text);
    for (int probe = 0; probe < 60; ++probe) {
      __int128 value;
      // Half the probes fall within two of a bound, where an off-by-one would show: lo = 15 is
      // probed with 13 to 17. An absent bound falls back to a free draw.
      switch (probe % 4) {
        case 0: value = has_lo ? lo + static_cast<int>(rng() % 5) - 2 : pick(); break;
        case 1: value = has_hi ? hi + static_cast<int>(rng() % 5) - 2 : pick(); break;
        default: value = pick(); break;
      }
      if (rng() % 25 == 0) value = (static_cast<__int128>(MAX64) + 1 + (rng() % 100)) * (rng() % 2 ? 1 : -1);
      const std::string text = text_of_value(value);
      bool inside = (!has_lo || value >= lo) && (!has_hi || value <= hi);
      EXPECT_EQ(matcher.accepts(text), inside) << *regex.text << " on " << text;
    }
    // Neither a leading zero nor "-0" outside a range that crosses zero.
    EXPECT_FALSE(matcher.accepts("01"));
    // An absent bound counts as open, and a bound of exactly 0 counts as crossing, so "-0" goes
    // unchecked for a range such as 0 to 5.
    bool crosses_zero = (!has_lo || lo <= 0) && (!has_hi || hi >= 0);
    if (!crosses_zero) EXPECT_FALSE(matcher.accepts("-0"));
    // Both bounds around zero: the negative side is built from 0 itself.
    if (has_lo && has_hi && lo < 0 && hi >= 0) EXPECT_TRUE(matcher.accepts("-0"));
  }
}

}  // namespace
}  // namespace quarvel::import::numeric_range
