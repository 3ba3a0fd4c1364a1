// Real-number ranges over JSON number texts without exponent.
#include <charconv>
#include <cmath>
#include <limits>

#include "import/json_schema/number.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using numeric_range::alternation_regex_text;

// ANY_FRACTION follows a whole part that lies inside the range with any fraction; ZERO_FRACTION
// follows a whole bound, where only 5, 5.0, 5.00 and so on keep the value.
constexpr char ANY_FRACTION[] = "(\\.[0-9]+)?";
constexpr char ZERO_FRACTION[] = "(\\.0+)?";

// A fraction that stops at the digits of a bound may go on with zeros: the
// value stays the same, so the text stays inside the range. The digit texts
// stop there, so the zeros are added once, after the whole fraction text.
std::string then_any_zeros(std::string fraction) {
  const std::string_view absorbs = "[0-9]*";
  // A text that already ends in free digits takes further zeros by itself.
  if (fraction.size() < absorbs.size() || fraction.compare(fraction.size() - absorbs.size(), absorbs.size(), absorbs) != 0)
    fraction += "0*";
  return fraction;
}

std::string escaped_points(const std::string& display) {
  std::string out;
  for (char c : display) {
    // A bare point in a regex would match any character.
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// The parse of a signed 64-bit decimal, with the parser's own messages.
RangeText parse_signed_decimal(const std::string& text) {
  if (text.empty()) return RangeText::fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  const std::size_t start = (negative || text.front() == '+') ? 1 : 0;
  if (start == text.size()) return RangeText::fail("invalid digit found in string");
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: -9223372036854775808 parses, the same digits without
  // the sign do not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return RangeText::fail("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The limit test is rearranged so that it runs before the multiplication, which could
    // otherwise wrap around.
    if (magnitude > (limit - digit) / 10) {
      return RangeText::fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + digit;
  }
  // Hands back the text rather than the value; as_int64 converts it afterwards and relies on the
  // checks made here.
  return RangeText::of(text);
}

std::int64_t as_int64(const std::string& checked) {
  std::int64_t value = 0;
  // from_chars takes no leading plus sign, which the parse above lets through, so it is skipped.
  auto [end, error] = std::from_chars(checked.data() + (checked.front() == '+' ? 1 : 0), checked.data() + checked.size(), value);
  if (error != std::errc() || end != checked.data() + checked.size()) internal_stop("checked integer text did not parse");
  return value;
}

std::string display_of_int(std::int64_t value) { return std::to_string(value); }

// Digits of the integer part of a non-negative minimum, for the cut between
// the bounded part and the "more digits" part of a range with no maximum.
std::size_t integer_digit_count(double minimum) {
  const double truncated = std::trunc(minimum);
  std::uint64_t magnitude;
  if (std::isnan(truncated)) {
    magnitude = 0;
  } else if (truncated >= 9223372036854775808.0) {
    // Clamped because casting a double of 2^63 or more to a signed 64-bit integer is undefined.
    magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else {
    const auto value = static_cast<std::int64_t>(truncated);
    magnitude = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  }
  return std::to_string(magnitude).size();
}

double power_of_ten(std::size_t exponent) {
  double value = 1;
  for (std::size_t i = 0; i < exponent; ++i) value *= 10;  // exact up to 10^22
  return value;
}

RangeText bounded(double minimum, double maximum, bool minimum_inclusive, bool maximum_inclusive);

// Splits the range at the next power of ten above the minimum: a bounded part below it, and a part
// told by digit count alone from there on.
RangeText lower_bounded_only(double minimum, bool minimum_inclusive) {
  if (minimum < 0) {
    // Zero is left out of the negative part and supplied by the second call, so "-0" is not
    // admitted. That call has a minimum of 0, so the recursion goes one level deep.
    RangeText negative = bounded(minimum, 0, minimum_inclusive, false);
    if (!negative.ok()) return negative;
    RangeText rest = lower_bounded_only(0, true);
    if (!rest.ok()) return rest;
    return RangeText::of(alternation_regex_text({*negative.text, *rest.text}));
  }
  // For 12.5 this is 2 digits: the low part covers 12.5 up to but not including 100, and the other
  // part takes any whole part of three or more digits. A minimum of 10^18 or more needs a cut that
  // decimal_integer_part cannot hold, so it comes back as an error.
  const std::size_t digits = integer_digit_count(minimum);
  RangeText low = bounded(minimum, power_of_ten(digits), minimum_inclusive, false);
  if (!low.ok()) return low;
  return RangeText::of(
      alternation_regex_text({*low.text, "[1-9][0-9]{" + std::to_string(digits) + ",}" + ANY_FRACTION}));
}

RangeText upper_bounded_only(double maximum, bool maximum_inclusive) {
  if (maximum < 0) {
    // Numbers up to -3 are the magnitudes from 3 upward with a minus sign, so the inclusive flag
    // carries over unchanged.
    RangeText magnitude = lower_bounded_only(-maximum, maximum_inclusive);
    if (!magnitude.ok()) return magnitude;
    // The sign is put straight before the text, so the alternation must come back grouped, or the
    // sign would bind to its first piece only.
    return RangeText::of("-" + *magnitude.text);
  }
  // Magnitudes strictly above zero, shared by the cases of a zero and a positive maximum. Zero
  // itself is added without a sign below.
  RangeText negatives = lower_bounded_only(0, false);
  if (!negatives.ok()) return negatives;
  if (maximum == 0) {
    if (!maximum_inclusive) return RangeText::of("-" + *negatives.text);
    return RangeText::of(alternation_regex_text({"-" + *negatives.text, std::string("0") + ZERO_FRACTION}));
  }
  RangeText positives = bounded(0, maximum, true, maximum_inclusive);
  if (!positives.ok()) return positives;
  return RangeText::of(alternation_regex_text({"-" + *negatives.text, *positives.text}));
}

// Reduces each pair of bounds to non-negative ranges: equal bounds give one value, negative sides
// are mirrored into magnitudes, and positive_decimal_range_regex does the rest. An empty or
// inverted range is an error here, not an empty expression.
RangeText bounded(double minimum, double maximum, bool minimum_inclusive, bool maximum_inclusive) {
  if (minimum > maximum) {
    return RangeText::fail("Invalid range: left (" + number_display_form(minimum) + ") > right (" +
                           number_display_form(maximum) + ")");
  }
  if (minimum == maximum) {
    if (!(minimum_inclusive && maximum_inclusive)) {
      return RangeText::fail("Empty range when left equals right and not both inclusive");
    }
    const std::string display = number_display_form(minimum);
    const bool whole = display.find('.') == std::string::npos;
    // A value of 5 admits 5 and 5.0; 2.5 admits 2.5, 2.50 and so on, where the point is already
    // written and only zeros may follow.
    return RangeText::of("(" + escaped_points(display) + (whole ? ZERO_FRACTION : "0*") + ")");
  }
  if (minimum >= 0) return positive_decimal_range_regex(minimum, maximum, minimum_inclusive, maximum_inclusive);
  if (maximum < 0) {
    // Negation reverses the order, so the bounds swap and their flags swap with them: above -5 up
    // to and including -2 becomes magnitudes from 2 inclusive to 5 exclusive.
    RangeText magnitude = bounded(-maximum, -minimum, maximum_inclusive, minimum_inclusive);
    if (!magnitude.ok()) return magnitude;
    return RangeText::of("(-" + *magnitude.text + ")");
  }
  // The range crosses or touches zero from below. For -3..7 this gives magnitudes above 0 up to 3,
  // and the part below adds 0 to 7.
  RangeText negative = bounded(0, -minimum, false, minimum_inclusive);
  if (!negative.ok()) return negative;
  std::vector<std::string> parts{"(-" + *negative.text + ")"};
  // An exclusive maximum of 0 adds nothing, and asking for 0..0 with an open end would be an
  // error.
  if (maximum > 0 || maximum_inclusive) {
    RangeText positive = bounded(0, maximum, true, maximum_inclusive);
    if (!positive.ok()) return positive;
    parts.push_back(*positive.text);
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

}  // namespace

std::string number_display_form(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the value come from the scientific
  // form ("d.ddde+x"); they are then written out in fixed notation, so that
  // 1e23 is a 1 and 23 zeros rather than the digits of the double itself.
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) internal_stop("number display form did not fit its buffer");
  const std::string scientific(buffer, end);
  const std::size_t e = scientific.find('e');
  const bool negative = scientific.front() == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int exponent = std::stoi(scientific.substr(e + 1));
  // The point goes after digit `exponent` (counted from 0 at the first digit).
  const long point = static_cast<long>(exponent) + 1;
  std::string out = negative ? "-" : "";
  // 0.05 arrives as digits "5" with exponent -2, so the point is at -1 and one zero goes between
  // "0." and the digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1200 has digits "12" and the point at 4, so two zeros fill the whole part. A whole value
    // ends here without a point, which the range code relies on to tell whole bounds from
    // fractional ones.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

RangeText decimal_integer_part(const std::string& display, const char* label) {
  RangeText parsed = parse_signed_decimal(display.substr(0, display.find('.')));
  if (!parsed.ok()) return RangeText::fail(std::string("Failed to parse ") + label + " integer part: " + parsed.error);
  return parsed;
}

std::string decimal_fraction_digits(const std::string& display) {
  const std::size_t point = display.find('.');
  return point == std::string::npos ? std::string() : display.substr(point + 1);
}

// Works on the display texts, cut at the decimal point. Whole parts go through signed 64-bit
// integers, so a bound beyond that is an error, while fractions stay digit strings.
RangeText positive_decimal_range_regex(double minimum, double maximum, bool minimum_inclusive, bool maximum_inclusive) {
  if (!std::isfinite(minimum) || !std::isfinite(maximum)) return RangeText::fail("Infinite numbers not supported");
  const std::string left = number_display_form(minimum);
  const std::string right = number_display_form(maximum);
  // Different doubles have different shortest texts, so only equal bounds end here.
  if (left == right) return RangeText::fail("Unexpected equality of left and right string representations");
  RangeText left_integer = decimal_integer_part(left, "left");
  if (!left_integer.ok()) return left_integer;
  RangeText right_integer = decimal_integer_part(right, "right");
  if (!right_integer.ok()) return right_integer;
  const std::int64_t li = as_int64(*left_integer.text);
  const std::int64_t ri = as_int64(*right_integer.text);
  std::string lf = decimal_fraction_digits(left);
  std::string rf = decimal_fraction_digits(right);
  const std::string li_text = display_of_int(li);
  const std::string ri_text = display_of_int(ri);
  if (li == ri) {
    const bool whole_minimum = lf.empty();
    // Both fractions are padded to one width so that their digits line up: 2.5 to 2.75 compares
    // "50" with "75".
    const std::size_t width = std::max(lf.size(), rf.size());
    lf.resize(width, '0');
    rf.resize(width, '0');
    RangeText fraction = numeric_range::decimal_range_regex(lf, rf, minimum_inclusive, maximum_inclusive);
    if (!fraction.ok()) return fraction;
    const std::string f = then_any_zeros(*fraction.text);
    // A whole inclusive minimum lets the number stand without a fraction, as 2 does in 2..2.5.
    // Otherwise the bare whole part lies below the minimum or is excluded, so the fraction is
    // required.
    if (whole_minimum && minimum_inclusive) return RangeText::of("(" + li_text + "(\\." + f + ")?)");
    return RangeText::of("(" + li_text + "\\." + f + ")");
  }
  if (li > ri) internal_stop("positive decimal range with its minimum above its maximum");
  // Up to three parts: the minimum's whole part with a fraction from the bound up, the whole
  // numbers between with any fraction, and the maximum's whole part with a fraction up to the
  // bound. 1.5..4.25 splits into 1.5 and up, 2 to 3, and 4 to 4.25.
  std::vector<std::string> parts;
  std::int64_t first_whole = li;
  // A whole inclusive minimum needs no part of its own, since any fraction may follow it; it joins
  // the middle part instead.
  if (!(minimum_inclusive && lf.empty())) {
    parts.push_back("(" + li_text + "\\." + then_any_zeros(numeric_range::digit_suffix_range_regex(lf, minimum_inclusive)) + ")");
    first_whole = li + 1;  // li < ri, so no overflow
  }
  // Empty for a range such as 1.5..2.5, where no whole part lies strictly between the two.
  if (first_whole < ri) {
    RangeText middle = numeric_range::integer_range_regex(true, first_whole, true, ri - 1);
    if (!middle.ok()) return middle;
    parts.push_back("(" + *middle.text + ANY_FRACTION + ")");
  }
  if (rf.empty()) {
    // An exclusive whole maximum adds no part: everything below it is already covered by the parts
    // above.
    if (maximum_inclusive) parts.push_back(ri_text + ZERO_FRACTION);
  } else {
    RangeText below = numeric_range::digit_prefix_range_regex(rf, maximum_inclusive);
    if (!below.ok()) return below;
    // The fraction is optional because the bare whole part is below a maximum that has a fraction.
    parts.push_back("(" + ri_text + "(\\." + then_any_zeros(*below.text) + ")?)");
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

RangeText number_range_regex(std::optional<double> minimum, std::optional<double> maximum, bool minimum_inclusive,
                             bool maximum_inclusive) {
  // Adding zero turns a negative zero bound into zero: the same range, and
  // the texts below decide by sign.
  if (minimum) *minimum += 0.0;
  if (maximum) *maximum += 0.0;
  // This also stops NaN, for which the comparisons that choose a branch below would all be false.
  if ((minimum && !std::isfinite(*minimum)) || (maximum && !std::isfinite(*maximum))) {
    return RangeText::fail("Infinite numbers not supported");
  }
  if (minimum && maximum) return bounded(*minimum, *maximum, minimum_inclusive, maximum_inclusive);
  if (minimum) return lower_bounded_only(*minimum, minimum_inclusive);
  if (maximum) return upper_bounded_only(*maximum, maximum_inclusive);
  // Without bounds nothing splits by sign, so this text admits "-0", unlike the ranges above.
  return RangeText::of(std::string("-?(0|[1-9][0-9]*)") + ANY_FRACTION);
}

}  // namespace quarvel::import::json_schema
