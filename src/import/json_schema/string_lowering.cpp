#include "import/json_schema/string_lowering.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/json_value.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/pattern_splitting.hpp"
#include "import/json_schema/pattern_string.hpp"
#include "platform/errors.hpp"
#include "platform/regex/escape.hpp"
#include "platform/regex/utf8_ranges.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::RepeatQuantifier;

std::string utf8_of(char32_t ch) {
  std::uint8_t bytes[4];
  std::size_t n = platform::regex::encode_utf8(static_cast<std::uint32_t>(ch), bytes);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Regex texts of the grammar read a character U+0080-U+00FF as one source
// byte, so a raw UTF-8 character would not stand for its bytes; each byte of
// 0x80 and above is spelled \xhh instead, which reads as that byte.
std::string byte_escaped(std::string text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return text;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

// Characters that have a backslash-u form besides the writer's own.
bool offers_unicode_escape(char32_t ch) {
  return !pellucidor_compat_enabled() && ch <= 0xFFFF && ch >= 0x20 && ch != '"' && ch != '\\' && ch != 0x7F;
}

std::vector<std::string> escape_alternatives(std::uint32_t a, std::uint32_t b, int depth) {
  if (b < a) return {};
  if (depth == 4) return {""};
  const int shift = 4 * (3 - depth);
  const std::uint32_t mask = (std::uint32_t{1} << shift) - 1;
  const std::uint32_t e = (a >> shift) & 0xF;
  const std::uint32_t c = (b >> shift) & 0xF;
  std::vector<std::string> out;
  auto prefixed = [&](std::uint32_t digit, std::uint32_t lo, std::uint32_t hi) {
    for (auto& tail : escape_alternatives(lo, hi, depth + 1)) out.push_back(hex_digit_text(digit) + tail);
  };
  if (e == c) {
    prefixed(e, a, b);
    return out;
  }
  prefixed(e, a, a | mask);
  if (e + 1 < c) {
    std::string middle;
    if (e + 2 == c) {
      middle = hex_digit_text(e + 1);
    } else {
      middle = "(?:";
      for (std::uint32_t d = e + 1; d < c; ++d) middle += (d == e + 1 ? "" : "|") + hex_digit_text(d);
      middle += ")";
    }
    if (depth == 2) middle += "[0-9A-Fa-f]";
    if (depth < 2) middle += "[0-9A-Fa-f]{" + std::to_string(3 - depth) + "}";
    out.push_back(middle);
  }
  prefixed(c, b & ~mask, b);
  return out;
}

std::string join_alternatives(const std::vector<std::string>& alternatives) {
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) out += (i ? "|" : "") + alternatives[i];
  return out + ")";
}

std::string nibble_run_text(std::uint32_t first, std::uint32_t last) {
  if (last > 15 || first > last) {
    internal_stop("internal error: entered unreachable code: hex nibble range out of range: " + std::to_string(first) +
                  ".." + std::to_string(last));
  }
  if (first <= 9) return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
  const char up = static_cast<char>('A' + first - 10);
  const char up_last = static_cast<char>('A' + last - 10);
  if (first == last) return {up, static_cast<char>(up + 32)};
  return {up, '-', up_last, static_cast<char>(up + 32), '-', static_cast<char>(up_last + 32)};
}

std::string low_nibble_text(const std::vector<std::uint32_t>& nibbles) {
  for (std::uint32_t n : nibbles) {
    if (n > 15) internal_stop("internal error: entered unreachable code: hex nibble out of range: " + std::to_string(n));
  }
  if (nibbles.size() == 1) return hex_digit_text(nibbles.front());
  std::string out = "[";
  std::size_t i = 0;
  while (i < nibbles.size()) {
    std::size_t j = i;
    // A run stops at a gap and where the digits turn into letters.
    while (j + 1 < nibbles.size() && nibbles[j + 1] == nibbles[j] + 1 && nibbles[j + 1] != 10) ++j;
    out += nibble_run_text(nibbles[i], nibbles[j]);
    i = j + 1;
  }
  return out + "]";
}

GrammarExpr quote_element() {
  return platform::split_literal_terminals_enabled() ? ref_expr("JSON_QUOTE") : literal_expr("\"");
}

GrammarExpr string_char() { return ref_expr("JSON_STRING_CHAR"); }
GrammarExpr counted(GrammarExpr inner, std::uint64_t min, std::optional<std::uint64_t> max) {
  return grammar::repeat_expr(RepeatQuantifier::counted(min, max), std::move(inner));
}

// The shared counted-character terminals. Each builder draws its own name
// before asking for the terminals its body refers to.
class CharTerminals {
 public:
  explicit CharTerminals(SchemaLowerer& lowerer) : lowerer_(lowerer), caches_(lowerer.string_terminals) {}

  GrammarExpr exact(std::uint64_t n) {
    if (n == 0) return grammar::epsilon_expr();
    return cached(caches_.string_char_exact_terminals, n, "json_string_char_exact_" + std::to_string(n),
                  [&] { return counted(string_char(), n, n); });
  }
  GrammarExpr upto(std::uint64_t n) {
    if (n == 0) return grammar::epsilon_expr();
    return cached(caches_.string_char_upto_terminals, n, "json_string_char_upto_" + std::to_string(n),
                  [&] { return counted(string_char(), 0, n); });
  }
  GrammarExpr exact_open(std::uint64_t n) {
    return cached(caches_.string_char_exact_open_terminals, n, "json_string_char_exact_open_" + std::to_string(n),
                  [&] { return json_schema::seq_expr(items(dq(), exact(n))); });
  }
  GrammarExpr upto_close(std::uint64_t n) {
    if (n == 0) return dq();
    return cached(caches_.string_char_upto_close_terminals, n, "json_string_char_upto_close_" + std::to_string(n),
                  [&] { return json_schema::seq_expr(items(upto(n), dq())); });
  }
  GrammarExpr unbounded(std::uint64_t n, bool open, bool close) {
    const char* word = open ? (close ? "wrapped" : "open") : (close ? "close" : "body");
    return cached(caches_.string_char_unbounded_terminals, std::make_tuple(n, open, close),
                  "json_string_char_unbounded_" + std::to_string(n) + "_" + word, [&] {
                    std::vector<GrammarExpr> body;
                    if (open) body.push_back(dq());
                    body.push_back(counted(string_char(), n, std::nullopt));
                    if (close) body.push_back(dq());
                    return json_schema::seq_expr(std::move(body));
                  });
  }
  GrammarExpr upto_wrapped(std::uint64_t chunk) {
    return cached(caches_.string_char_upto_wrapped_terminals, chunk,
                  "json_string_char_upto_wrapped_" + std::to_string(chunk),
                  [&] { return json_schema::seq_expr(items(dq(), upto(chunk), dq())); });
  }

 private:
  template <typename... E>
  static std::vector<GrammarExpr> items(E... e) {
    std::vector<GrammarExpr> out;
    (out.push_back(std::move(e)), ...);
    return out;
  }

  template <typename Map, typename Key, typename Body>
  GrammarExpr cached(Map& cache, const Key& key, const std::string& prefix, Body&& body) {
    if (auto it = cache.find(key); it != cache.end()) return ref_expr(it->second);
    std::string name = fresh_name(lowerer_, prefix);
    GrammarExpr made = body();
    add_terminal(lowerer_, name, std::move(made));
    cache.emplace(key, name);
    return ref_expr(name);
  }

  SchemaLowerer& lowerer_;
  StringTerminalCaches& caches_;
};

GrammarExpr exact_chars_repeat(CharTerminals& t, std::uint64_t chunk, std::uint64_t n) {
  if (chunk >= n) return t.exact(n);
  std::vector<GrammarExpr> parts;
  parts.push_back(counted(t.exact(chunk), n / chunk, n / chunk));
  if (n % chunk > 0) parts.push_back(t.exact(n % chunk));
  return json_schema::seq_expr(std::move(parts));
}

GrammarExpr exact_chars_sequence(CharTerminals& t, std::uint64_t chunk, std::uint64_t n) {
  if (n == 0) return grammar::epsilon_expr();
  if (chunk >= n) return t.exact(n);
  std::vector<GrammarExpr> parts;
  for (std::uint64_t i = 0; i < n / chunk; ++i) parts.push_back(t.exact(chunk));
  if (n % chunk > 0) parts.push_back(t.exact(n % chunk));
  return json_schema::seq_expr(std::move(parts));
}

GrammarExpr seq_of(std::vector<GrammarExpr> parts) { return json_schema::seq_expr(std::move(parts)); }

template <typename... E>
GrammarExpr seq_items(E... e) {
  std::vector<GrammarExpr> out;
  (out.push_back(std::move(e)), ...);
  return seq_of(std::move(out));
}

GrammarExpr minimum_only(SchemaLowerer& lowerer, CharTerminals& t, std::uint64_t chunk, std::uint64_t n) {
  const bool open = lowerer.options.value_merge_open;
  const bool close = lowerer.options.value_merge_close;
  std::vector<GrammarExpr> parts;
  if (n <= chunk) {
    if (!open) parts.push_back(dq());
    parts.push_back(t.unbounded(n, open, close));
    if (!close) parts.push_back(dq());
    return seq_of(std::move(parts));
  }
  const std::uint64_t q = n / chunk, r = n % chunk;
  if (open) {
    std::vector<GrammarExpr> first;
    first.push_back(t.exact_open(chunk));
    if (q >= 2) first.push_back(counted(t.exact(chunk), q - 1, q - 1));
    if (r > 0) first.push_back(t.exact(r));
    parts.push_back(seq_of(std::move(first)));
  } else {
    parts.push_back(dq());
    parts.push_back(exact_chars_repeat(t, chunk, n));
  }
  if (close) {
    parts.push_back(t.unbounded(0, false, true));
  } else {
    parts.push_back(grammar::repeat_expr(RepeatQuantifier::optional(), t.unbounded(1, false, false)));
    parts.push_back(dq());
  }
  return seq_of(std::move(parts));
}

GrammarExpr chunked(SchemaLowerer& lowerer, CharTerminals& t, std::uint64_t chunk, std::uint64_t n, std::uint64_t m) {
  const bool wrapped = m >= 10000 || m / chunk >= 3;
  GrammarExpr expr;
  if (n == 0 && wrapped) {
    const std::uint64_t q = m / chunk, r = m % chunk;
    t.exact(chunk);
    t.exact_open(chunk);
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(t.upto_wrapped(chunk));
    if (q >= 2) alternatives.push_back(seq_items(t.exact_open(chunk), counted(t.exact(chunk), 0, q - 2), t.upto_close(chunk)));
    if (r > 0) alternatives.push_back(seq_items(t.exact_open(chunk), counted(t.exact(chunk), q - 1, q - 1), t.upto_close(r)));
    expr = json_schema::choice_expr(std::move(alternatives));
  } else if (m == n) {
    expr = seq_items(dq(), exact_chars_repeat(t, chunk, m), dq());
  } else {
    const std::uint64_t d = m - n;
    GrammarExpr head = exact_chars_repeat(t, chunk, n);
    GrammarExpr rest;
    if (chunk >= d) {
      rest = t.upto_close(d);
    } else {
      const std::uint64_t q2 = d / chunk, r2 = d % chunk;
      // Locals fix the order in which the terminals draw their names.
      GrammarExpr chunk_run = t.exact(chunk);
      GrammarExpr short_close = t.upto_close(chunk - 1);
      GrammarExpr long_close = t.upto_close(r2);
      GrammarExpr short_run = seq_items(counted(std::move(chunk_run), 0, q2 - 1), std::move(short_close));
      GrammarExpr long_run = seq_items(counted(t.exact(chunk), q2, q2), std::move(long_close));
      std::vector<GrammarExpr> alternatives;
      alternatives.push_back(std::move(short_run));
      alternatives.push_back(std::move(long_run));
      rest = json_schema::choice_expr(std::move(alternatives));
    }
    expr = seq_items(dq(), std::move(head), std::move(rest));
  }
  if (!wrapped) return expr;
  std::string name = fresh_name(lowerer, "json_string_bounded_split");
  add_rule(lowerer, name, std::move(expr));
  return ref_expr(name);
}

}  // namespace

bool string_format_recognized(const std::optional<std::string>& format) {
  return recognized_format_regex(format).has_value();
}

std::string hex_digit_text(std::uint32_t digit) {
  if (digit > 15) internal_stop("internal error: entered unreachable code: hex digit out of range");
  if (digit <= 9) return std::string(1, static_cast<char>('0' + digit));
  const char up = static_cast<char>('A' + digit - 10);
  return std::string{'[', up, static_cast<char>(up + 32), ']'};
}

std::string json_char_text(char32_t ch) {
  std::string written = json_string_text(utf8_of(ch));
  std::string text = byte_escaped(platform::regex::escape_meta(std::string_view(written).substr(1, written.size() - 2)));
  if (ch == '/' && !pellucidor_compat_enabled()) return "(?:" + text + "|\\\\/)";
  return text;
}

std::string json_char_alternatives_text(char32_t ch) {
  if (!offers_unicode_escape(ch)) return json_char_text(ch);
  std::string escape = "\\\\u";
  for (int shift = 12; shift >= 0; shift -= 4) escape += hex_digit_text((static_cast<std::uint32_t>(ch) >> shift) & 0xF);
  return "(?:" + json_char_text(ch) + "|" + escape + ")";
}

GrammarExpr json_unicode_escape_expr(char32_t ch) {
  if (!offers_unicode_escape(ch)) return grammar::regex_expr(json_char_text(ch));
  std::vector<GrammarExpr> escape;
  escape.push_back(literal_expr("\\u"));
  for (int shift = 12; shift >= 0; shift -= 4) {
    escape.push_back(grammar::regex_expr(hex_digit_text((static_cast<std::uint32_t>(ch) >> shift) & 0xF)));
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(grammar::regex_expr(json_char_text(ch)));
  alternatives.push_back(grammar::seq_expr(std::move(escape)));
  return json_schema::choice_expr(std::move(alternatives));
}

std::string unicode_escape_range_text(char32_t lo, char32_t hi) {
  std::vector<std::string> alternatives = escape_alternatives(lo, hi, 0);
  if (alternatives.empty()) return "[^\\s\\S]";
  for (auto& alternative : alternatives) alternative = "\\\\u" + alternative;
  return join_alternatives(alternatives);
}

std::string ascii_escape_text(const std::bitset<128>& members) {
  std::vector<std::string> groups;
  for (std::uint32_t high = 0; high < 8; ++high) {
    std::vector<std::uint32_t> low;
    for (std::uint32_t l = 0; l < 16; ++l) {
      if (members[high * 16 + l]) low.push_back(l);
    }
    if (!low.empty()) groups.push_back(std::to_string(high) + low_nibble_text(low));
  }
  if (groups.empty()) return "";
  return "\\\\u00" + join_alternatives(groups);
}

std::string repeat_regex_text(std::string_view text, std::uint64_t minimum, std::optional<std::uint64_t> maximum) {
  std::string out = "(?:" + std::string(text) + ")";
  if (!maximum) {
    if (minimum == 0) return out + "*";
    if (minimum == 1) return out + "+";
    return out + "{" + std::to_string(minimum) + ",}";
  }
  if (*maximum == minimum) return out + "{" + std::to_string(minimum) + "}";
  return out + "{" + std::to_string(minimum) + "," + std::to_string(*maximum) + "}";
}

GrammarExpr string_literal_expr(bool merge_open, bool merge_close, std::string_view text) {
  const std::string json = json_string_text(text);
  const std::size_t begin = merge_open ? 0 : 1;
  const std::size_t end = merge_close ? json.size() : json.size() - 1;
  std::vector<GrammarExpr> parts;
  if (!merge_open) parts.push_back(quote_element());
  if (end > begin) parts.push_back(literal_expr(json.substr(begin, end - begin)));
  if (!merge_close) parts.push_back(quote_element());
  return json_schema::seq_expr(std::move(parts));
}

namespace {

GrammarExpr literal_key_expr(const SchemaLowerer& lowerer, std::string_view prefix, std::string_view key) {
  const std::string json = json_string_text(key);
  if (platform::split_literal_terminals_enabled()) {
    const bool open = lowerer.options.literal_key_merge_open;
    const bool close = lowerer.options.literal_key_merge_close;
    std::vector<GrammarExpr> parts;
    if (prefix == ", ") {
      parts.push_back(ref_expr("JSON_ITEM_SEPARATOR"));
    } else if (!prefix.empty()) {
      parts.push_back(literal_expr(std::string(prefix)));
    }
    if (!open) parts.push_back(ref_expr("JSON_QUOTE"));
    const std::size_t begin = open ? 0 : 1;
    const std::size_t end = close ? json.size() : json.size() - 1;
    if (end > begin) parts.push_back(literal_expr(json.substr(begin, end - begin)));
    parts.push_back(ref_expr(close ? "JSON_KEY_SEPARATOR" : "JSON_KEY_SUFFIX"));
    return json_schema::seq_expr(std::move(parts));
  }
  std::string text = std::string(prefix) + json + ": ";
  if (pellucidor_compat_enabled()) return literal_expr(std::move(text));
  return grammar::regex_expr(byte_escaped(platform::regex::escape_meta(text)));
}

}  // namespace

GrammarExpr lower_literal_key(const SchemaLowerer& lowerer, std::string_view prefix, std::string_view key) {
  std::string memo_key = std::to_string(prefix.size());
  memo_key += ':';
  memo_key += prefix;
  memo_key += key;
  auto& memo = lowerer.key_grammar_caches.literal_keys;
  if (auto found = memo.find(memo_key); found != memo.end()) return grammar::grammar_expr_clone(found->second);
  GrammarExpr expr = literal_key_expr(lowerer, prefix, key);
  memo.emplace(std::move(memo_key), grammar::grammar_expr_clone(expr));
  return expr;
}

GrammarExpr lower_bounded_string(SchemaLowerer& lowerer, const StringSpec& spec) {
  const std::uint64_t n = spec.min_length;
  const std::optional<std::uint64_t> m = spec.max_length;
  const std::uint64_t chunk = std::max<std::uint64_t>(lowerer.options.string_repeat_chunk, 1);
  const std::uint64_t threshold = std::max<std::uint64_t>(64, lowerer.options.terminalize_bounded_string_max);
  CharTerminals t(lowerer);
  if (m && *m < n) return grammar::choice_expr({});
  if (!m && n == 0) return ref_expr("JSON_STRING");
  if (!m) return minimum_only(lowerer, t, chunk, n);
  if (*m > threshold && chunk < *m) return chunked(lowerer, t, chunk, n, *m);
  GrammarExpr body;
  if (n == 0) {
    body = t.upto(*m);
  } else if (*m == n) {
    body = exact_chars_sequence(t, chunk, n);
  } else {
    GrammarExpr head = exact_chars_sequence(t, chunk, n);
    body = seq_items(std::move(head), t.upto(*m - n));
  }
  return seq_items(dq(), std::move(body), dq());
}

GrammarExpr lower_constrained_string(SchemaLowerer& lowerer, const StringSpec& spec) {
  if (spec.pattern) return lower_pattern_constrained_string(lowerer, spec, lowering_format_text(spec));
  if (string_format_recognized(spec.format)) {
    GrammarExpr result;
    with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] {
      std::string name =
          fresh_name(lowerer, spec.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
      add_terminal(lowerer, name, lower_string_format(lowerer, spec, true));
      result = ref_expr(name);
    });
    return result;
  }
  // Contradictory bounds match nothing; as one terminal they would be a
  // repetition whose minimum exceeds its maximum, which the lexer refuses.
  if (spec.max_length && *spec.max_length < spec.min_length) return lower_bounded_string(lowerer, spec);
  const std::uint64_t chunk = lowerer.options.string_repeat_chunk;
  const bool fits_one_terminal =
      !spec.max_length || *spec.max_length <= std::max<std::uint64_t>(lowerer.options.terminalize_bounded_string_max, 64) ||
      (chunk >= *spec.max_length && spec.min_length <= std::max<std::uint64_t>(chunk, 1));
  if (spec.min_length == 0 && (!spec.max_length || !fits_one_terminal)) return lower_bounded_string(lowerer, spec);
  if (spec.min_length > 0 && !fits_one_terminal) return lower_bounded_string(lowerer, spec);
  std::string name =
      fresh_name(lowerer, spec.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
  add_terminal(lowerer, name, lower_string_format(lowerer, spec, true));
  return ref_expr(name);
}

GrammarExpr lower_string_schema(SchemaLowerer& lowerer, const StringSpec& spec) {
  if (spec.pattern && split_string_pattern(lowerer, spec)) return lower_constrained_string(lowerer, spec);
  if (!spec.pattern && !string_format_recognized(spec.format)) return lower_bounded_string(lowerer, spec);
  GrammarExpr result;
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { result = lower_string_format(lowerer, spec, true); });
  return result;
}

}  // namespace quarvel::import::json_schema
