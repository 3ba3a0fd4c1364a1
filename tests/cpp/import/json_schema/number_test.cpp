/*
 * Tests number lowering at three levels: the text helpers for bounds, ranges and multiples, the
 * expression lower_number chooses, and the texts the results accept. Fixed tables pin exact
 * regexes and error messages. Two randomized tests run results through TerminalMatcher and compare
 * the verdicts with a separate model that works on decimal digit strings, so rounding in doubles
 * cannot blur a comparison. There random_bound and random_text supply the input, decimal_of splits
 * it, and inside and multiple_text give the expected answer.
 */
#include "import/json_schema/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "import/json_schema/object/expr_builders.hpp"
#include "import/terminal_matcher.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using testing::TerminalMatcher;
using std::nullopt;

// Serves both as a bound that must be refused and as a direction for nextafter.
constexpr double INF = std::numeric_limits<double>::infinity();

// Folds both outcomes into one string, so a table can list errors beside regexes. The text is read
// only once ok() holds.
std::string range_text_of(const RangeText& result) { return result.ok() ? *result.text : "error: " + result.error; }

TEST(NumberMultiple, ToleranceOfTheQuotient) {
  struct Case { double value; double step; bool want; };
  // The quotient is compared with its nearest integer, within 1e-9. With a step of 1 the quotient
  // is the value itself, so the small offsets probe that limit directly.
  const Case cases[] = {
      {6, 2, true}, {7, 2, false}, {-6, 3, true}, {-7, 3, false}, {0, 7, true},
      {0.3, 0.1, true},            // 2.9999999999999996: far inside the tolerance
      {3, 0.5, true}, {2.5, 0.5, true}, {2.75, 0.5, false},
      {1.5, 1, false},             // a half is rounded away, never a multiple
      {-1.5, 1, false},
      {1 + 1e-10, 1, true},        // inside the tolerance
      {1 + 2e-9, 1, false},        // outside it
      {1e-9, 1, true},             // exactly the tolerance passes
      {1.0000001e-9, 1, false},
      {1e300, 1e-300, true},       // the quotient overflows: every value is a multiple
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_multiple_of(c.value, c.step), c.want) << c.value << " / " << c.step;
}

TEST(NumberTexts, DisplayFormAndIntegerPart) {
  struct Case { double value; const char* want; };
  // The form has no exponent and uses the shortest digits that identify the double, so 1e23 prints
  // as a 1 with 23 zeros although the stored value is slightly smaller. No double holds
  // 9007199254740993, which is 2^53 + 1, so that literal is already rounded to the value shown.
  const Case cases[] = {{2.0, "2"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"},
                        {1e23, "100000000000000000000000"}, {123.456, "123.456"}, {1.5e-7, "0.00000015"},
                        {-0.0, "-0"}, {9007199254740993.0, "9007199254740992"}};
  for (const Case& c : cases) EXPECT_EQ(number_display_form(c.value), c.want);
  EXPECT_EQ(range_text_of(decimal_integer_part("123.45", "left")), "123");
  // 10^19 exceeds the signed 64-bit maximum of about 9.22e18. The second argument names the side
  // in the message.
  EXPECT_EQ(range_text_of(decimal_integer_part("10000000000000000000", "right")),
            "error: Failed to parse right integer part: number too large to fit in target type");
  EXPECT_EQ(decimal_fraction_digits("123.45"), "45");
  EXPECT_EQ(decimal_fraction_digits("7"), "");
}

TEST(NumberTexts, RangeTexts) {
  // The fields follow the argument order of number_range_regex. The wanted text is compared
  // literally, so a regex of equal meaning but another shape fails here; meaning is tested by the
  // random ranges further down.
  struct Case { std::optional<double> lo; std::optional<double> hi; bool lo_in; bool hi_in; const char* want; };
  // Open ends are split by digit count: from 123.4 on, one part covers three-digit integer parts
  // and [1-9][0-9]{3,} takes longer ones. This is why 5e18 fails on a right side nobody passed:
  // the end of its nineteen digits is 10^19. An exclusive whole bound demands a nonzero fraction
  // digit, as in 2\.[0-9]*[1-9]0* for values above 2. Negative ranges are built from magnitudes,
  // so -5 up to but excluding -2 is a minus before the range from above 2 to 5.
  const Case cases[] = {
      {nullopt, nullopt, true, true, "-?(0|[1-9][0-9]*)(\\.[0-9]+)?"},
      {0, nullopt, true, true, "((([0-9])(\\.[0-9]+)?)|[1-9][0-9]{1,}(\\.[0-9]+)?)"},
      {123.4, nullopt, true, true,
       "(((123\\.[4-9][0-9]*)|((12[4-9]|(1[3-9]|([2-9])[0-9])[0-9])(\\.[0-9]+)?))|[1-9][0-9]{3,}(\\.[0-9]+)?)"},
      {1e20, nullopt, true, true, "error: Invalid range: left (100000000000000000000) > right (10000000000000000000)"},
      {2.5, 2.5, true, true, "(2\\.50*)"},
      {2.5, 2.5, true, false, "error: Empty range when left equals right and not both inclusive"},
      {3, 1, false, true, "error: Invalid range: left (3) > right (1)"},
      {-5, -2, true, false, "(-((2\\.[0-9]*[1-9]0*)|(([3-4])(\\.[0-9]+)?)|5(\\.0+)?))"},
      {-1, 0, true, false, "(-((0\\.[0-9]*[1-9]0*)|1(\\.0+)?))"},
      {nullopt, 0, true, true,
       "(-(((0\\.[0-9]*[1-9]0*)|(([1-9])(\\.[0-9]+)?))|[1-9][0-9]{1,}(\\.[0-9]+)?)|0(\\.0+)?)"},
      {0.5, 0.75, true, true, "(0\\.(5[0-9]*|[6-6][0-9]*|7(5|[0-4][0-9]*)?)0*)"},
      {2, 2.5, true, true, "(2(\\.(0[0-9]*|[1-4][0-9]*|5)0*)?)"},
      {2, 2.5, false, true, "(2\\.(0[0-9]*[1-9]|[1-4][0-9]*|5)0*)"},
      {INF, nullopt, true, true, "error: Infinite numbers not supported"},
      {nullopt, -INF, true, true, "error: Infinite numbers not supported"},
      {5e18, nullopt, true, true, "error: Failed to parse right integer part: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    // NAN marks an absent bound in the failure output.
    EXPECT_EQ(range_text_of(number_range_regex(c.lo, c.hi, c.lo_in, c.hi_in)), c.want)
        << (c.lo ? *c.lo : NAN) << " " << (c.hi ? *c.hi : NAN);
  }
}

TEST(NumberTexts, MultipleTexts) {
  EXPECT_EQ(power_of_ten_multiple_regex(1, false), "(0|[1-9][0-9]*)");
  EXPECT_EQ(power_of_ten_multiple_regex(1, true), "-?(0|[1-9][0-9]*)");
  // The digits before the fixed zeros start with a nonzero one, so 25000 matches and 000 does not.
  // The second argument admits the minus sign.
  EXPECT_EQ(power_of_ten_multiple_regex(1000, true), "-?(0|[1-9][0-9]*000)");
  EXPECT_EQ(power_of_ten_multiple_regex(1e19, false), "(0|[1-9][0-9]*0000000000000000000)");
  for (double none : {7.0, 20.0, 0.5, 1e20, INF}) EXPECT_EQ(power_of_ten_multiple_regex(none, true), nullopt) << none;

  struct Case { double step; const char* fraction; };
  // An alternative is a fraction with optional zeros up to the width of the step. For 0.25 the
  // width is 2: zero may be 0 or 00, a half 5 or 50, while 25 and 75 are already full. Where any
  // digits form a multiple, as for 0.1 and 0.001, a digit class replaces the list.
  const Case cases[] = {{0.25, "0{1,2}|25|50{0,1}|75"}, {0.1, "[0-9]"}, {0.001, "[0-9]{1,3}"},
                        {0.5, "0|5"}, {0.2, "0|2|4|6|8"},
                        {0.125, "0{1,3}|125|250{0,1}|375|50{0,2}|625|750{0,1}|875"}};
  for (const Case& c : cases) {
    EXPECT_EQ(fraction_multiple_regex(c.step, false), std::string("(?:0|[1-9][0-9]*)(?:\\.(?:") + c.fraction + "))?");
    EXPECT_EQ(fraction_multiple_regex(c.step, true), std::string("-?(?:0|[1-9][0-9]*)(?:\\.(?:") + c.fraction + "))?");
  }
  // The same fractions must fit after any integer part, which requires a step that divides 1. With
  // 0.3 this fails: 1.2 is a multiple but 0.2 is not.
  for (double none : {0.0004, 0.3, 2.0, 1.5, 0.0, -0.5, 5e-324}) EXPECT_EQ(fraction_multiple_regex(none, false), nullopt) << none;

  using Strings = std::vector<std::string>;
  EXPECT_EQ(fraction_digit_alternatives({"0", "2", "5"}, {0, 10, 1}), (Strings{"0", "2", "5"}));
  // The last number in braces is the width. At width 3, 25 has room for one more zero and 5 for
  // two.
  EXPECT_EQ(fraction_digit_alternatives({"0", "125", "25", "5"}, {0, 1000, 3}),
            (Strings{"0{1,3}", "125", "250{0,1}", "50{0,2}"}));

  TerminalMatcher quarters(*fraction_multiple_regex(0.25, false));
  for (const char* good : {"1.0", "1.00", "1.25", "1.5", "1.50", "1.75", "0", "12"}) EXPECT_TRUE(quarters.accepts(good)) << good;
  // 1.500 and 1.250 equal multiples in value but have three fraction digits, one more than the
  // step.
  for (const char* bad : {"1.3", "1.500", "1.", "-1.25", "01.5", "1.250"}) EXPECT_FALSE(quarters.accepts(bad)) << bad;
}

TEST(NumberLowering, IntegerShapes) {
  auto literals = [](std::vector<std::int64_t> values) {
    std::vector<GrammarExpr> out;
    for (auto v : values) out.push_back(grammar::literal_expr(std::to_string(v)));
    return json_schema::choice_expr(std::move(out));
  };
  // Bounds are inclusive unless the caller sets an exclusive flag on the returned spec.
  auto integer = [](std::optional<double> lo, std::optional<double> hi, std::optional<double> step = nullopt) {
    NumberSpec spec;
    spec.minimum = lo;
    spec.maximum = hi;
    spec.multiple_of = step;
    spec.integer_only = true;
    return spec;
  };
  NumberSpec exclusive = integer(5, 10);
  exclusive.exclusive_minimum = true;
  EXPECT_EQ(lower_number(exclusive, false), literals({6, 7, 8, 9, 10}));
  // Fractional bounds move inward, 2.5 to 3 and 4.5 to 4.
  EXPECT_EQ(lower_number(integer(2.5, 4.5), false), literals({3, 4}));
  // Crossed bounds give a choice that matches nothing here, while number_range_regex reports them
  // as an error.
  EXPECT_EQ(lower_number(integer(3, 2), false), grammar::choice_expr({}));
  // Multiples count from zero and not from the minimum, hence 2, 4, 6 instead of 1, 3, 5.
  EXPECT_EQ(lower_number(integer(1, 6, 2), false), literals({2, 4, 6}));
  // With true as the second argument the negative multiples -10 and -5 are left out.
  EXPECT_EQ(lower_number(integer(-10, 10, 5), true), literals({0, 5, 10}));
  EXPECT_EQ(lower_number(integer(-10, 10, 5), false), literals({-10, -5, 0, 5, 10}));
  EXPECT_EQ(lower_number(integer(-2, 2, 0.5), false), literals({-2, -1, 0, 1, 2}));
  EXPECT_EQ(lower_number(integer(0, 1000), false).kind(), grammar::GrammarExprKind::Regex);
  // The same range that became a regex above turns into 1001 literals once a step is given.
  const GrammarExpr thousand = lower_number(integer(0, 1000, 1), false);
  ASSERT_EQ(thousand.kind(), grammar::GrammarExprKind::Choice);
  EXPECT_EQ(thousand.as<grammar::GrammarExpr::Choice>()->alternatives.size(), 1001u);
  EXPECT_EQ(lower_number(integer(nullopt, nullopt, 100), false), grammar::regex_expr("-?(0|[1-9][0-9]*00)"));
  // With one end open there is no finite list, so the multiple and the range stay two regexes that
  // must both match.
  EXPECT_EQ(lower_number(integer(0, nullopt, 100), false),
            grammar::intersect_expr(grammar::regex_expr("-?(0|[1-9][0-9]*00)"),
                                    grammar::regex_expr("(([0-9])|[1-9][0-9]{1,})")));
  EXPECT_EQ(lower_number(integer(nullopt, nullopt), false), ref_expr("JSON_INTEGER"));
  // 14286 multiples of 7: the multiple is dropped, the range stays.
  EXPECT_EQ(lower_number(integer(0, 100000, 7), false), lower_number(integer(0, 100000), false));
  // Multiples enumerated past the literal span, and none at all in the range.
  EXPECT_EQ(lower_number(integer(-5000, 5000, 1000), false), literals({-5000, -4000, -3000, -2000, -1000, 0, 1000,
                                                                       2000, 3000, 4000, 5000}));
  EXPECT_EQ(lower_number(integer(1001, 1999, 1000), false), grammar::choice_expr({}));
  // Exclusive bounds beyond the 64-bit range step by one, exactly.
  auto regex_of = [](const NumberSpec& spec) {
    // Another kind of expression gives an empty text, so the accepting checks below fail instead
    // of a null pointer being read.
    const GrammarExpr expr = lower_number(spec, false);
    return expr.kind() == grammar::GrammarExprKind::Regex ? expr.as<grammar::GrammarExpr::Regex>()->text : "";
  };
  // Doubles near 10^19 lie 2048 apart, so adding 1 to the double would change nothing; the step
  // past the bound must be taken on exact digits.
  NumberSpec above = integer(1e19, nullopt);
  above.exclusive_minimum = true;
  TerminalMatcher above_matcher(regex_of(above));
  EXPECT_TRUE(above_matcher.accepts("10000000000000000001"));
  EXPECT_FALSE(above_matcher.accepts("10000000000000000000"));
  NumberSpec below = integer(nullopt, -1e19);
  below.exclusive_maximum = true;
  TerminalMatcher below_matcher(regex_of(below));
  EXPECT_TRUE(below_matcher.accepts("-10000000000000000001"));
  EXPECT_FALSE(below_matcher.accepts("-10000000000000000000"));
  // Bounds are read from the written texts, not from the doubles beside
  // them: the ends of the 64-bit range spelled out.
  NumberSpec top = integer(9223372036854774784.0, 9223372036854775808.0, 256);
  // The double beside this text is 2^63, itself a multiple of 256, and reading it would add
  // 9223372036854775808 to the list. The text ends one lower, so the last multiple is
  // 9223372036854775552.
  top.minimum_text = "9223372036854774784";
  top.maximum_text = "9223372036854775807";
  EXPECT_EQ(lower_number(top, false),
            literals({9223372036854774784, 9223372036854775040, 9223372036854775296, 9223372036854775552}));
  NumberSpec bottom = integer(-9223372036854775808.0, -9223372036854775808.0);
  bottom.minimum_text = "-9223372036854775808";
  // Both doubles are -2^63, but this text is one higher than the minimum, which makes two
  // literals. It also shows that an exponent form is read exactly.
  bottom.maximum_text = "-9.223372036854775807e18";
  EXPECT_EQ(lower_number(bottom, false),
            literals({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1}));
}

// Turns a refusal into text. An exception of another type passes through and fails the test.
std::string error_of(const NumberSpec& spec) {
  try {
    lower_number(spec, false);
  } catch (const ConstraintError& error) {
    return error.display();
  }
  return "no error";
}

TEST(NumberLowering, Refusals) {
  // One spec is edited from step to step, so earlier settings stay in force and the order of the
  // checks matters.
  NumberSpec spec;
  spec.integer_only = true;
  spec.multiple_of = 0.5;
  EXPECT_EQ(error_of(spec), "Grammar parse error: integer multipleOf=0.5 is unsupported");
  spec.multiple_of = 1e20;  // whole, but no unsigned 64-bit value
  EXPECT_EQ(error_of(spec), "Grammar parse error: integer multipleOf=100000000000000000000 is unsupported");
  spec.multiple_of = 7;  // whole: dropped without bounds to enumerate
  EXPECT_EQ(lower_number(spec, false), ref_expr("JSON_INTEGER"));
  spec.integer_only = false;
  EXPECT_EQ(error_of(spec), "Grammar parse error: multipleOf=7 for non-integer numbers is unsupported in the simple importer");
  spec.multiple_of = 0.3;
  EXPECT_EQ(error_of(spec), "Grammar parse error: multipleOf=0.3 for non-integer numbers is unsupported in the simple importer");
  // Removes the step refused just above, so the next error can come from the bounds alone.
  spec.multiple_of.reset();
  spec.minimum = 3;
  spec.maximum = 3;
  spec.exclusive_maximum = true;
  EXPECT_EQ(error_of(spec), "Grammar parse error: Empty range when left equals right and not both inclusive");
  // A bound no double holds: exact for integers, refused for real numbers.
  spec.maximum.reset();
  spec.exclusive_maximum = false;
  spec.minimum = 9223372036854775808.0;
  spec.minimum_text = "9223372036854775807";
  // This message is passed on for real numbers. The integer path reads minimum_text and is not
  // stopped by it.
  spec.inexact_bound = "#: minimum 9223372036854775807 is not exactly representable as a 64-bit float";
  EXPECT_EQ(error_of(spec), "Grammar parse error: #: minimum 9223372036854775807 is not exactly representable as a 64-bit float");
  spec.integer_only = true;
  EXPECT_EQ(error_of(spec), "no error");
  // An exponent asks for any number of digits: bounded.
  spec.minimum_text = "9.5e99";  // 100 digits
  EXPECT_EQ(error_of(spec), "no error");
  spec.exclusive_minimum = true;
  // Written out this has 101 digits, one over the limit. The exclusive flag changes the keyword
  // named in the message.
  spec.minimum_text = "1.5e100";
  EXPECT_EQ(error_of(spec), "Grammar parse error: integer exclusiveMinimum=1.5e100 has more than 100 digits");
}

// --- Differential: regex texts against exact decimal comparison. ---

// A JSON number text without exponent, split for exact comparison.
struct Decimal {
  bool negative = false;
  std::string integer;   // no leading zeros ("" for zero)
  std::string fraction;  // no trailing zeros
};

// Brings equal values to equal fields: -0.50 becomes negative, an empty integer part and the
// fraction 5. An exponent is not recognized, so callers must pass plain digits.
Decimal decimal_of(const std::string& text) {
  Decimal d;
  std::size_t i = 0;
  if (text[0] == '-') { d.negative = true; i = 1; }
  std::size_t point = text.find('.');
  d.integer = text.substr(i, point == std::string::npos ? std::string::npos : point - i);
  d.fraction = point == std::string::npos ? "" : text.substr(point + 1);
  // If the part holds zeros alone, the search finds nothing and the whole part is erased.
  d.integer.erase(0, d.integer.find_first_not_of('0') == std::string::npos ? d.integer.size() : d.integer.find_first_not_of('0'));
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  // Zero carries no sign here, so -0.0 and 0 compare equal.
  if (d.integer.empty() && d.fraction.empty()) d.negative = false;
  return d;
}

// Without leading zeros the longer integer part is the larger number, and at equal length byte
// order is numeric order. Fractions compare from the left: 5 against 49 puts 0.5 above 0.49.
int compare_magnitude(const Decimal& a, const Decimal& b) {
  if (a.integer.size() != b.integer.size()) return a.integer.size() < b.integer.size() ? -1 : 1;
  if (int c = a.integer.compare(b.integer)) return c < 0 ? -1 : 1;
  if (int c = a.fraction.compare(b.fraction)) return c < 0 ? -1 : 1;  // no trailing zeros: bytewise is numeric
  return 0;
}

int compare(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int magnitude = compare_magnitude(a, b);
  // Among negatives the larger magnitude is the smaller value, so -3 sorts before -2.
  return a.negative ? -magnitude : magnitude;
}

// An empty value is an open end, for which inclusive has no effect.
struct Bound {
  std::optional<double> value;
  bool inclusive = true;
};

bool inside(const std::string& text, const Bound& lo, const Bound& hi) {
  Decimal v = decimal_of(text);
  if (lo.value) {
    // Adding 0.0 turns -0.0 into 0.0 and changes no other value. The bound counts as its displayed
    // decimal, not as its exact binary value.
    int c = compare(v, decimal_of(number_display_form(*lo.value + 0.0)));
    if (c < 0 || (c == 0 && !lo.inclusive)) return false;
  }
  if (hi.value) {
    int c = compare(v, decimal_of(number_display_form(*hi.value + 0.0)));
    if (c > 0 || (c == 0 && !hi.inclusive)) return false;
  }
  return true;
}

double random_bound(std::mt19937_64& rng) {
  static const double picks[] = {0, 1, 2.5, 0.75, 10, 99.99, 100, 123.4, 0.05, 7, 1e-3};
  // A draw of 4 reaches the default. The casts to a signed type come before the subtractions,
  // which would otherwise wrap around in unsigned arithmetic.
  switch (rng() % 6) {
    case 0: return picks[rng() % std::size(picks)] * (rng() % 2 ? -1 : 1);
    case 5: {  // up to six fraction digits, inner zeros likely
      const double scale = std::pow(10.0, static_cast<double>(1 + rng() % 6));
      return std::round(static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / (1 + rng() % 50)) / scale;
    }
    case 1: return static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 8;
    case 2: return static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 100;
    case 3: {  // near 10^18 and near the largest 64-bit integer part
      // The first form runs from 9.2e17 to about 1.02e18 and so crosses a change in digit count.
      // The second stops at 9.223e18, just below the signed 64-bit maximum.
      const double magnitude = rng() % 2 ? 9.2e17 + static_cast<double>(rng() % 1000) * 1e14
                                         : 9.2e18 + static_cast<double>(rng() % 24) * 1e15;
      return (rng() % 2 ? 1 : -1) * magnitude;
    }
    default: return static_cast<double>(static_cast<std::int64_t>(rng() % 201) - 100);
  }
}

// Texts near the bounds (the bound itself, with trailing zeros, one digit
// further, the next integer) and at random.
std::string random_text(std::mt19937_64& rng, const Bound& lo, const Bound& hi) {
  auto near = [&](double bound) {
    std::string text = number_display_form(bound + 0.0);
    // For a bound of 2.5 the cases yield 2.5, 2, 2.50, 2.5001, 2.59, a neighbouring double, or an
    // integer from 1 to 3.
    switch (rng() % 7) {
      case 0: return text;
      case 6:  // the bound cut by its last fraction digit
        if (text.find('.') != std::string::npos) text.pop_back();
        if (text.back() == '.') text.pop_back();
        return text;
      case 1: return text + (text.find('.') == std::string::npos ? ".0" : "0");
      case 2: return text + (text.find('.') == std::string::npos ? ".000" : "001");
      case 3: return text + (text.find('.') == std::string::npos ? ".5" : "9");
      case 4: return number_display_form(std::nextafter(bound, rng() % 2 ? INF : -INF));
      default: return number_display_form(std::floor(bound) + static_cast<double>(rng() % 3) - 1.0);
    }
  };
  if (lo.value && rng() % 3 == 0) return near(*lo.value);
  if (hi.value && rng() % 3 == 0) return near(*hi.value);
  std::string text = rng() % 3 == 0 ? "-" : "";
  // Usually one to four digits, but in one of eight draws up to nineteen, the length of the
  // largest bounds.
  const std::size_t digits = 1 + rng() % (rng() % 8 == 0 ? 19 : 4);
  text += static_cast<char>('1' + rng() % 9);
  for (std::size_t i = 1; i < digits; ++i) text += static_cast<char>('0' + rng() % 10);
  // Replaces the digits but keeps the sign, so -0 and -0.5 can occur while leading zeros cannot.
  if (rng() % 5 == 0) text = text[0] == '-' ? "-0" : "0";
  if (rng() % 2) {
    text += '.';
    // Digits drawn from 0 and 1 alone make zeros inside and at the end of the fraction frequent.
    for (std::size_t i = 0, n = 1 + rng() % 7; i < n; ++i) text += static_cast<char>('0' + rng() % (rng() % 2 ? 10 : 2));
  }
  return text;
}

// The raw first character is tested because decimal_of drops the sign of zero.
bool negative_zero(const std::string& text) { return text[0] == '-' && decimal_of(text).integer.empty() && decimal_of(text).fraction.empty(); }

TEST(NumberTexts, RangeAcceptsExactlyTheValuesInside) {
  std::mt19937_64 rng(234);
  int built = 0;
  for (int round = 0; round < 150; ++round) {
    Bound lo{rng() % 4 ? std::optional<double>(random_bound(rng)) : nullopt, rng() % 2 == 0};
    Bound hi{rng() % 4 ? std::optional<double>(random_bound(rng)) : nullopt, rng() % 2 == 0};
    // The values change places but the inclusive flags stay; they were drawn independently of the
    // values.
    if (lo.value && hi.value && *lo.value > *hi.value) std::swap(lo.value, hi.value);
    RangeText regex = number_range_regex(lo.value, hi.value, lo.inclusive, hi.inclusive);
    if (!regex.ok()) {
      // Only the refusals of equal bounds and of integer parts past 64 bits.
      const bool equal = lo.value && hi.value && *lo.value == *hi.value;
      // A coarse limit that takes in the large bounds of random_bound, which start at 9.2e17.
      const bool huge = (lo.value && std::fabs(*lo.value) >= 1e17) || (hi.value && std::fabs(*hi.value) >= 1e17);
      EXPECT_TRUE(equal || huge) << regex.error;
      continue;
    }
    ++built;
    TerminalMatcher matcher(*regex.text);
    for (int probe = 0; probe < 40; ++probe) {
      const std::string text = random_text(rng, lo, hi);
      // The negative sides of a bounded number range start above zero.
      if (negative_zero(text)) {
        // With both ends open the regex is the base form, whose optional minus lets -0 through.
        EXPECT_EQ(matcher.accepts(text), !lo.value && !hi.value) << *regex.text << " on " << text;
        continue;
      }
      EXPECT_EQ(matcher.accepts(text), inside(text, lo, hi)) << *regex.text << " on " << text;
    }
    // Refused whatever the bounds are, including 1e5, since the range regexes have no exponent
    // part.
    for (const char* malformed : {"01", "1.", ".5", "-", "1e5", "+1", "00"}) EXPECT_FALSE(matcher.accepts(malformed));
  }
  // Keeps the test from passing with nearly all of its 150 rounds refused.
  EXPECT_GT(built, 100);
}

// The decimal value of the text times 10^width, when that is whole.
std::optional<std::string> scaled_digits(const std::string& text, std::size_t width) {
  Decimal d = decimal_of(text);
  if (d.fraction.size() > width) return nullopt;
  // Width 2 turns 1.5 into 150. The sign is dropped, as divisibility does not depend on it, and
  // zero at width 0 gives an empty string, which digits_divisible accepts.
  return d.integer + d.fraction + std::string(width - d.fraction.size(), '0');
}

bool digits_divisible(const std::string& digits, std::uint64_t divisor) {
  std::uint64_t rest = 0;
  // Works digit by digit, so the number may exceed 64 bits: 150 by 25 leaves 1, then 15, then 0.
  // The remainder stays below the divisor, which is at most 125 in the table.
  for (char c : digits) rest = (rest * 10 + static_cast<std::uint64_t>(c - '0')) % divisor;
  return rest == 0;
}

// Multiples of a step q / 10^width: whole steps admit no fraction at all, the
// others a fraction of at most `width` digits as written.
struct Step {
  double value;
  // Restates value exactly, together with width: 0.125 is 125 over 10^3. The fields have to be
  // kept in agreement by hand.
  std::uint64_t numerator;
  std::size_t width;
};

bool multiple_text(const std::string& text, const Step& step) {
  const std::size_t point = text.find('.');
  // Counts digits as written, so 1.500 is refused for 0.25 although 1.5 is a multiple. At width 0
  // the point alone is enough to refuse 2.0.
  if (point != std::string::npos && (step.width == 0 || text.size() - point - 1 > step.width)) return false;
  std::optional<std::string> scaled = scaled_digits(text, step.width);
  return scaled && digits_divisible(*scaled, step.numerator);
}

TEST(NumberLowering, AcceptsExactlyTheMultiplesInside) {
  // A value of 0 stands for no multipleOf.
  const Step steps[] = {{0, 1, 0}, {1, 1, 0}, {10, 10, 0}, {100, 100, 0}, {0.5, 5, 1}, {0.25, 25, 2}, {0.1, 1, 1},
                        {0.01, 1, 2}, {0.125, 125, 3}, {0.2, 2, 1}};
  std::mt19937_64 rng(131);
  for (int round = 0; round < 60; ++round) {
    const Step& step = steps[rng() % std::size(steps)];
    NumberSpec spec;
    if (step.value > 0) spec.multiple_of = step.value;
    // Integers only with whole steps; bounds close enough that every step
    // is spelled out or taken by a regex, never dropped.
    spec.integer_only = step.width == 0 && rng() % 2;
    auto bound = [&] { return static_cast<double>(static_cast<std::int64_t>(rng() % 4001) - 2000) / (rng() % 2 ? 1 : 8); };
    if (rng() % 3) spec.minimum = bound();
    if (rng() % 3) spec.maximum = bound();
    if (spec.minimum && spec.maximum && *spec.minimum > *spec.maximum) std::swap(spec.minimum, spec.maximum);
    spec.exclusive_minimum = rng() % 2;
    spec.exclusive_maximum = rng() % 2;
    // For real numbers, equal bounds with an exclusive end make lower_number throw, so such a pair
    // is made inclusive.
    if (spec.minimum && spec.maximum && *spec.minimum == *spec.maximum) spec.exclusive_minimum = spec.exclusive_maximum = false;
    if (!spec.multiple_of && !spec.minimum && !spec.maximum) continue;  // the base terminal, in the table above
    const Bound lo{spec.minimum, !spec.exclusive_minimum};
    const Bound hi{spec.maximum, !spec.exclusive_maximum};
    TerminalMatcher matcher(lower_number(spec, false));
    for (int probe = 0; probe < 50; ++probe) {
      std::string text = random_text(rng, lo, hi);
      if (probe % 3 == 0) {  // a multiple near a bound or at random, in one of its written forms
        // Odd probes prefer the minimum. Otherwise the maximum is used, or a fresh value when
        // there is none.
        const double base = probe % 2 && lo.value ? *lo.value : (hi.value ? *hi.value : bound());
        const double unit = step.value > 0 ? step.value : 1;
        // Lands up to two steps either side of the base: 2.5 over 0.25 is 10, and an offset of 1
        // gives 2.75. An inexact product such as 3 times 0.1 prints as 0.30000000000000004; the
        // expected answer is derived from the text, so this counts as a non-multiple.
        text = number_display_form(std::round(base / unit + static_cast<double>(rng() % 5) - 2) * unit);
        // For step 0.25, 2.5 becomes the valid 2.50, while 2.75 becomes 2.750 and must be refused.
        if (rng() % 3 == 0 && step.width > 0) text += text.find('.') == std::string::npos ? ".0" : "0";
      }
      // Whether -0 passes depends on the chosen shape: a regex with an optional minus takes it, a
      // list of literals holds 0 alone.
      if (negative_zero(text)) continue;
      // Without a step a real number may have any fraction. In the other cases multiple_text
      // decides; for a plain integer, numerator 1 and width 0 make it refuse a text with a point.
      const bool any_number = step.value == 0 && !spec.integer_only;
      const bool want = inside(text, lo, hi) && (any_number || multiple_text(text, step));
      EXPECT_EQ(matcher.accepts(text), want) << text << " multipleOf " << step.value << " integer " << spec.integer_only
                                             << " [" << (lo.value ? *lo.value : NAN) << ", " << (hi.value ? *hi.value : NAN) << "]";
    }
  }
}

}  // namespace
}  // namespace quarvel::import::json_schema
