// Numbers of a JSON Schema: the texts and expressions that hold a JSON number
// to its bounds and `multipleOf`.
//
// - `lower_number`: the grammar expression of one `NumberSpec` (integers when
//   `integer_only`): a reference to JSON_INTEGER / JSON_NUMBER, a Regex of a
//   range or multiple text, a choice of integer literals, the Intersect of a
//   multiple Regex with a range Regex (in that order), or the empty
//   alternation. Where no shape can hold a constraint it is dropped and the
//   result is wider than the schema (an integer `multipleOf` with more than
//   MAX_ENUMERATED_MULTIPLES multiples in a bounded range). Refusals throw a
//   GrammarParse `ConstraintError` with the plain message.
// - Texts never carry an exponent. The display form of a value is the
//   shortest decimal that reads back as the value, in fixed notation, without
//   a fraction when whole (2.0 is "2", 1e21 is a 1 and 21 zeros).
// - `number_range_regex`: JSON number texts whose exact decimal value lies in
//   the range, whatever trailing zeros the fraction carries. With a bound,
//   a negative zero ("-0", "-0.0") is not admitted: the negative sides start
//   above zero. (The integer ranges admit "-0" when they cross zero; a
//   multiple text alone admits it.)
// - Multiples: `power_of_ten_multiple_regex` (1 and 10^k; also called
//   `integer_multiple_regex`) and `fraction_multiple_regex` (a step q / 10^k
//   below one that divides one; also called `decimal_multiple_regex`); with
//   the negative flag both admit a leading minus sign, and the number
//   lowering always sets it. The fraction group of a step q > 1 is made of
//   the `fraction_digit_alternatives` pieces, so a fraction may carry
//   trailing zeros up to the step's own digit count W, never more (0.25
//   admits .5 and .50, not .500).
// - `is_multiple_of`: the one "value is a multiple of m" test of the import.
//   The quotient v / m (64-bit floats) passes when it lies within
//   MULTIPLE_OF_TOLERANCE of its nearest integer (halves rounded away from
//   zero); a difference of exactly the tolerance passes, for the literal
//   enumeration as for the value check. The literal
//   enumeration of short integer ranges and the validation of schema values
//   both call it, so a value at the tolerance is treated alike by both.
//
// Integer bounds are exact on the decimal text the schema wrote, at any size
// up to MAX_INTEGER_BOUND_DIGITS digits (more is refused, naming the limit):
// a bound of 2^63 or of 25 digits admits the integers up to it, not up to a
// double next to it. Real-number bounds are doubles, and a real-number
// lowering refuses a bound no double holds exactly (`inexact_bound`).
// `compare_number_to_bound` orders a schema value against a bound on the same
// texts, so the value checks agree with the lowering.
//
// Callers: the typed value lowering, the value validation of the combinators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/numeric_range/numeric_range.hpp"

namespace quarvel::import::json_schema {

using numeric_range::RangeText;

inline constexpr double MULTIPLE_OF_TOLERANCE = 1e-9;
// An integer range holding at most this many integers is spelled out.
inline constexpr std::int64_t MAX_ENUMERATED_RANGE_SPAN = 512;
inline constexpr std::uint64_t MAX_ENUMERATED_MULTIPLES = 2048;
// Digits of an integer bound's whole part: "1e300" as a bound would write
// 301 digits, and the range text nests about two groups per digit, below the
// regular-expression reader's nesting limit up to this many.
inline constexpr std::int64_t MAX_INTEGER_BOUND_DIGITS = 100;

// `multiple_of` is positive. A quotient that overflows to infinity passes: the
// step is then far below the spacing of doubles at `value`, where every value
// is a multiple.
bool is_multiple_of(double value, double multiple_of);

GrammarExpr lower_number(const NumberSpec& spec, bool pellucidor_compat);

// -1, 0 or 1 as the number value lies below, at or above the bound (its
// written text when the schema kept one).
int compare_number_to_bound(const JsonValue& value, double bound, const std::optional<std::string>& text);

// Display form; "-0" for negative zero, "inf" / "nan" for the values JSON
// cannot hold.
std::string number_display_form(double value);
// The text before the first "." as a signed 64-bit integer; `label` is "left"
// or "right" and names the side in the error.
RangeText decimal_integer_part(const std::string& display, const char* label);
std::string decimal_fraction_digits(const std::string& display);

RangeText number_range_regex(std::optional<double> minimum, std::optional<double> maximum, bool minimum_inclusive,
                             bool maximum_inclusive);
// 0 <= minimum < maximum.
RangeText positive_decimal_range_regex(double minimum, double maximum, bool minimum_inclusive,
                                       bool maximum_inclusive);

std::optional<std::string> power_of_ten_multiple_regex(double multiple_of, bool negative);
std::optional<std::string> fraction_multiple_regex(double multiple_of, bool negative);

// A step q / 10^width below one; only `width` is read here.
struct DecimalStep {
  std::uint64_t numerator = 0;
  std::uint64_t power_of_ten = 0;
  std::uint32_t width = 0;
};
// One alternative per digit string (ascending bytewise, none ending in 0
// except "0" itself), each admitting trailing zeros up to the step's width.
std::vector<std::string> fraction_digit_alternatives(std::vector<std::string> digit_strings, const DecimalStep& step);

// The literals of the multiples of a whole step inside lo..hi (lo <= hi),
// ascending; none when the step is not a whole unsigned 64-bit value, the
// first multiple overflows, or there are more than MAX_ENUMERATED_MULTIPLES.
std::optional<GrammarExpr> enumerate_integer_multiples(std::int64_t lo, std::int64_t hi, double multiple_of);

// The literals of the integers lo..hi that pass `is_multiple_of` against the
// spec's `multiple_of` (all of them without one), ascending.
std::vector<GrammarExpr> enumerate_integer_literals(std::int64_t lo, std::int64_t hi, const NumberSpec& spec);

}  // namespace quarvel::import::json_schema
