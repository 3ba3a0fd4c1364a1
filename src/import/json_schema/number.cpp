/*
 * Turns a number specification into a grammar expression, on separate paths for integers and real
 * numbers. The integer path reads each bound from its decimal text as an exact inclusive integer,
 * then takes the first shape that fits: literals of a short range, literals of the multiples, a
 * multiple regex intersected with a range, or a range or plain integer rule. The real path works
 * on doubles and joins at most two regexes. The text builders report failure as a value, which
 * becomes a thrown grammar error here.
 */
#include "import/json_schema/number.hpp"

#include <cmath>
#include <limits>

#include "import/json_schema/object/expr_builders.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();

using numeric_range::DecimalInteger;
using numeric_range::DecimalValue;

[[noreturn]] void fail_number(std::string message) { throw ConstraintError::grammar_parse(std::move(message)); }

GrammarExpr never() { return grammar::choice_expr({}); }

std::string checked(RangeText text) {
  if (!text.ok()) fail_number(std::move(text.error));
  return std::move(*text.text);
}

// The text a bound is compared on: the one written, or the double's own.
std::string bound_text(double bound, const std::optional<std::string>& text) {
  return text ? *text : number_display_form(bound);
}

// Inclusive bounds of an integer schema, exact whatever their size.
struct IntegerBounds {
  std::optional<DecimalInteger> lo;
  std::optional<DecimalInteger> hi;
};

// The least (lower) or greatest integer inside the bound, from the decimal
// text the schema wrote: a double next to it would move the bound.
std::optional<DecimalInteger> integer_bound(std::optional<double> bound, const std::optional<std::string>& text,
                                            bool exclusive, bool lower) {
  // A hand-built spec's infinite double bounds nothing.
  if (!bound || (!text && !std::isfinite(*bound))) return std::nullopt;
  const std::string written = bound_text(*bound, text);
  const DecimalValue value = numeric_range::decimal_value(written);
  if (numeric_range::integer_digit_count(value) > MAX_INTEGER_BOUND_DIGITS) {
    const char* keyword = lower ? (exclusive ? "exclusiveMinimum" : "minimum") : (exclusive ? "exclusiveMaximum" : "maximum");
    fail_number(std::string("integer ") + keyword + "=" + written + " has more than " +
                std::to_string(MAX_INTEGER_BOUND_DIGITS) + " digits");
  }
  // An exclusive 2 and an exclusive 2.5 both give 3 (floor 2, then the next integer), while an
  // inclusive 2.5 reaches 3 by its ceiling. The upper side mirrors this: exclusive 3 and exclusive
  // 2.5 both give 2.
  if (lower) return exclusive ? next_integer(floor_integer(value)) : ceiling_integer(value);
  return exclusive ? previous_integer(ceiling_integer(value)) : floor_integer(value);
}

IntegerBounds integer_bounds(const NumberSpec& spec) {
  return IntegerBounds{integer_bound(spec.minimum, spec.minimum_text, spec.exclusive_minimum, true),
                       integer_bound(spec.maximum, spec.maximum_text, spec.exclusive_maximum, false)};
}

// The upper test is strict because 2^64 itself does not fit; callers cast to an unsigned 64-bit
// integer only after this passes.
bool fits_unsigned_whole(double value) {
  return std::isfinite(value) && value >= 1 && value == std::floor(value) && value < 18446744073709551616.0;
}

GrammarExpr lower_integer(const NumberSpec& spec, bool pellucidor_compat) {
  IntegerBounds bounds = integer_bounds(spec);
  // The replacement must come before the branches below, so that enumeration and range text start
  // from the same lower bound.
  if (pellucidor_compat && spec.multiple_of && bounds.lo && bounds.hi && bounds.lo->negative && !bounds.hi->negative)
    bounds.lo = DecimalInteger{};
  if (bounds.lo && bounds.hi) {
    // Rounding inward can cross the bounds: exclusive 5 to exclusive 6 becomes 6..5, which holds
    // no integer.
    if (compare(*bounds.lo, *bounds.hi) > 0) return never();
    const std::optional<std::int64_t> lo = bounds.lo->as_int64();
    const std::optional<std::int64_t> hi = bounds.hi->as_int64();
    // The subtraction is done in 128 bits since hi - lo may exceed 64. It tests the difference, so
    // 0..512 is still spelled out and 0..513 is not.
    if (lo && hi && static_cast<__int128>(*hi) - *lo <= MAX_ENUMERATED_RANGE_SPAN) {
      return json_schema::choice_expr(enumerate_integer_literals(*lo, *hi, spec));
    }
    if (lo && hi && spec.multiple_of) {
      // An empty optional means "not spelled out" and falls through; an empty alternation is a
      // real answer and is returned. For 0..10000, step 5 gives 2001 literals, but step 3 has 3334
      // multiples and goes on.
      if (std::optional<GrammarExpr> multiples = enumerate_integer_multiples(*lo, *hi, *spec.multiple_of))
        return std::move(*multiples);
    }
  }
  const bool bounded = bounds.lo || bounds.hi;
  auto range = [&] { return grammar::regex_expr(checked(numeric_range::integer_range_regex(bounds.lo, bounds.hi))); };
  if (spec.multiple_of) {
    if (std::optional<std::string> multiples = power_of_ten_multiple_regex(*spec.multiple_of, true)) {
      if (!bounded) return grammar::regex_expr(std::move(*multiples));
      return grammar::intersect_expr(grammar::regex_expr(std::move(*multiples)), range());
    }
    // A fractional step such as 2.5 gets this far only when the range was not short enough for the
    // literal enumeration, which does accept it.
    if (!fits_unsigned_whole(*spec.multiple_of)) {
      fail_number("integer multipleOf=" + number_display_form(*spec.multiple_of) + " is unsupported");
    }
    // A whole step with too many multiples to spell out: dropped.
  }
  if (!bounded) return ref_expr("JSON_INTEGER");
  return range();
}

GrammarExpr lower_real_number(const NumberSpec& spec) {
  // Real ranges are written from the bounds' doubles.
  if (spec.inexact_bound) fail_number(*spec.inexact_bound);
  std::optional<GrammarExpr> range;
  if (spec.minimum || spec.maximum) {
    range = grammar::regex_expr(checked(
        number_range_regex(spec.minimum, spec.maximum, !spec.exclusive_minimum, !spec.exclusive_maximum)));
  }
  if (!spec.multiple_of) return range ? std::move(*range) : ref_expr("JSON_NUMBER");
  // Negative multiples are multiples too: both texts take the minus sign.
  std::optional<std::string> multiples = power_of_ten_multiple_regex(*spec.multiple_of, true);
  // Whole steps are tried first, then steps below one. Steps such as 5 or 2.5 match neither and
  // are refused, where the integer path would drop a 5.
  if (!multiples) multiples = fraction_multiple_regex(*spec.multiple_of, true);
  if (!multiples) {
    fail_number("multipleOf=" + number_display_form(*spec.multiple_of) +
                " for non-integer numbers is unsupported in the simple importer");
  }
  GrammarExpr expr = grammar::regex_expr(std::move(*multiples));
  return range ? grammar::intersect_expr(std::move(expr), std::move(*range)) : std::move(expr);
}

}  // namespace

std::optional<GrammarExpr> enumerate_integer_multiples(std::int64_t lo, std::int64_t hi, double multiple_of) {
  if (!fits_unsigned_whole(multiple_of)) return std::nullopt;
  const auto step = static_cast<__int128>(static_cast<std::uint64_t>(multiple_of));
  // Division truncates toward zero, which already rounds a negative lo up to the next multiple;
  // only a positive lo needs the increment. With step 5, -7 starts at -5 and 7 starts at 10.
  __int128 quotient = lo / step;
  if (lo % step != 0 && lo > 0) ++quotient;
  const __int128 first = quotient * step;
  // Tested before hi, so a first multiple beyond 64 bits gives no answer instead of an empty
  // alternation.
  if (first > MAX64 || first < MIN64) return std::nullopt;
  if (first > hi) return never();
  const __int128 count = (hi - first) / step + 1;
  if (count > static_cast<__int128>(MAX_ENUMERATED_MULTIPLES)) return std::nullopt;
  std::vector<GrammarExpr> literals;
  for (__int128 i = 0; i < count; ++i) {
    literals.push_back(grammar::literal_expr(std::to_string(static_cast<std::int64_t>(first + i * step))));
  }
  return json_schema::choice_expr(std::move(literals));
}

int compare_number_to_bound(const JsonValue& value, double bound, const std::optional<std::string>& text) {
  // Each value lies below an infinite upper bound and above an infinite lower one, and infinity
  // has no decimal text to compare.
  if (!text && !std::isfinite(bound)) return bound > 0 ? -1 : 1;
  return numeric_range::compare(numeric_range::decimal_value(value.dump()),
                                numeric_range::decimal_value(bound_text(bound, text)));
}

GrammarExpr lower_number(const NumberSpec& spec, bool pellucidor_compat) {
  return spec.integer_only ? lower_integer(spec, pellucidor_compat) : lower_real_number(spec);
}

}  // namespace quarvel::import::json_schema
