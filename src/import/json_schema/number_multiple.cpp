// The multiple texts of `multipleOf` and the literal enumeration of short
// integer ranges.
#include <cmath>
#include <limits>
#include <set>

#include "import/json_schema/number.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr double TWO_TO_64 = 18446744073709551616.0;

// Rejecting values below 1 also keeps zero out of the trailing-zero loop of
// power_of_ten_multiple_regex, which would never end on it. The range is checked before the cast,
// which is undefined for a double outside the target type.
std::optional<std::uint64_t> whole_unsigned(double value) {
  if (!std::isfinite(value) || value < 1 || value != std::floor(value) || value >= TWO_TO_64) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Exponents up to 19 fit; 20 gives nothing.
std::optional<std::uint64_t> unsigned_power_of_ten(std::size_t exponent) {
  std::uint64_t value = 1;
  for (std::size_t i = 0; i < exponent; ++i) {
    if (value > std::numeric_limits<std::uint64_t>::max() / 10) return std::nullopt;
    value *= 10;
  }
  return value;
}

std::string sign_prefix(bool negative) { return negative ? "-?" : ""; }

// The fraction digits of every multiple of q / 10^width below one, written to
// `width` digits with their trailing zeros removed, ascending bytewise.
std::vector<std::string> multiple_fraction_texts(const DecimalStep& step) {
  std::set<std::string> texts;
  // For 25 / 100 the values 0, 25, 50 and 75 become "0", "25", "5" and "75".
  for (std::uint64_t value = 0; value < step.power_of_ten; value += step.numerator) {
    std::string digits = std::to_string(value);
    // The value stays below 10^width, so it never has more than width digits and the padding count
    // cannot wrap around.
    digits.insert(0, step.width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    texts.insert(digits.empty() ? "0" : digits);
  }
  return {texts.begin(), texts.end()};
}

}  // namespace

// The tolerance applies to the quotient, not the value: 0.3 / 0.1 falls just short of 3 in doubles
// and passes, while 7 / 2 is 3.5 and fails.
bool is_multiple_of(double value, double multiple_of) {
  const double quotient = value / multiple_of;
  // Written as "not above" so that the NaN of an infinite quotient passes.
  return !(std::fabs(quotient - std::round(quotient)) > MULTIPLE_OF_TOLERANCE);
}

// Strips trailing zeros and accepts the step only if 1 remains. 100 leaves 1 with two zeros and
// gives a nonzero digit, any digits and "00", or a lone 0; 20 leaves 2 and gives nothing.
std::optional<std::string> power_of_ten_multiple_regex(double multiple_of, bool negative) {
  std::optional<std::uint64_t> whole = whole_unsigned(multiple_of);
  if (!whole) return std::nullopt;
  std::uint64_t rest = *whole;
  std::size_t zeros = 0;
  while (rest % 10 == 0) {
    rest /= 10;
    ++zeros;
  }
  if (rest != 1) return std::nullopt;
  return sign_prefix(negative) + "(0|[1-9][0-9]*" + std::string(zeros, '0') + ")";
}

std::optional<std::string> fraction_multiple_regex(double multiple_of, bool negative) {
  if (!std::isfinite(multiple_of) || !(multiple_of > 0) || multiple_of == std::floor(multiple_of)) return std::nullopt;
  const std::string display = number_display_form(multiple_of);
  if (display.find_first_of("eE") != std::string::npos || display.rfind("0.", 0) != 0) return std::nullopt;
  const std::string digits = display.substr(2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::optional<std::uint64_t> power = unsigned_power_of_ten(digits.size());
  if (!power) return std::nullopt;
  // At most 19 digits after the cut above, which an unsigned 64-bit holds.
  const std::uint64_t numerator = std::stoull(digits);
  // The final text pairs any whole part with one fixed set of fractions, which is right only if
  // the step divides one. 0.25 passes since 25 divides 100; 0.3 fails, as its fractions differ
  // from one whole number to the next.
  if (numerator == 0 || numerator >= *power || *power % numerator != 0) return std::nullopt;
  std::string fraction;
  // With a numerator of 1, each digit string up to the width is a multiple, so no list is needed:
  // 0.01 gives one or two free digits.
  if (numerator == 1) {
    fraction = digits.size() == 1 ? "[0-9]" : "[0-9]{1," + std::to_string(digits.size()) + "}";
  } else {
    // Caps the alternation: three digits allow at most 500 alternatives, reached by 0.002.
    if (digits.size() > 3) return std::nullopt;
    const DecimalStep step{numerator, *power, static_cast<std::uint32_t>(digits.size())};
    for (const std::string& piece : fraction_digit_alternatives(multiple_fraction_texts(step), step)) {
      fraction += (fraction.empty() ? "" : "|") + piece;
    }
  }
  // The fraction is optional because a whole number is always a multiple of a step that divides
  // one.
  return sign_prefix(negative) + "(?:0|[1-9][0-9]*)(?:\\.(?:" + fraction + "))?";
}

// For width 2, "0" becomes "0{1,2}", "5" becomes "50{0,1}" and "25" stays as it is. The count
// binds only to the added zero, not to the digits before it.
std::vector<std::string> fraction_digit_alternatives(std::vector<std::string> digit_strings, const DecimalStep& step) {
  std::vector<std::string> pieces;
  pieces.reserve(digit_strings.size());
  for (std::string& digits : digit_strings) {
    if (digits.size() >= step.width) {
      pieces.push_back(std::move(digits));
    } else if (digits == "0") {
      pieces.push_back("0{1," + std::to_string(step.width) + "}");
    } else {
      pieces.push_back(digits + "0{0," + std::to_string(step.width - digits.size()) + "}");
    }
    std::string().swap(digits);
  }
  return pieces;
}

std::vector<GrammarExpr> enumerate_integer_literals(std::int64_t lo, std::int64_t hi, const NumberSpec& spec) {
  std::vector<GrammarExpr> literals;
  if (hi < lo) return literals;
  if (static_cast<__int128>(hi) - lo > MAX_ENUMERATED_RANGE_SPAN) internal_stop("integer literal range too long to spell out");
  // The counter is wider than the bounds because stepping past a hi of the largest 64-bit value
  // would overflow.
  for (__int128 value = lo; value <= hi; ++value) {
    const auto v = static_cast<std::int64_t>(value);
    if (spec.multiple_of && !is_multiple_of(static_cast<double>(v), *spec.multiple_of)) continue;
    literals.push_back(grammar::literal_expr(std::to_string(v)));
  }
  return literals;
}

}  // namespace quarvel::import::json_schema
