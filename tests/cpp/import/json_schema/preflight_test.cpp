#include "import/json_schema/preflight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::import::json_schema {
namespace {

std::optional<std::string> pattern_check_failure(const JsonValue& document) {
  try {
    preflight_pattern_properties(document);
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.kind(), ConstraintErrorKind::GrammarParse);
    return error.message();
  }
  return std::nullopt;
}

// The compatibility-mode check, called directly: the test binary's name keeps
// compatibility mode off (the Python tests run it through an import).
TEST(JsonSchemaPreflightTest, PatternPropertiesPairs) {
  const std::string undecided = "can't determine if patternProperty regexes /";
  const std::string hard = "^(?:a|b)*a(?:a|b){20}$";
  const std::string hard_other = "^(?:a|b)*b(?:a|b){20}$";
  const struct {
    std::string schema;
    std::optional<std::string> message;
    bool exempt = false;
  } cases[] = {
      {R"({"patternProperties": {"^a$": {}, "^b$": {}}})", std::nullopt},
      {R"({"patternProperties": {"a.*": {}, ".*a": {}}})", "patternProperty regexes /a.*/ and /.*a/ are not disjoint"},
      {R"({"patternProperties": {"^x": {}, "^y": {}, "^xz": {}}})", "patternProperty regexes /^x/ and /^xz/ are not disjoint"},
      // Every pattern compiles before any pair is tried.
      {R"({"patternProperties": {"a": {}, "ab": {}, "(": {}}})",
       "invalid patternProperties regex (: " + platform::regex::parse_regex("(").error.display()},
      {R"({"patternProperties": {"(": {}}})", std::nullopt},
      {R"({"patternProperties": ["a", "a"]})", std::nullopt},
      // \d is ASCII in schema patterns: Arabic-Indic digits are not among its keys.
      {R"({"patternProperties": {"^\\d+$": {}, "^[\u0660-\u0669]+$": {}}})", std::nullopt},
      {R"({"patternProperties": {"\\bx": {}, "y": {}}})", undecided + "\\bx/ and /y/ are disjoint"},
      {R"({"patternProperties": {")" + hard + R"(": {}, ")" + hard_other + R"(": {}}})",
       undecided + hard + "/ and /" + hard_other + "/ are disjoint"},
      // Nested objects and the pattern schemas themselves are searched, in
      // document order.
      {R"({"properties": {"p": {"patternProperties": {"^a": {}, "^ab": {}}}}})",
       "patternProperty regexes /^a/ and /^ab/ are not disjoint"},
      {R"({"patternProperties": {"^a": {"patternProperties": {"x": {}, "y": {}}}, "^b": {}}})",
       "patternProperty regexes /x/ and /y/ are not disjoint"},
      {R"({"anyOf": [{"patternProperties": {"p": {}, "q": {}}}, {"patternProperties": {"r": {}, "s": {}}}]})",
       "patternProperty regexes /p/ and /q/ are not disjoint"},
      // Members named additionalProperties and type in a patternProperties
      // object exempt the whole document (checked by check_schema_size).
      {R"({"patternProperties": {"additionalProperties": {}, "type": {}}})",
       "patternProperty regexes /additionalProperties/ and /type/ are not disjoint", true},
      {R"([{"patternProperties": {"a": {}, "b": {}}}, {"x": {"patternProperties": {"additionalProperties": {}, "type": {}}}}])",
       "patternProperty regexes /a/ and /b/ are not disjoint", true},
      {R"({"patternProperties": {"additionalProperties": {}}, "properties": {"type": {}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const JsonValue document = parse_json_document(c.schema);
    EXPECT_EQ(pattern_check_failure(document), c.message) << c.schema;
    EXPECT_EQ(pattern_preflight_exempt(document), c.exempt) << c.schema;
  }
}

// The pairs of one document share one work limit: a pair that finds it used
// up fails naming itself and the limit.
TEST(JsonSchemaPreflightTest, DocumentWorkLimit) {
  const JsonValue three = parse_json_document(R"({"^a": {}, "^b": {}, "^c": {}})");
  const std::string used_up = " are disjoint: the work limit of " + std::to_string(PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT) +
                              " for the document's patternProperties pairs is used up";
  std::uint64_t work_left = 1000;
  check_pattern_pair_disjoint(three, work_left);
  EXPECT_LT(work_left, 1000 - 3 * PATTERN_PAIR_BASE_COST + 1);
  EXPECT_GT(work_left, 0u);
  auto failure = [&](std::uint64_t budget) -> std::string {
    try {
      check_pattern_pair_disjoint(three, budget);
    } catch (const ConstraintError& error) {
      return error.message();
    }
    return "passed";
  };
  EXPECT_EQ(failure(PATTERN_PAIR_BASE_COST - 1), "can't determine if patternProperty regexes /^a/ and /^b/" + used_up);
  // Enough for the first pair and its set-up, not for the states of the second.
  const std::uint64_t first_pair = 1000 - [&] {
    std::uint64_t left = 1000;
    check_pattern_pair_disjoint(parse_json_document(R"({"^a": {}, "^b": {}})"), left);
    return left;
  }();
  EXPECT_EQ(failure(first_pair + PATTERN_PAIR_BASE_COST), "can't determine if patternProperty regexes /^a/ and /^c/" + used_up);
}

}  // namespace
}  // namespace quarvel::import::json_schema
