/*
 * Pins the exact regex and grammar text built for JSON strings by comparing it with literals, so
 * even an equivalent rewrite shows up as a failure. One table covers the pieces for single
 * characters and repetition, the other the expressions that bounded strings lower to.
 */
#include <gtest/gtest.h>

#include "grammar/format_expr.hpp"
#include "import/json_schema/string_lowering.hpp"

namespace quarvel::import::json_schema {
namespace {

TEST(StringTextsTest, ExactTexts) {
  std::bitset<128> digits;
  // Bit n stands for character code n, so this sets bits 0x30 to 0x39. They share the hex digits
  // 003, which lets the expected text fold them into one class.
  for (int c = '0'; c <= '9'; ++c) digits.set(c);
  std::bitset<128> one;
  one.set(1);
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {json_char_text('"'), "\\\\\""},
      {json_char_text(0x1F), "\\\\u001f"},
      {json_char_text('/'), "(?:/|\\\\/)"},
      {json_char_text('.'), "\\."},
      // All four digits or none: a shortened escape is no JSON.
      {json_char_alternatives_text(0xE9), "(?:\\xc3\\xa9|\\\\u00[Ee]9)"},
      {json_char_alternatives_text(0x1F600), "\\xf0\\x9f\\x98\\x80"},
      {json_char_alternatives_text('"'), "\\\\\""},
      {unicode_escape_range_text(0xE9, 0xE9), "\\\\u00[Ee]9"},
      {unicode_escape_range_text(0x30, 0x39), "(?:\\\\u0030|\\\\u003(?:1|2|3|4|5|6|7|8)|\\\\u0039)"},
      {ascii_escape_text(digits), "\\\\u003[0-9]"},
      {ascii_escape_text(one), "\\\\u0001"},
      {ascii_escape_text({}), ""},
      {hex_digit_text(10), "[Aa]"},
      {repeat_regex_text("a", 0, 1), "(?:a){0,1}"},
      {repeat_regex_text("a", 1, std::nullopt), "(?:a)+"},
      {repeat_regex_text("a", 4, 4), "(?:a){4}"},
      {repeat_regex_text("a", 0, std::nullopt), "(?:a)*"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StringTextsTest, BoundedStringShapes) {
  struct Case {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    std::string want;
  };
  // Length 0 to 65 splits around blocks of 64: no block plus 0 to 63 characters, or one block plus
  // 0 or 1, which reaches 64 and 65.
  const Case cases[] = {
      {0, std::nullopt, "JSON_STRING"},
      {5, 10, "\"\\\"\" (json_string_char_exact_5_0 json_string_char_upto_5_1) \"\\\"\""},
      {0, 65,
       "\"\\\"\" eps (json_string_char_exact_64_0{0} json_string_char_upto_close_63_1 | "
       "json_string_char_exact_64_0{1} json_string_char_upto_close_1_3)"},
      {9, 3, ""},
  };
  for (const auto& c : cases) {
    // Expected rule names number from suffix 0, so each case gets its own lowerer.
    SchemaLowerer lowerer;
    StringSpec spec;
    spec.min_length = c.min;
    spec.max_length = c.max;
    EXPECT_EQ(grammar::format_grammar_expr(lower_bounded_string(lowerer, spec)), c.want);
  }
}

}  // namespace
}  // namespace quarvel::import::json_schema
