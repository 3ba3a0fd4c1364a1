/*
 * Builds regular expression texts that match the decimal spellings of numbers within bounds,
 * working on digit strings rather than machine integers. Integer bounds go through
 * integer_range_regex, which picks a two-sided or one-sided builder; the one-sided ones use the
 * two-sided one for their finite part. Decimal texts are parsed into digits and an exponent, which
 * floor_integer and ceiling_integer round to integers. decimal_range_regex handles digits behind
 * the point, joining a helper for tails above a bound with one for tails below. An impossible
 * range comes back as a failed RangeText, which callers check before using its text.
 */
#include "import/numeric_range/numeric_range.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/errors.hpp"

namespace quarvel::import::numeric_range {
namespace {

// Class bounds are made by adding or subtracting one from a digit character, so any other
// character would give a malformed class.
void require_digit(char c) {
  if (c < '0' || c > '9') internal_stop("numeric range: non-digit in a digit string");
}

// Magnitudes: digit strings without leading zeros ("0" for zero).
std::string plus_one(std::string digits) {
  // Trailing nines turn to zeros and i stops just behind the digit to raise: 199 becomes 200. If
  // all were nines, i is 0 and a leading 1 is added: 99 becomes 100.
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) return "1" + digits;
  ++digits[i - 1];
  return digits;
}

// `digits` is above zero.
std::string minus_one(std::string digits) {
  // Trailing zeros borrow: 100 turns into 199, then 099, and dropping the leading zero gives 99.
  // The size test keeps the single 0 that comes from 1.
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '0') digits[--i] = '9';
  --digits[i - 1];
  if (digits.size() > 1 && digits.front() == '0') digits.erase(0, 1);
  return digits;
}

// Without leading zeros the longer string is the larger number, and at equal length text order is
// numeric order.
int compare_magnitudes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

DecimalInteger magnitude(std::string digits) { return DecimalInteger{false, std::move(digits)}; }

// Zero keeps its sign flag unchanged, so negating a plain zero cannot make a second form that
// compare would rank below it.
DecimalInteger negated(DecimalInteger value) {
  if (value.digits != "0") value.negative = !value.negative;
  return value;
}

// The digit d followed, optionally, by the strings of `rest`. A fraction that
// stops after d lies below one that goes on with a non-zero tail, so the
// strings at or below a bound include each of its proper prefixes.
std::string then_optionally(char d, const std::string& rest) {
  if (rest.empty()) return std::string(1, d);
  // Outer parentheses do not prove a single group: (1|2)(3|4) has them too. There the depth
  // returns to 0 before the last character, so the text is wrapped and the ? covers all of it.
  bool one_group = rest.front() == '(' && rest.back() == ')';
  for (std::size_t i = 0, depth = 0; one_group && i + 1 < rest.size(); ++i) {
    if (rest[i] == '(') ++depth;
    if (rest[i] == ')' && --depth == 0) one_group = false;
  }
  return d + (one_group ? rest : "(" + rest + ")") + "?";
}

// The digits are compared as text, so a bound of any length is exact; the
// recursion goes one level per digit of the bounds.
RangeText both(const DecimalInteger& lo, const DecimalInteger& hi) {
  // Every text returned from here keeps its alternatives inside parentheses, so callers can put a
  // minus sign before it or a digit class after it.
  if (compare(hi, lo) < 0) return RangeText::fail("Invalid range: left (" + lo.text() + ") > right (" + hi.text() + ")");
  if (lo.negative) {
    if (hi.negative) {
      // Negative bounds are mirrored with their ends swapped: -20 to -5 becomes 5 to 20 behind a
      // minus sign.
      RangeText inner = both(negated(hi), negated(lo));
      if (!inner.ok()) return inner;
      return RangeText::of("(-" + *inner.text + ")");
    }
    RangeText negative = both(magnitude("0"), negated(lo));
    if (!negative.ok()) return negative;
    RangeText positive = both(magnitude("0"), hi);
    if (!positive.ok()) return positive;
    return RangeText::of("(-" + *negative.text + "|" + *positive.text + ")");
  }
  const std::string& lo_text = lo.digits;
  const std::string& hi_text = hi.digits;
  if (lo_text.size() != hi_text.size()) {
    // Split at the next power of ten: lo..99..9 and 10..0..hi.
    RangeText low = both(lo, magnitude(std::string(lo_text.size(), '9')));
    if (!low.ok()) return low;
    // 5 to 123 becomes 5 to 9 and 10 to 123; the latter splits again at 99, until both bounds have
    // equal length.
    RangeText high = both(magnitude("1" + std::string(lo_text.size(), '0')), hi);
    if (!high.ok()) return high;
    return RangeText::of(alternation_regex_text({*low.text, *high.text}));
  }
  if (lo_text == hi_text) return RangeText::of("(" + lo_text + ")");
  std::string lo_prefix = lo_text.substr(0, lo_text.size() - 1);
  std::string hi_prefix = hi_text.substr(0, hi_text.size() - 1);
  char lo_last = lo_text.back();
  char hi_last = hi_text.back();
  if (lo_prefix == hi_prefix) return RangeText::of("(" + lo_prefix + "[" + lo_last + "-" + hi_last + "])");
  // Different prefixes: both are at least one digit long and above zero.
  std::string pl = lo_prefix;
  std::string ph = hi_prefix;
  std::vector<std::string> parts;
  // A bound inside a decade takes its share of that decade as a separate part. 15 to 34 gives
  // 1[5-9] and 3[0-4], which leaves prefix 2 for the middle.
  if (lo_last != '0') {
    parts.push_back(lo_prefix + "[" + lo_last + "-9]");
    pl = plus_one(std::move(pl));
  }
  if (hi_last != '9') {
    parts.push_back(hi_prefix + "[0-" + hi_last + "]");
    ph = minus_one(std::move(ph));
  }
  // The remaining prefixes stand for full decades. They may have crossed, as in 15 to 23, where pl
  // is 2 and ph is 1 and nothing is left.
  if (compare_magnitudes(pl, ph) <= 0) {
    RangeText middle = both(magnitude(pl), magnitude(ph));
    if (!middle.ok()) return middle;
    parts.push_back(*middle.text + "[0-9]");
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

RangeText only_lo(const DecimalInteger& lo) {
  if (lo.negative) {
    RangeText negative = both(lo, DecimalInteger{true, "1"});
    if (!negative.ok()) return negative;
    RangeText rest = only_lo(magnitude("0"));
    if (!rest.ok()) return rest;
    return RangeText::of(alternation_regex_text({*negative.text, *rest.text}));
  }
  const std::size_t width = lo.digits.size();
  RangeText low = both(lo, magnitude(std::string(width, '9')));
  if (!low.ok()) return low;
  // Every number with more digits than lo is above it. For 25 the parts are 25 to 99 and
  // [1-9][0-9]{2,}, meaning three digits or more.
  return RangeText::of(alternation_regex_text({*low.text, "[1-9][0-9]{" + std::to_string(width) + ",}"}));
}

RangeText only_hi(const DecimalInteger& hi) {
  if (hi.negative) {
    RangeText rest = only_lo(negated(hi));
    if (!rest.ok()) return rest;
    return RangeText::of("-" + *rest.text);
  }
  RangeText low = both(magnitude("0"), hi);
  if (!low.ok()) return low;
  // All negative numbers lie below hi; the branch above builds them from the bound -1.
  RangeText negative = only_hi(DecimalInteger{true, "1"});
  if (!negative.ok()) return negative;
  return RangeText::of(alternation_regex_text({*low.text, *negative.text}));
}

}  // namespace

std::string alternation_regex_text(std::vector<std::string> texts) {
  if (texts.size() == 1) return std::move(texts.front());
  std::string out = "(";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '|';
    out += texts[i];
  }
  out += ')';
  return out;
}

DecimalInteger DecimalInteger::of(std::int64_t value) {
  // Negating as unsigned avoids overflow for the lowest value, whose magnitude 2^63 has no signed
  // 64-bit form.
  const auto magnitude_of = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return DecimalInteger{value < 0, std::to_string(magnitude_of)};
}

std::string DecimalInteger::text() const { return negative ? "-" + digits : digits; }

std::optional<std::int64_t> DecimalInteger::as_int64() const {
  if (digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');  // below 10^19 < 2^64
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;
  // The negative side reaches one further: magnitude 2^63 is accepted with a minus sign and
  // refused without.
  if (negative) {
    if (value > LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(0 - value);
  }
  if (value >= LIMIT) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

int compare(const DecimalInteger& a, const DecimalInteger& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  const int order = compare_magnitudes(a.digits, b.digits);
  return a.negative ? -order : order;
}

DecimalInteger next_integer(DecimalInteger value) {
  if (!value.negative) return magnitude(plus_one(std::move(value.digits)));
  return negated(magnitude(minus_one(std::move(value.digits))));
}

DecimalInteger previous_integer(DecimalInteger value) {
  if (value.negative || value.digits == "0") return DecimalInteger{true, plus_one(std::move(value.digits))};
  return magnitude(minus_one(std::move(value.digits)));
}

// Normalizes to 0.digits times ten to the exponent, with no zeros at either end of the digits:
// 12.5 gives 125 and 2, 0.05 gives 5 and -1, 1.5e3 gives 15 and 4. The text must already be a
// well-formed number, since other characters are not refused.
DecimalValue decimal_value(std::string_view text) {
  DecimalValue value;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) value.negative = text[i++] == '-';
  std::int64_t point = 0;
  bool seen_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
      continue;
    }
    if (value.digits.empty() && text[i] == '0') {
      if (seen_point) --point;
      continue;
    }
    value.digits += text[i];
    if (!seen_point) ++point;
  }
  if (i < text.size()) {
    // The exponent saturates far beyond any digit count a caller accepts.
    constexpr std::int64_t CAP = std::int64_t{1} << 50;
    bool minus = false;
    std::int64_t shift = 0;
    for (++i; i < text.size(); ++i) {
      // Capping after each digit keeps shift * 10 within 64 bits, however long the exponent is.
      if (text[i] == '-' || text[i] == '+') minus = text[i] == '-';
      else shift = std::min(CAP, shift * 10 + (text[i] - '0'));
    }
    point += minus ? -shift : shift;
  }
  while (!value.digits.empty() && value.digits.back() == '0') value.digits.pop_back();
  // Zero in any spelling, signed or not, becomes the default value, and compare knows it by its
  // empty digits.
  if (value.digits.empty()) return {};
  value.exponent = point;
  return value;
}

int compare(const DecimalValue& a, const DecimalValue& b) {
  const int sign_a = a.digits.empty() ? 0 : (a.negative ? -1 : 1);
  const int sign_b = b.digits.empty() ? 0 : (b.negative ? -1 : 1);
  if (sign_a != sign_b || sign_a == 0) return sign_a < sign_b ? -1 : (sign_a > sign_b ? 1 : 0);
  int order = 0;
  // The first stored digit is not zero, so the larger exponent wins: 12 (exponent 2) is above 0.5
  // (exponent 0), although the text 5 sorts after 12.
  if (a.exponent != b.exponent) order = a.exponent < b.exponent ? -1 : 1;
  else order = a.digits.compare(b.digits) < 0 ? -1 : (a.digits == b.digits ? 0 : 1);
  return sign_a * order;
}

std::int64_t integer_digit_count(const DecimalValue& value) { return std::max<std::int64_t>(value.exponent, 1); }

namespace {

// Toward zero, and whether a fraction was cut off.
std::pair<DecimalInteger, bool> truncated(const DecimalValue& value) {
  if (value.digits.empty()) return {DecimalInteger{}, false};
  if (value.exponent <= 0) return {DecimalInteger{}, true};
  // The whole part is written out in full, so 1e1000000 takes about a million digits;
  // integer_digit_count gives the size beforehand.
  const auto width = static_cast<std::size_t>(value.exponent);
  std::string digits = value.digits.substr(0, width);
  digits.resize(width, '0');
  DecimalInteger whole{value.negative, std::move(digits)};
  return {whole, value.digits.size() > width};
}

}  // namespace

DecimalInteger floor_integer(const DecimalValue& value) {
  auto [whole, cut] = truncated(value);
  if (whole.digits == "0") whole.negative = false;
  // Truncation already rounds positive values down, so only a negative value with a cut fraction
  // steps on: -2.5 goes from -2 to -3.
  return cut && value.negative ? previous_integer(std::move(whole)) : whole;
}

DecimalInteger ceiling_integer(const DecimalValue& value) {
  auto [whole, cut] = truncated(value);
  if (whole.digits == "0") whole.negative = false;
  return cut && !value.negative ? next_integer(std::move(whole)) : whole;
}

RangeText integer_range_regex(const std::optional<DecimalInteger>& lo, const std::optional<DecimalInteger>& hi) {
  if (lo && hi) return both(*lo, *hi);
  if (lo) return only_lo(*lo);
  if (hi) return only_hi(*hi);
  return RangeText::of("-?(0|[1-9][0-9]*)");
}

RangeText integer_range_regex(bool has_lo, std::int64_t lo, bool has_hi, std::int64_t hi) {
  std::optional<DecimalInteger> low;
  std::optional<DecimalInteger> high;
  if (has_lo) low = DecimalInteger::of(lo);
  if (has_hi) high = DecimalInteger::of(hi);
  return integer_range_regex(low, high);
}

std::string digit_suffix_range_regex(const std::string& digits, bool inclusive) {
  if (digits.empty()) return inclusive ? "[0-9]*" : "[0-9]*[1-9]";
  char d = digits.front();
  require_digit(d);
  if (inclusive && digits.size() == 1) return std::string("[") + d + "-9][0-9]*";
  std::vector<std::string> parts;
  // Either the first digit is equal and the rest decides, or it is larger and the rest is free: 25
  // inclusive gives (2[5-9][0-9]*|[3-9][0-9]*).
  parts.push_back(d + digit_suffix_range_regex(digits.substr(1), inclusive));
  if (d != '9') parts.push_back(std::string("[") + static_cast<char>(d + 1) + "-9][0-9]*");
  return alternation_regex_text(std::move(parts));
}

RangeText digit_prefix_range_regex(const std::string& digits, bool inclusive) {
  if (digits.empty()) {
    if (inclusive) return RangeText::of("");
    return RangeText::fail("Inclusive flag must be true for an empty string");
  }
  char d = digits.front();
  require_digit(d);
  if (digits.size() == 1 && !inclusive) {
    if (d == '0') return RangeText::fail("x0 must be greater than 0 for non-inclusive single character");
    return RangeText::of(std::string("[0-") + static_cast<char>(d - 1) + "][0-9]*");
  }
  RangeText rest = digit_prefix_range_regex(digits.substr(1), inclusive);
  if (!rest.ok()) return rest;
  std::vector<std::string> parts;
  // 25 inclusive gives (2(5|[0-4][0-9]*)?|[0-1][0-9]*), where the optional group admits a plain 2.
  parts.push_back(then_optionally(d, *rest.text));
  if (d != '0') parts.push_back(std::string("[0-") + static_cast<char>(d - 1) + "][0-9]*");
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

RangeText decimal_range_regex(const std::string& left, const std::string& right, bool left_inclusive,
                              bool right_inclusive) {
  // Left must be at or below right, an order that is not tested here. Unequal strings of one
  // length are not empty, so front() is valid after the equality test.
  if (left.size() != right.size()) return RangeText::fail("ld and rd must have the same length");
  if (left == right) {
    if (!(left_inclusive && right_inclusive)) {
      return RangeText::fail("Empty range when ld equals rd and not both inclusive");
    }
    return RangeText::of(left);
  }
  char a = left.front();
  char b = right.front();
  require_digit(a);
  require_digit(b);
  if (a == b) {
    RangeText rest = decimal_range_regex(left.substr(1), right.substr(1), left_inclusive, right_inclusive);
    if (!rest.ok()) return rest;
    // Stopping after a is the left bound itself when only zeros follow in it.
    const bool left_zero_tail = left.find_first_not_of('0', 1) == std::string::npos;
    return RangeText::of(left_zero_tail && left_inclusive ? then_optionally(a, *rest.text) : a + *rest.text);
  }
  // digit_suffix_range_regex asks for each digit of an inclusive bound, so an unstripped 20 would
  // refuse a plain 2, which is equal behind the point.
  auto strip_zeros = [](std::string text) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    return text;
  };
  std::vector<std::string> parts;
  parts.push_back(a + digit_suffix_range_regex(strip_zeros(left.substr(1)), left_inclusive));
  // First digits strictly between the two allow any tail: 12 to 35 gives 1[2-9][0-9]*, [2-2][0-9]*
  // and 3(5|[0-4][0-9]*)?.
  if (a + 1 < b) parts.push_back(std::string("[") + static_cast<char>(a + 1) + "-" + static_cast<char>(b - 1) + "][0-9]*");
  std::string right_rest = strip_zeros(right.substr(1));
  // When an exclusive right bound is b followed only by zeros, nothing that starts with b lies
  // below it, so this part is left out.
  if (!right_rest.empty() || right_inclusive) {
    RangeText prefix = digit_prefix_range_regex(right_rest, right_inclusive);
    if (!prefix.ok()) return prefix;
    parts.push_back(then_optionally(b, *prefix.text));
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

}  // namespace quarvel::import::numeric_range
