/*
 * Checks how a schema string pattern is analysed: its shorthand classes are rewritten as text,
 * while anchors, length bounds, nullability and non-whitespace classes are worked out on a parsed
 * tree. Tables pair each pattern with its expected result, and tree_of supplies the trees.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "import/json_schema/string.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the empty tree lets the caller carry on without dereferencing a missing one.
regex::Node tree_of(std::string_view pattern, bool multi_line = false) {
  regex::ParseOptions options;
  options.multi_line = multi_line;
  auto parsed = regex::parse_regex(pattern, options);
  EXPECT_TRUE(parsed.ok()) << pattern;
  return parsed.ok() ? *parsed.tree : regex::make_empty();
}

TEST(JsonSchemaPatternAnalysisTest, ShorthandRewrite) {
  // Inside a class the digits expand without brackets of their own. An escaped bracket opens no
  // class, so the shorthand after it does get brackets. A trailing lone backslash is kept.
  const std::pair<const char*, const char*> cases[] = {
      {R"(\d+)", "[0-9]+"}, {R"([\d_])", "[0-9_]"}, {R"(\w)", "[A-Za-z0-9_]"},
      {R"(\D\s)", R"(\D\s)"}, {R"(\[\d)", R"(\[[0-9])"}, {"a\\", "a\\"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_ecma_shorthand_classes(in), out) << in;
}

TEST(JsonSchemaPatternAnalysisTest, AnchorsNullabilityAndBounds) {
  struct Case {
    const char* pattern;
    bool multi_line;
    const char* stripped;
    bool start, end;
  };
  // An anchor is stripped from an alternation when every branch has it: ^a|^b becomes a|b, but
  // ^a|b$ stays whole with both flags false.
  const Case anchors[] = {
      {"^abc$", false, "abc", true, true},   {"(^abc$)", false, "abc", true, true},
      {"^a|^b", false, "a|b", true, false},  {"^a|b$", false, "^a|b$", false, false},
      {"^", false, "", true, false},         {"^$", false, "", true, true},
      {"^a", true, "a", true, false},
  };
  for (const Case& c : anchors) {
    AnchorResult result = normalize_pattern_anchors(tree_of(c.pattern, c.multi_line));
    regex::Node expected = c.stripped[0] ? tree_of(c.stripped) : regex::make_empty();
    EXPECT_EQ(regex::debug_string(result.tree), regex::debug_string(expected)) << c.pattern;
    EXPECT_EQ(result.anchored_start, c.start) << c.pattern;
    EXPECT_EQ(result.anchored_end, c.end) << c.pattern;
  }
  struct Bounds {
    const char* pattern;
    std::optional<std::uint64_t> maximum;  // none: unbounded
    std::uint64_t minimum;
  };
  // Lengths count characters, not bytes, so é is 1. For (ab|c){0,3} the longer branch gives 2 * 3
  // = 6.
  const Bounds bounds[] = {{"a{2,5}", 5, 2}, {"a*", std::nullopt, 0}, {"(ab|c){0,3}", 6, 0}, {"é", 1, 1}};
  for (const Bounds& c : bounds) {
    auto result = pattern_length_bounds(tree_of(c.pattern));
    ASSERT_TRUE(result.has_value()) << c.pattern;
    EXPECT_EQ(result->bounded, c.maximum.has_value()) << c.pattern;
    if (c.maximum) EXPECT_EQ(result->maximum, *c.maximum) << c.pattern;
    EXPECT_EQ(result->minimum, c.minimum) << c.pattern;
  }
  EXPECT_TRUE(pattern_is_nullable(tree_of("a?b*")));
  EXPECT_TRUE(pattern_is_nullable(tree_of("a|")));
  EXPECT_FALSE(pattern_is_nullable(tree_of("[a-z]")));
  EXPECT_TRUE(pattern_has_non_whitespace_class(tree_of(R"(x\S+)")));
  EXPECT_FALSE(pattern_has_non_whitespace_class(tree_of("[A-Za-z0-9_-]+")));
}

}  // namespace
}  // namespace quarvel::import::json_schema
