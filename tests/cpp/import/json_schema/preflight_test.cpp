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

}  // namespace
}  // namespace quarvel::import::json_schema
