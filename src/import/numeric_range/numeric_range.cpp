#include "import/numeric_range/numeric_range.hpp"

#include <limits>

#include "platform/errors.hpp"

namespace quarvel::import::numeric_range {
namespace {

constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

std::string digits_of(std::int64_t value) { return std::to_string(value); }

void require_digit(char c) {
  if (c < '0' || c > '9') internal_stop("numeric range: non-digit in a digit string");
}

// Signed 64-bit decimal parse; an empty or oversized text gives none.
std::optional<std::int64_t> parse_i64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The digit d followed, optionally, by the strings of `rest`. A fraction that
// stops after d lies below one that goes on with a non-zero tail, so the
// strings at or below a bound include each of its proper prefixes.
std::string then_optionally(char d, const std::string& rest) {
  if (rest.empty()) return std::string(1, d);
  bool one_group = rest.front() == '(' && rest.back() == ')';
  for (std::size_t i = 0, depth = 0; one_group && i + 1 < rest.size(); ++i) {
    if (rest[i] == '(') ++depth;
    if (rest[i] == ')' && --depth == 0) one_group = false;
  }
  return d + (one_group ? rest : "(" + rest + ")") + "?";
}

RangeText only_lo(std::int64_t lo);

RangeText both(std::int64_t lo, std::int64_t hi) {
  if (hi < lo) return RangeText::fail("Invalid range: left (" + digits_of(lo) + ") > right (" + digits_of(hi) + ")");
  if (lo < 0) {
    if (lo == INT_MIN64) return RangeText::fail(NEGATION_OVERFLOW_ERROR);
    if (hi < 0) {
      RangeText inner = both(-hi, -lo);
      if (!inner.ok()) return inner;
      return RangeText::of("(-" + *inner.text + ")");
    }
    RangeText negative = both(0, -lo);
    if (!negative.ok()) return negative;
    RangeText positive = both(0, hi);
    if (!positive.ok()) return positive;
    return RangeText::of("(-" + *negative.text + "|" + *positive.text + ")");
  }
  std::string lo_text = digits_of(lo);
  std::string hi_text = digits_of(hi);
  if (lo_text.size() != hi_text.size()) {
    std::int64_t p = 1;
    for (std::size_t i = 0; i < lo_text.size(); ++i) {
      if (p > std::numeric_limits<std::int64_t>::max() / 10) return RangeText::fail("Overflow when calculating break point");
      p *= 10;
    }
    RangeText low = both(lo, p - 1);
    if (!low.ok()) return low;
    RangeText high = both(p, hi);
    if (!high.ok()) return high;
    return RangeText::of(alternation_regex_text({*low.text, *high.text}));
  }
  if (lo == hi) return RangeText::of("(" + lo_text + ")");
  std::string lo_prefix = lo_text.substr(0, lo_text.size() - 1);
  std::string hi_prefix = hi_text.substr(0, hi_text.size() - 1);
  char lo_last = lo_text.back();
  char hi_last = hi_text.back();
  if (lo_prefix == hi_prefix) return RangeText::of("(" + lo_prefix + "[" + lo_last + "-" + hi_last + "])");
  std::int64_t pl = parse_i64(lo_prefix).value_or(0);
  std::int64_t ph = parse_i64(hi_prefix).value_or(0);
  std::vector<std::string> parts;
  if (lo_last != '0') {
    parts.push_back(lo_prefix + "[" + lo_last + "-9]");
    pl += 1;  // a prefix of a 64-bit value divided by ten: no overflow
  }
  if (hi_last != '9') {
    parts.push_back(hi_prefix + "[0-" + hi_last + "]");
    ph -= 1;
  }
  if (pl <= ph) {
    RangeText middle = both(pl, ph);
    if (!middle.ok()) return middle;
    parts.push_back(*middle.text + "[0-9]");
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

RangeText only_lo(std::int64_t lo) {
  if (lo < 0) {
    RangeText negative = both(lo, -1);
    if (!negative.ok()) return negative;
    RangeText rest = only_lo(0);
    if (!rest.ok()) return rest;
    return RangeText::of(alternation_regex_text({*negative.text, *rest.text}));
  }
  std::string text = digits_of(lo);
  std::optional<std::int64_t> nines = parse_i64(std::string(text.size(), '9'));
  if (!nines) {
    return RangeText::fail("Failed to parse max value for left " + text + ": number too large to fit in target type");
  }
  RangeText low = both(lo, *nines);
  if (!low.ok()) return low;
  return RangeText::of(alternation_regex_text({*low.text, "[1-9][0-9]{" + std::to_string(text.size()) + ",}"}));
}

RangeText only_hi(std::int64_t hi) {
  if (hi < 0) {
    if (hi == INT_MIN64) return RangeText::fail(NEGATION_OVERFLOW_ERROR);
    RangeText rest = only_lo(-hi);
    if (!rest.ok()) return rest;
    return RangeText::of("-" + *rest.text);
  }
  RangeText low = both(0, hi);
  if (!low.ok()) return low;
  RangeText negative = only_hi(-1);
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

RangeText integer_range_regex(bool has_lo, std::int64_t lo, bool has_hi, std::int64_t hi) {
  if (has_lo && has_hi) return both(lo, hi);
  if (has_lo) return only_lo(lo);
  if (has_hi) return only_hi(hi);
  return RangeText::of("-?(0|[1-9][0-9]*)");
}

std::string digit_suffix_range_regex(const std::string& digits, bool inclusive) {
  if (digits.empty()) return inclusive ? "[0-9]*" : "[0-9]*[1-9]";
  char d = digits.front();
  require_digit(d);
  if (inclusive && digits.size() == 1) return std::string("[") + d + "-9][0-9]*";
  std::vector<std::string> parts;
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
  parts.push_back(then_optionally(d, *rest.text));
  if (d != '0') parts.push_back(std::string("[0-") + static_cast<char>(d - 1) + "][0-9]*");
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

RangeText decimal_range_regex(const std::string& left, const std::string& right, bool left_inclusive,
                              bool right_inclusive) {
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
  auto strip_zeros = [](std::string text) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    return text;
  };
  std::vector<std::string> parts;
  parts.push_back(a + digit_suffix_range_regex(strip_zeros(left.substr(1)), left_inclusive));
  if (a + 1 < b) parts.push_back(std::string("[") + static_cast<char>(a + 1) + "-" + static_cast<char>(b - 1) + "][0-9]*");
  std::string right_rest = strip_zeros(right.substr(1));
  if (!right_rest.empty() || right_inclusive) {
    RangeText prefix = digit_prefix_range_regex(right_rest, right_inclusive);
    if (!prefix.ok()) return prefix;
    parts.push_back(then_optionally(b, *prefix.text));
  }
  return RangeText::of(alternation_regex_text(std::move(parts)));
}

}  // namespace quarvel::import::numeric_range
