// Regular-expression texts of decimal numbers inside bounds, and the exact
// decimal values they are built from.
//
// - `integer_range_regex`: the decimal integers (optional "-", no leading
//   zeros) between optional inclusive bounds of any size (`DecimalInteger`,
//   compared digit by digit; the 64-bit form converts). A range crossing zero
//   builds its negative side from 0, so "-0" is admitted there. The texts
//   grow with the square of the bounds' digit count and the building recurses
//   once per digit: callers bound the digits.
// - `digit_suffix_range_regex` / `digit_prefix_range_regex`: fraction digit
//   strings (compared from the left) at or above / at or below the digits.
//   Digits given here never end in 0, so each proper prefix of them ("2" of
//   "25") lies below them and is admitted by the prefix range.
// - `decimal_range_regex`: fraction digit strings between two digit strings
//   of one length.
// - `alternation_regex_text`: one text unchanged, several as "(a|b|...)".
// - `decimal_value`: the exact value of a JSON number text ("1.50", "15e-1"
//   and "1.5" are one value); `floor_integer` / `ceiling_integer` round it to
//   a `DecimalInteger` of `integer_digit_count` digits, which the caller
//   bounds first (an exponent alone can ask for any number of them).
//
// Failures are texts (`RangeText::error`).
//
// Callers: the JSON Schema number lowering and value checks, the exactness
// check of the JSON Schema reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::import::numeric_range {

struct RangeText {
  std::optional<std::string> text;
  std::string error;  // when `text` is absent

  bool ok() const { return text.has_value(); }
  static RangeText of(std::string value) { return RangeText{std::move(value), {}}; }
  static RangeText fail(std::string message) { return RangeText{std::nullopt, std::move(message)}; }
};

// A whole number: its digits without leading zeros ("0" for zero, which is
// never negative).
struct DecimalInteger {
  bool negative = false;
  std::string digits = "0";

  static DecimalInteger of(std::int64_t value);
  std::string text() const;
  std::optional<std::int64_t> as_int64() const;
  friend bool operator==(const DecimalInteger&, const DecimalInteger&) = default;
};
int compare(const DecimalInteger& a, const DecimalInteger& b);  // -1, 0, 1
DecimalInteger next_integer(DecimalInteger value);
DecimalInteger previous_integer(DecimalInteger value);

// 0.digits x 10^exponent: the significant digits without leading or trailing
// zeros (empty for zero, whose other fields are then the defaults).
struct DecimalValue {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  friend bool operator==(const DecimalValue&, const DecimalValue&) = default;
};
// A JSON number text (an exponent beyond 2^50 saturates there).
DecimalValue decimal_value(std::string_view text);
int compare(const DecimalValue& a, const DecimalValue& b);  // -1, 0, 1
// Digits of the whole part (at least one).
std::int64_t integer_digit_count(const DecimalValue& value);
DecimalInteger floor_integer(const DecimalValue& value);
DecimalInteger ceiling_integer(const DecimalValue& value);

RangeText integer_range_regex(const std::optional<DecimalInteger>& lo, const std::optional<DecimalInteger>& hi);
RangeText integer_range_regex(bool has_lo, std::int64_t lo, bool has_hi, std::int64_t hi);
RangeText decimal_range_regex(const std::string& left, const std::string& right, bool left_inclusive,
                              bool right_inclusive);
RangeText digit_prefix_range_regex(const std::string& digits, bool inclusive);
std::string digit_suffix_range_regex(const std::string& digits, bool inclusive);
std::string alternation_regex_text(std::vector<std::string> texts);

}  // namespace quarvel::import::numeric_range
