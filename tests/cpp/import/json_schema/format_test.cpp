/*
 * Checks string handling in two ways: the regex texts kept for recognized formats are run against
 * sample values, and the grammar expressions lowered from string constraints are compared as
 * rendered text. The value checks go through string_value_satisfies or compile a format text
 * directly, while the lowering checks build a SchemaLowerer and then inspect the rules and
 * terminal mode left on it. That lowerer is the state to watch, since lowering can append rules to
 * it and depends on the mode set beforehand.
 */
#include <gtest/gtest.h>

#include <string>

#include "automata/lexer/schema_regex.hpp"
#include "grammar/format_expr.hpp"
#include "import/json_schema/array.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// A null pointer becomes an absent name, because building a std::string from null is undefined. An
// empty text stays a present, empty name, so the table can test both cases.
std::optional<std::string> name(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// The figures are the character counts the texts were copied with; a text
// off by one character changes the language without failing any sample.
TEST(FormatTest, TextLengths) {
  struct Case {
    const char* name;
    std::size_t length;  // 0: not recognized
  };
  // Names are matched by exact case, so "Date" has no text. The 211 of "date" is also the prefix
  // length in the last check of this test; the two have to change together.
  const Case cases[] = {
      {"uri", 602},  {"email", 315},     {"ipv4", 99}, {"ipv6", 406}, {"hostname", 97}, {"date", 211},
      {"date-time", 311}, {"uuid", 75}, {"Date", 0},  {"color", 0},  {"", 0},          {nullptr, 0},
  };
  for (const auto& c : cases) {
    auto text = recognized_format_regex(name(c.name));
    EXPECT_EQ(text ? text->size() : 0, c.length) << (c.name ? c.name : "(none)");
  }
  // The date-time text is the date text followed by the time.
  EXPECT_EQ(recognized_format_regex(name("date-time"))->substr(0, 211), *recognized_format_regex(name("date")));
}

// The group keeps an alternation inside both anchors: without it, a text such as a|b would become
// ^a|b$ and accept "ax".
bool full_match(std::string_view regex, const std::string& text) {
  auto compiled = automata::lexer::compile_schema_regex("^(?:" + std::string(regex) + ")$");
  EXPECT_TRUE(compiled.ok()) << compiled.error;
  // EXPECT_TRUE doesn't stop the function, so the result is tested again before the regex is
  // dereferenced. A text that fails to compile counts as no match.
  return compiled.ok() && automata::lexer::schema_regex_is_match(*compiled.regex, text);
}

// The month must be 1 to 12, since it indexes the table as month - 1. For February, 1900 gives 28
// (divisible by 100 but not 400) and 2000 gives 29.
int days_in_month(int year, int month) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Holds for 0 to 99 only: 7 gives "07", while 100 would turn its first character into ':'.
std::string two_digits(int n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

// Against the calendar: the text accepts a date exactly when the day exists.
TEST(FormatTest, DateTextAgainstTheCalendar) {
  const auto exact = *recognized_format_regex(name("date"));
  // 1900 and 2100 are century years without a leap day, 2000 is one with it, 2024 and 2023 are an
  // ordinary leap and common year, and 1 is padded to "0001".
  for (int year : {1900, 2000, 2023, 2024, 2100, 1}) {
    char y[8];
    std::snprintf(y, sizeof y, "%04d", year);
    // Both loops run one step past each end, so month 0 and 13 and day 0 and 32 are shown to be
    // refused.
    for (int month = 0; month <= 13; ++month) {
      for (int day = 0; day <= 32; ++day) {
        const std::string text = std::string(y) + "-" + two_digits(month) + "-" + two_digits(day);
        const bool real_month = month >= 1 && month <= 12;
        // real_month has to come first: the && then stops before days_in_month is called with
        // month 0 or 13, which would read outside its table.
        EXPECT_EQ(full_match(exact, text), real_month && day >= 1 && day <= days_in_month(year, month)) << text;
      }
    }
  }
}

TEST(FormatTest, ValueSatisfiesTable) {
  struct Case {
    JsonValue value;
    std::optional<std::string> pattern;
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
    std::optional<std::string> format;
    bool want;
  };
  const Case cases[] = {
      {"abc", "^a", 0, 2, {}, false},  // the pattern matches, the length does not
      {"b", "^a", 0, 2, {}, false},
      {"ab", "^a", 0, 2, {}, true},
      {"xaby", "ab", 0, {}, {}, true},  // searched for anywhere
      {"xaby", "^ab$", 0, {}, {}, false},
      {"a1", "\\d", 0, {}, {}, true},
      {7, "^a$", 0, 0, "uuid", true},  // not a string
      {nullptr, {}, 3, {}, {}, true},
      {"\xC3\xA9\xC3\xA9", {}, 0, 2, {}, true},  // characters, not bytes
      {"\xC3\xA9\xC3\xA9", {}, 3, {}, {}, false},
      {"2023-02-30", {}, 0, {}, "date", false},
      {"2024-02-29", {}, 0, {}, "date", true},
      {"2023-02-28T23:59:60.5+05:30", {}, 0, {}, "date-time", true},
      {"2023-02-28t00:00:00z", {}, 0, {}, "date-time", true},
      {"2023-02-29T00:00:00Z", {}, 0, {}, "date-time", false},
      {"2023-02-28T24:00:00Z", {}, 0, {}, "date-time", false},
      {"2023-02-28T00:00:00", {}, 0, {}, "date-time", false},
      {"a@b.c", {}, 0, 3, "email", false},  // the length still counts for values
      {"a.b+c@example.com", {}, 0, {}, "email", true},
      {"a@[192.168.0.1]", {}, 0, {}, "email", true},
      {"a@@b", {}, 0, {}, "email", false},
      {"255.255.255.255", {}, 0, {}, "ipv4", true},
      {"256.1.1.1", {}, 0, {}, "ipv4", false},
      {"01.1.1.1", {}, 0, {}, "ipv4", false},
      {"::1", {}, 0, {}, "ipv6", true},
      {"1:2:3:4:5:6:7:8", {}, 0, {}, "ipv6", true},
      {"1:2:3:4:5:6:7:8:9", {}, 0, {}, "ipv6", false},
      {"1::2::3", {}, 0, {}, "ipv6", false},
      {"a-b.example", {}, 0, {}, "hostname", true},
      {"-a.example", {}, 0, {}, "hostname", false},
      {"https://user@example.com:8080/a/b?q=1#top", {}, 0, {}, "uri", true},
      {"urn:isbn:0451450523", {}, 0, {}, "uri", true},
      {"/relative/path", {}, 0, {}, "uri", false},
      {"123e4567-e89b-12d3-a456-426614174000", {}, 0, {}, "uuid", true},
      {"123e4567-e89b-12d3-a456-42661417400", {}, 0, {}, "uuid", false},
      {"anything", {}, 0, {}, "color", true},
      {"anything", {}, 0, {}, "UUID", true},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row keeps one row's constraints from reaching the next.
    StringSpec spec;
    spec.pattern = c.pattern;
    spec.min_length = c.min;
    spec.max_length = c.max;
    spec.format = c.format;
    EXPECT_EQ(string_value_satisfies(c.value, spec), c.want) << c.value.dump() << " " << c.format.value_or("");
  }
}

TEST(FormatTest, UncompilablePatternIsAnErrorBeforeTheLengths) {
  StringSpec spec;
  spec.pattern = "(\"a\\";
  // "long value" also breaks this maximum, so a length check made first would return false and the
  // bad pattern would go unreported.
  spec.max_length = 0;
  try {
    string_value_satisfies("long value", spec);
    FAIL() << "no error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.kind(), ConstraintErrorKind::GrammarParse);
    // Searching backwards from position 0 succeeds only at the start, so this is a prefix test.
    // The pattern is expected in quotes with its own quote and backslash escaped; the text after
    // the colon is left open.
    EXPECT_EQ(error.message().rfind("invalid string pattern \"(\\\"a\\\\\": ", 0), 0u) << error.message();
  }
}

std::string text_of(const GrammarExpr& expr) { return grammar::format_grammar_expr(expr); }

TEST(FormatTest, IntersectionChainPutsEachJoinAfterTheFirstInATerminal) {
  // With no regex the base comes back unchanged, and with one the join stays inline. Neither call
  // adds a rule, so they can share a lowerer.
  SchemaLowerer one;
  EXPECT_EQ(text_of(intersect_string_constraints(one, ref_expr("P"), {})), "P");
  EXPECT_EQ(text_of(intersect_string_constraints(one, ref_expr("P"), {"[0-9]"})), "P & /\"(?:[0-9])\"/");
  EXPECT_TRUE(one.rules.empty());

  SchemaLowerer two;
  // Set before the call, because the new terminal is expected to be recorded under the mode in
  // force while it is made.
  two.terminal_mode = TERMINAL_MODE_PATTERN;
  GrammarExpr chain = intersect_string_constraints(two, ref_expr("P"), {"L", "F"});
  // The join with L moves into a terminal of its own, and F is then joined to a reference to it.
  EXPECT_EQ(text_of(chain), "json_string_constrained_part_0 & /\"(?:F)\"/");
  ASSERT_EQ(two.rules.size(), 1u);
  EXPECT_TRUE(two.rules[0].terminal);
  EXPECT_EQ(two.rules[0].name, "json_string_constrained_part_0");
  EXPECT_EQ(text_of(two.rules[0].body), "P & /\"(?:L)\"/");
  EXPECT_EQ(two.terminal_modes.at("json_string_constrained_part_0"), TERMINAL_MODE_PATTERN);
}

TEST(FormatTest, FormatWithoutPatternIgnoresTheLengths) {
  struct Case {
    const char* format;
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    std::string want;
  };
  const Case cases[] = {
      {"ipv4", 0, 5, "/\"(?:" + std::string(*recognized_format_regex(name("ipv4"))) + ")\"/"},
      {"date", 20, std::nullopt, "/\"(?:" + std::string(*recognized_format_regex(name("date"))) + ")\"/"},
      {"color", 3, 2, ""},
  };
  for (const auto& c : cases) {
    SchemaLowerer lowerer;
    StringSpec spec;
    spec.format = name(c.format);
    spec.min_length = c.min;
    spec.max_length = c.max;
    EXPECT_EQ(text_of(lower_string_format(lowerer, spec, true)), c.want) << c.format;
    EXPECT_TRUE(lowerer.rules.empty());
  }
}

// Whatever shape an array of string items takes, and also when its lowering
// fails, the context's terminal mode is what it was before.
TEST(FormatTest, StringItemArraysRestoreTheTerminalMode) {
  const char* schemas[] = {
      R"({"type": "array", "items": {"type": "string", "format": "date"}, "maxItems": 100})",
      R"({"type": "array", "items": {"type": "string", "format": "date"}, "maxItems": 10})",
      R"({"type": "array", "items": {"type": "string", "maxLength": 10}})",
      R"({"type": "array", "items": {"type": "string", "pattern": "^a$"}, "maxItems": 100})",
      R"({"type": "array", "items": {"type": "string", "pattern": "("}})",
  };
  for (const char* text : schemas) {
    // Loading stays outside the try, so a schema that fails to load fails the test instead of
    // passing as a lowering error.
    Schema schema = load_schema(parse_json_document(text), "#");
    SchemaLowerer lowerer;
    lowerer.terminal_mode = TERMINAL_MODE_LITERAL;
    // The last schema's pattern "(" can't be compiled. The error is swallowed so that the mode
    // check below covers the throwing path as well as the normal one.
    try {
      lower_array(lowerer, *schema.node->array_spec);
    } catch (const ConstraintError&) {
    }
    EXPECT_EQ(lowerer.terminal_mode, TERMINAL_MODE_LITERAL) << text;
  }
}

// A cost needs a bound from somewhere: "^a+$" has none without a maximum length, while "^a{0,4}$"
// brings its own. A pattern that doesn't parse has no cost either.
TEST(FormatTest, PatternLengthCost) {
  EXPECT_TRUE(pattern_length_cost(5, "^a+$").has_value());
  EXPECT_GE(*pattern_length_cost(5, "^a+$"), 8u);
  EXPECT_FALSE(pattern_length_cost(std::nullopt, "^a+$"));
  EXPECT_TRUE(pattern_length_cost(std::nullopt, "^a{0,4}$"));
  EXPECT_FALSE(pattern_length_cost(5, "("));
  EXPECT_EQ(pattern_length_cost(UINT64_MAX, "^a+$"), UINT64_MAX);
  // Even the empty pattern adds enough to pass the top of the range from two below it, so the sum
  // must stop at UINT64_MAX and not wrap to a small cost.
  EXPECT_EQ(pattern_length_cost(UINT64_MAX - 2, "^$"), UINT64_MAX);
}

}  // namespace
}  // namespace quarvel::import::json_schema
