/*
 * Handles the string keywords in two ways: as grammar expressions for lowering and as a direct
 * check of a given value. Both read the same format table, the grammar through
 * `recognized_format_regex` and the check through compiled matchers picked by table position.
 * Lowering works on quoted JSON text, whereas `string_value_satisfies` tests the string's own
 * characters. A format name that the table lacks puts no constraint on either side.
 */
#include "import/json_schema/format.hpp"

#include <array>
#include <utility>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/pattern_string.hpp"
#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// Months are grouped by length: 31 days, 30 days, and February up to 28. The second half admits
// February 29 in leap years only: the last two digits are a multiple of 4 other than 00, or the
// year ends in 00 after a multiple of 4. So 2024 passes by its 24 and 2000 by its 20, while 1900
// fails because 19 is no multiple of 4.
constexpr std::string_view CALENDAR_DATE =
    "(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|"
    "1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)";
// The date part is a copy of `CALENDAR_DATE`, so the two must change together. Second 60 is
// admitted in every minute, the fraction is optional, and an offset or Z is required:
// 2024-02-29T23:59:60Z matches, the same text without Z does not.
constexpr std::string_view CALENDAR_DATE_TIME =
    "(?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|"
    "1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)"
    "[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])";
// The expressions carry no anchors or quotes, because each user adds its own: the matcher needs
// anchors, the grammar needs the JSON quotes.
struct Format {
  std::string_view name;
  std::string_view regex;
};

// Positions matter: `satisfies_format` keeps one compiled matcher per entry.
constexpr std::array<Format, 8> FORMATS = {{
    {"uri",
     "[A-Za-z][A-Za-z0-9+.-]*:(?://(?:(?:[A-Za-z0-9._~!$&'()*+,;=:-]|%[0-9A-Fa-f]{2})*@)?(?:\\[(?:(?:[A-Fa-f0-9][A-Fa-"
     "f0-9:.]*|:[A-Fa-f0-9:.]*[A-Fa-f0-9][A-Fa-f0-9:.]*)|v[0-9A-Fa-f]+\\.[A-Za-z0-9._~!$&'()*+,;=:-]+)\\]|(?:[A-Za-z0-"
     "9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*|(?:/(?:["
     "A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?|(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})+(?:/(?:[A-Za-z0"
     "-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*)?(?:\\?(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?(?:#(?:[A-Z"
     "a-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?"},
    {"email",
     "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-][A-Za-z0-9!#$%&'*+/=?^_`{|}~-]*(?:\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:(?:[A-Za-"
     "z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\\.(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?))*|\\[(?:(?:[0-9]|[1-9][0-9"
     "]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\\.){3}(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\\])"},
    {"ipv4", "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}"},
    {"ipv6",
     "(?:(?:[A-Fa-f0-9]{1,4}:){7}[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,7}:|(?:[A-Fa-f0-9]{1,4}:){1,6}:[A-Fa-f0-9]{1"
     ",4}|(?:[A-Fa-f0-9]{1,4}:){1,5}(?::[A-Fa-f0-9]{1,4}){1,2}|(?:[A-Fa-f0-9]{1,4}:){1,4}(?::[A-Fa-f0-9]{1,4}){1,3}|(?"
     ":[A-Fa-f0-9]{1,4}:){1,3}(?::[A-Fa-f0-9]{1,4}){1,4}|(?:[A-Fa-f0-9]{1,4}:){1,2}(?::[A-Fa-f0-9]{1,4}){1,5}|[A-Fa-f0"
     "-9]{1,4}:(?::[A-Fa-f0-9]{1,4}){1,6}|:(?:(?::[A-Fa-f0-9]{1,4}){1,7}|:))"},
    {"hostname", "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*"},
    {"date", CALENDAR_DATE},
    {"date-time", CALENDAR_DATE_TIME},
    {"uuid", "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"},
}};

// Names are compared exactly, so Date is not date and counts as unrecognized. The index returned
// also selects the matcher in `satisfies_format`.
std::optional<std::size_t> format_index(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  for (std::size_t i = 0; i < FORMATS.size(); ++i) {
    if (FORMATS[i].name == *format) return i;
  }
  return std::nullopt;
}

bool satisfies_format(std::size_t index, std::string_view text) {
  // Compiled on first use, once per process.
  static const std::array<automata::lexer::SchemaRegexResult, FORMATS.size()> matchers = [] {
    std::array<automata::lexer::SchemaRegexResult, FORMATS.size()> out;
    for (std::size_t i = 0; i < FORMATS.size(); ++i) {
      // The group makes the anchors apply to every alternative of an expression. A compile error
      // is only stored here and is thrown when that very format is used, so it does not disturb
      // the others.
      out[i] = automata::lexer::compile_schema_regex("^(?:" + std::string(FORMATS[i].regex) + ")$");
    }
    return out;
  }();
  const automata::lexer::SchemaRegexResult& matcher = matchers[index];
  if (!matcher.ok()) {
    throw ConstraintError::grammar_parse("invalid recognized string format regex " + std::string(FORMATS[index].name) +
                                         ": " + matcher.error);
  }
  return automata::lexer::schema_regex_is_match(*matcher.regex, text);
}

std::uint64_t character_count(std::string_view text) {
  std::uint64_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which counts code points: a
  // two-byte é counts once, and so does a four-byte emoji.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace

// The view points at text of static lifetime, so callers may keep it.
std::optional<std::string_view> recognized_format_regex(const std::optional<std::string>& format) {
  if (std::optional<std::size_t> index = format_index(format)) return FORMATS[*index].regex;
  return std::nullopt;
}

// Narrows `base` by each entry in turn; without entries it comes back unchanged.
GrammarExpr intersect_string_constraints(SchemaLowerer& lowerer, GrammarExpr base,
                                         const std::vector<std::string>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // From the second entry on, the result so far becomes a terminal of its own and is referred to
    // by name, so no intersection is nested directly in another. Three entries add two such
    // terminals.
    if (i > 0) {
      std::string name = fresh_name(lowerer, "json_string_constrained_part");
      add_terminal(lowerer, name, std::move(base));
      base = grammar::ref_expr(name);
    }
    base = grammar::intersect_expr(std::move(base), grammar::regex_expr(quoted_constraint_text(entries[i])));
  }
  return base;
}

std::optional<std::string> lowering_format_text(const StringSpec& spec) {
  if (std::optional<std::string_view> text = recognized_format_regex(spec.format)) return std::string(*text);
  return std::nullopt;
}

GrammarExpr lower_string_format(SchemaLowerer& lowerer, const StringSpec& spec, bool use_pattern_parts) {
  std::optional<std::string> format = lowering_format_text(spec);
  // The pattern comes first and is handed the format text, so that both can take part in one
  // expression. `use_pattern_parts` matters only on this path.
  if (spec.pattern) return lower_pattern_string_format(lowerer, spec, use_pattern_parts, format);
  if (format) return grammar::regex_expr(quoted_constraint_text(*format));
  // A repetition whose maximum is below its minimum is refused by the lexer;
  // the bounds then admit no string at all.
  if (spec.max_length && *spec.max_length < spec.min_length) return grammar::choice_expr({});
  // The text for one string character is repeated within the bounds, for example 2 to 5 times.
  // With a minimum of 0 and no maximum, the length is free.
  return grammar::regex_expr(
      quoted_constraint_text(repeat_regex_text(pattern_string_char_text(PATTERN_MODE_VALUE), spec.min_length,
                                               spec.max_length)));
}

bool string_value_satisfies(const JsonValue& value, const StringSpec& spec) {
  // String keywords say nothing about other kinds of values, so a number or null passes whatever
  // the spec holds.
  if (!value.is_string()) return true;
  const std::string& text = value.get_ref<const std::string&>();
  if (spec.pattern) {
    // The pattern is compiled anew on each call and used as written, without the anchors the
    // formats get. One that does not compile throws, and `literals_satisfy` in the subsumption
    // test counts on that error type.
    automata::lexer::SchemaRegexResult compiled = automata::lexer::compile_schema_regex(*spec.pattern);
    if (!compiled.ok()) {
      throw ConstraintError::grammar_parse(invalid_string_pattern_message(*spec.pattern, compiled.error));
    }
    if (!automata::lexer::schema_regex_is_match(*compiled.regex, text)) return false;
  }
  // Bounds are in characters, not bytes: né has three bytes but counts 2, so a minimum of 3
  // refuses it.
  const std::uint64_t count = character_count(text);
  if (count < spec.min_length || (spec.max_length && count > *spec.max_length)) return false;
  if (std::optional<std::size_t> index = format_index(spec.format)) return satisfies_format(*index, text);
  return true;
}

std::string invalid_string_pattern_message(std::string_view pattern, std::string_view reason) {
  return "invalid string pattern " + quoted_debug_text(pattern) + ": " + std::string(reason);
}

}  // namespace quarvel::import::json_schema
