// Regular-expression texts of decimal numbers inside bounds.
//
// - `integer_range_regex`: the decimal integers (optional "-", no leading
//   zeros) between optional inclusive 64-bit bounds. A range crossing zero
//   builds its negative side from 0, so "-0" is admitted there.
// - `digit_suffix_range_regex` / `digit_prefix_range_regex`: fraction digit
//   strings (compared from the left) at or above / at or below the digits.
//   Digits given here never end in 0, so each proper prefix of them ("2" of
//   "25") lies below them and is admitted by the prefix range.
// - `decimal_range_regex`: fraction digit strings between two digit strings
//   of one length.
// - `alternation_regex_text`: one text unchanged, several as "(a|b|...)".
//
// Failures are texts (`RangeText::error`). Every arithmetic step is checked:
// a bound whose negation does not fit in 64 bits is refused with
// NEGATION_OVERFLOW_ERROR rather than wrapping.
//
// Callers: the JSON Schema number lowering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::import::numeric_range {

inline constexpr char NEGATION_OVERFLOW_ERROR[] = "Range bound -9223372036854775808 cannot be negated";

struct RangeText {
  std::optional<std::string> text;
  std::string error;  // when `text` is absent

  bool ok() const { return text.has_value(); }
  static RangeText of(std::string value) { return RangeText{std::move(value), {}}; }
  static RangeText fail(std::string message) { return RangeText{std::nullopt, std::move(message)}; }
};

RangeText integer_range_regex(bool has_lo, std::int64_t lo, bool has_hi, std::int64_t hi);
RangeText decimal_range_regex(const std::string& left, const std::string& right, bool left_inclusive,
                              bool right_inclusive);
RangeText digit_prefix_range_regex(const std::string& digits, bool inclusive);
std::string digit_suffix_range_regex(const std::string& digits, bool inclusive);
std::string alternation_regex_text(std::vector<std::string> texts);

}  // namespace quarvel::import::numeric_range
