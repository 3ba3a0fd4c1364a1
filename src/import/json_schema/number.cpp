#include "import/json_schema/number.hpp"

#include <cmath>
#include <limits>

#include "import/json_schema/object/expr_builders.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr double TWO_TO_63 = 9223372036854775808.0;

[[noreturn]] void fail_number(std::string message) { throw ConstraintError::grammar_parse(std::move(message)); }

GrammarExpr never() { return grammar::choice_expr({}); }

std::string checked(RangeText text) {
  if (!text.ok()) fail_number(std::move(text.error));
  return std::move(*text.text);
}

// A whole double (the ceiling or floor of a bound) held in 64 bits, and on
// which side it was cut when it did not fit.
struct SaturatedInteger {
  std::int64_t value;
  int cut;  // -1 below the range, +1 above it, 0 exact
};

SaturatedInteger saturate(double whole) {
  if (whole >= TWO_TO_63) return {MAX64, +1};
  if (whole < -TWO_TO_63) return {MIN64, -1};
  return {static_cast<std::int64_t>(whole), 0};
}

// Inclusive 64-bit bounds of an integer schema; `empty` when an exclusive
// bound steps past the 64-bit range, where no integer can be written.
struct IntegerBounds {
  std::optional<std::int64_t> lo;
  std::optional<std::int64_t> hi;
  bool empty = false;
};

// Integers are written from the bound's own value, so the bound must be a
// 64-bit integer whose digits are the number the schema wrote: beyond 2^63
// it would be cut to the range, and above 2^53 a double's exact value may
// differ from its shortest digits (1152921504606847000 reads as 2^60).
void require_exact_integer_bound(std::optional<double> bound, const char* keyword) {
  if (!bound || !std::isfinite(*bound) || std::fabs(*bound) < 9007199254740992.0) return;
  const std::string display = number_display_form(*bound);
  if (*bound >= TWO_TO_63 || *bound < -TWO_TO_63) {
    fail_number(std::string("integer ") + keyword + "=" + display + " lies outside the 64-bit integer range");
  }
  if (std::to_string(static_cast<std::int64_t>(*bound)) != display) {
    fail_number(std::string("integer ") + keyword + "=" + display + " is not exactly representable as a 64-bit float");
  }
}

IntegerBounds integer_bounds(const NumberSpec& spec) {
  require_exact_integer_bound(spec.minimum, spec.exclusive_minimum ? "exclusiveMinimum" : "minimum");
  require_exact_integer_bound(spec.maximum, spec.exclusive_maximum ? "exclusiveMaximum" : "maximum");
  IntegerBounds bounds;
  if (spec.minimum && std::isfinite(*spec.minimum)) {
    const double ceiling = std::ceil(*spec.minimum);
    const SaturatedInteger lo = saturate(ceiling);
    // "The minimum is not below lo": it was whole, or lay above the range.
    const bool at_lo = lo.cut > 0 || (lo.cut == 0 && *spec.minimum == ceiling);
    bounds.lo = lo.value;
    if (spec.exclusive_minimum && at_lo) {
      if (lo.value == MAX64) bounds.empty = true;
      else bounds.lo = lo.value + 1;
    }
  }
  if (spec.maximum && std::isfinite(*spec.maximum)) {
    const double floor = std::floor(*spec.maximum);
    const SaturatedInteger hi = saturate(floor);
    const bool at_hi = hi.cut < 0 || (hi.cut == 0 && *spec.maximum == floor);
    bounds.hi = hi.value;
    if (spec.exclusive_maximum && at_hi) {
      if (hi.value == MIN64) bounds.empty = true;
      else bounds.hi = hi.value - 1;
    }
  }
  return bounds;
}

bool fits_unsigned_whole(double value) {
  return std::isfinite(value) && value >= 1 && value == std::floor(value) && value < 2 * TWO_TO_63;
}

std::string integer_bounds_regex(const IntegerBounds& bounds) {
  if (bounds.lo) return checked(numeric_range::integer_range_regex(true, *bounds.lo, bounds.hi.has_value(), bounds.hi.value_or(0)));
  return checked(numeric_range::integer_range_regex(false, 0, true, *bounds.hi));
}

GrammarExpr lower_integer(const NumberSpec& spec, bool pellucidor_compat) {
  IntegerBounds bounds = integer_bounds(spec);
  if (bounds.empty) return never();
  if (pellucidor_compat && spec.multiple_of && bounds.lo && bounds.hi && *bounds.lo < 0 && *bounds.hi >= 0) bounds.lo = 0;
  if (bounds.lo && bounds.hi) {
    if (*bounds.lo > *bounds.hi) return never();
    if (static_cast<__int128>(*bounds.hi) - *bounds.lo <= MAX_ENUMERATED_RANGE_SPAN) {
      return json_schema::choice_expr(enumerate_integer_literals(*bounds.lo, *bounds.hi, spec));
    }
    if (spec.multiple_of) {
      if (std::optional<GrammarExpr> multiples = enumerate_integer_multiples(*bounds.lo, *bounds.hi, *spec.multiple_of))
        return std::move(*multiples);
    }
  }
  const bool bounded = bounds.lo || bounds.hi;
  if (spec.multiple_of) {
    if (std::optional<std::string> multiples = power_of_ten_multiple_regex(*spec.multiple_of, true)) {
      if (!bounded) return grammar::regex_expr(std::move(*multiples));
      return grammar::intersect_expr(grammar::regex_expr(std::move(*multiples)),
                                     grammar::regex_expr(integer_bounds_regex(bounds)));
    }
    if (!fits_unsigned_whole(*spec.multiple_of)) {
      fail_number("integer multipleOf=" + number_display_form(*spec.multiple_of) + " is unsupported");
    }
    // A whole step with too many multiples to spell out: dropped.
  }
  if (!bounded) return ref_expr("JSON_INTEGER");
  return grammar::regex_expr(integer_bounds_regex(bounds));
}

GrammarExpr lower_real_number(const NumberSpec& spec) {
  std::optional<GrammarExpr> range;
  if (spec.minimum || spec.maximum) {
    range = grammar::regex_expr(checked(
        number_range_regex(spec.minimum, spec.maximum, !spec.exclusive_minimum, !spec.exclusive_maximum)));
  }
  if (!spec.multiple_of) return range ? std::move(*range) : ref_expr("JSON_NUMBER");
  // Negative multiples are multiples too: both texts take the minus sign.
  std::optional<std::string> multiples = power_of_ten_multiple_regex(*spec.multiple_of, true);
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
  __int128 quotient = lo / step;
  if (lo % step != 0 && lo > 0) ++quotient;
  const __int128 first = quotient * step;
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

GrammarExpr lower_number(const NumberSpec& spec, bool pellucidor_compat) {
  return spec.integer_only ? lower_integer(spec, pellucidor_compat) : lower_real_number(spec);
}

}  // namespace quarvel::import::json_schema
