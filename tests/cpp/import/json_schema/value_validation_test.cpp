/*
 * Checks JSON values against loaded schemas and compares the outcome, true, false or an error
 * message, with a table. The helper parses a value, runs the check with a fresh state and folds a
 * thrown constraint error into the same string form, so one table can hold verdicts and faults
 * alike. Further tests cover the check that skips enum and the two limits, on total work and on
 * nesting, using generated chains of definitions.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/json_schema/loaded_schema_fixture.hpp"
#include "import/json_schema/value_validation.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// "true", "false", or the error message.
std::string verdict(const Loaded& loaded, std::string_view value_text) {
  // Parsed outside the try block, so only an error raised by the check itself can become a
  // verdict.
  JsonValue value = parse_json_document(value_text);
  ValueCheckState state;
  try {
    bool ok = value_satisfies_schema(loaded.lowerer, value, loaded.document.root, state);
    // A check that returns must have undone its bookkeeping: each reference it entered is removed
    // again and the depth is back at zero. After a throw neither is examined, so the state is good
    // for one call only.
    EXPECT_TRUE(state.visited.empty());
    EXPECT_EQ(state.depth, 0u);
    return ok ? "true" : "false";
  } catch (const ConstraintError& error) {
    return error.message();
  }
}

// One schema with the values tried against it. The second string of each pair is compared with the
// whole verdict, so a fault case needs the complete error message.
struct ValidationCase {
  const char* schema;
  std::vector<std::pair<const char*, const char*>> values;  // value text -> verdict
};

TEST(ValueValidationTest, VerdictsOfValuesAgainstSchemas) {
  // Some rows are decided by interplay. With oneOf of integer and minimum 0, the value 5 holds in
  // both members and fails, 0.5 holds in one and passes, -0.5 holds in none and fails. A property
  // matched by several patterns must satisfy them all: "ab" matches both ^a and b$, so 6 passes, 4
  // misses the minimum of 5 and 6.5 is no integer. The enum row needs exact number comparison,
  // since 1.8446744073709552e19 reads as the double 2^64, one more than the listed
  // 18446744073709551615.
  const std::vector<ValidationCase> cases = {
      // types: integral floats are integers
      {R"({"type": ["integer"]})", {{"2", "true"}, {"2.0", "true"}, {"-3", "true"}, {"1e300", "true"},
                                    {"2.5", "false"}, {"\"2\"", "false"}}},
      {R"({"type": ["null", "boolean"]})", {{"null", "true"}, {"false", "true"}, {"0", "false"}}},
      {R"({"enum": []})", {{"null", "false"}, {"{}", "false"}}},
      // keyword groups constrain only their own kind
      {R"({"maxItems": 1})", {{"5", "true"}, {"\"x\"", "true"}, {"[1]", "true"}, {"[1, 2]", "false"}}},
      {R"({"minimum": 1, "exclusiveMaximum": 3})",
       {{"1", "true"}, {"2.99", "true"}, {"3", "false"}, {"0.5", "false"}, {"\"x\"", "true"}}},
      {R"({"exclusiveMinimum": -2})", {{"-2", "false"}, {"-1.5", "true"}}},
      // multiples within the tolerance of the one multiple test
      {R"({"multipleOf": 0.1})", {{"0.3", "true"}, {"0.35", "false"}, {"-0.7", "true"}, {"\"x\"", "true"}}},
      {R"({"multipleOf": 3.5, "type": "integer"})", {{"7", "true"}, {"14.0", "true"}, {"3.5", "false"}, {"8", "false"}}},
      // string constraints: a pattern anywhere in the value, lengths in characters, exact dates
      {R"({"pattern": "^a", "maxLength": 2})",
       {{"\"ab\"", "true"}, {"\"abc\"", "false"}, {"\"b\"", "false"}, {"5", "true"}}},
      {R"({"minLength": 2})", {{"\"\u00e9\"", "false"}, {"\"\u00e9\u00e9\"", "true"}}},
      {R"({"format": "date"})", {{"\"2023-02-28\"", "true"}, {"\"2023-02-30\"", "false"}, {"1", "true"}}},
      {R"({"pattern": "("})", {{"1", "true"}, {"\"x\"", "invalid string pattern \"(\": unclosed group at byte 0"}}},
      // tuples then items
      {R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}, "minItems": 1})",
       {{"[\"a\", 1, 2]", "true"}, {"[1]", "false"}, {"[\"a\", \"b\"]", "false"}, {"[]", "false"}}},
      // combinators: anyOf stops at the first holding member, oneOf counts all
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})",
       {{"5", "false"}, {"-1", "true"}, {"0.5", "true"}, {"-0.5", "false"}}},
      {R"({"anyOf": [{"type": "string"}, {"maximum": 0}], "not": {"const": "x"}})",
       {{"\"y\"", "true"}, {"\"x\"", "false"}, {"-1", "true"}, {"1", "false"}}},
      {R"({"allOf": [{"minimum": 0}, {"maximum": 5}]})", {{"3", "true"}, {"6", "false"}}},
      // const and enum: JSON equality, whatever the number form or member order
      {R"({"const": {"a": 1, "b": [1.0, null]}})",
       {{R"({"b": [1, null], "a": 1.0})", "true"}, {R"({"a": 1})", "false"}, {R"({"a": 1, "b": [1, 0]})", "false"}}},
      {R"({"enum": [1, "1", [true], -5, 18446744073709551615]})",
       {{"1.0", "true"}, {"\"1\"", "true"}, {"[true]", "true"}, {"true", "false"}, {"[1]", "false"},
        {"-5.0", "true"}, {"18446744073709551615", "true"}, {"9223372036854775807", "false"},
        {"1.8446744073709552e19", "false"}}},
      // objects
      {R"({"properties": {"a": {"type": "integer"}}, "required": ["a"], "additionalProperties": false})",
       {{R"({"a": 1})", "true"}, {R"({"a": 1, "b": 2})", "false"}, {R"({})", "false"}, {R"({"a": "x"})", "false"},
        {"[1]", "true"}}},
      {R"({"additionalProperties": {"type": "string"}, "properties": {"n": {}}})",
       {{R"({"n": 1, "s": "x"})", "true"}, {R"({"s": 1})", "false"}}},
      {R"({"patternProperties": {"^a": {"type": "integer"}, "b$": {"minimum": 5}}, "additionalProperties": false})",
       {{R"({"ab": 6})", "true"}, {R"({"ab": 4})", "false"}, {R"({"ab": 6.5})", "false"}, {R"({"xb": 2})", "false"},
        {R"({"a1": 2.5})", "false"}, {R"({"zz": 1})", "false"}, {R"({"\\d": 1})", "false"}}},
      // \d is the ASCII digit class, and the search is unanchored
      {R"({"patternProperties": {"\\d": {"type": "null"}}})",
       {{R"({"x1y": null})", "true"}, {R"({"x1y": 0})", "false"}, {R"({"x١y": 0})", "true"}}},
      {R"({"properties": {"a": {"type": "null"}}, "patternProperties": {"a": {"type": "integer"}}})",
       {{R"({"a": null})", "false"}, {R"({"ba": 1})", "true"}}},
      {R"({"propertyNames": {"enum": ["a", "b"]}, "minProperties": 1, "maxProperties": 2})",
       {{R"({"a": 1})", "true"}, {R"({"a": 1, "b": 2})", "true"}, {R"({"c": 1})", "false"}, {R"({})", "false"}}},
      {R"({"type": "object", "dependentRequired": {"a": ["b", "c"]}})",
       {{R"({"b": 1})", "true"}, {R"({"a": 1, "c": 2, "b": 3})", "true"}, {R"({"a": 1, "b": 2})", "false"}}},
      // references: a tree whose children must be trees too
      {R"({"type": "object", "required": ["name"], "properties": {"children": {"type": "array", "items": {"$ref": "#"}}}})",
       {{R"({"name": 1, "children": [{"name": 2, "children": [{"name": 3}]}]})", "true"},
        {R"({"name": 1, "children": [{"children": []}]})", "false"},
        {R"({"name": 1, "children": [{"name": 2, "children": [5]}]})", "false"}}},
      // a reference met again for the same value answers true
      {R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}], "type": "integer"}}, "$ref": "#/$defs/a"})",
       {{"1", "true"}, {"\"x\"", "false"}}},
      {R"({"$defs": {"s": {"type": "string"}}, "items": {"$ref": "#/$defs/s"}})",
       {{R"(["x"])", "true"}, {"[1]", "false"}}},
      // faults: reported only when the value reaches them
      {R"({"patternProperties": {"(": {}}})",
       {{"5", "true"}, {"{}", "true"}, {R"({"x": 1})", "invalid patternProperties regex (: unclosed group at byte 0"}}},
      {R"({"items": {"$ref": "#/$defs/missing"}})",
       {{"[]", "true"}, {"[1]", "unsupported or unresolved local $ref #/$defs/missing"}}},
      {R"({"anyOf": [true, {"$ref": "other.json#/a"}]})", {{"1", "true"}}},
      {R"({"anyOf": [{"$ref": "other.json#/a"}, true]})",
       {{"1", "only local JSON pointer $ref values are supported, got other.json#/a"}}},
  };
  for (const ValidationCase& c : cases) {
    // The schema is loaded once and shared by its values, while verdict starts a new state for
    // each. No value can therefore inherit visited references or depth from the one before it.
    auto loaded = load(c.schema);
    for (const auto& [value, expected] : c.values) {
      // The loop runs on after a mismatch, so the message names the schema and value that failed.
      EXPECT_EQ(verdict(*loaded, value), expected) << c.schema << " with " << value;
    }
  }
}

TEST(ValueValidationTest, EnumCheckCanBeLeftOut) {
  auto loaded = load(R"({"enum": [1, 2], "minimum": 2})");
  const SchemaNode& node = *loaded->document.root.node;
  // Built in code: signed integers, where the loaded entries are unsigned.
  const JsonValue three = 3, two = 2, one = 1;
  // 3 meets the minimum but is not listed in the enum, so the full check refuses it and the one
  // that ignores enum accepts it.
  EXPECT_FALSE(const_satisfies_node(loaded->lowerer, three, node));
  EXPECT_TRUE(value_satisfies_node_ignoring_enum(loaded->lowerer, three, node));
  EXPECT_TRUE(const_satisfies_node(loaded->lowerer, two, node));
  // 1 is listed in the enum but lies below the minimum of 2. The refusal shows that leaving out
  // enum leaves the other keywords in force.
  EXPECT_FALSE(value_satisfies_node_ignoring_enum(loaded->lowerer, one, node));
}

// Builds a schema whose root refers to d0, where each definition is the link text with NEXT
// replaced by a quoted reference to the following one. With count 2, d0 leads to d1, d1 to d2, and
// d2 is the schema false.
std::string chain_of_definitions(int count, const std::string& link) {
  std::string defs;
  for (int i = 0; i < count; ++i) {
    std::string next = "\"#/$defs/d" + std::to_string(i + 1) + "\"";
    std::string body = link;
    // Replaces every NEXT, since a link may hold several. The loop ends because the inserted
    // reference does not contain that word itself.
    for (std::size_t at; (at = body.find("NEXT")) != std::string::npos;) body.replace(at, 4, next);
    defs += "\"d" + std::to_string(i) + "\": " + body + ", ";
  }
  // The last definition is false so that nothing along the chain can succeed. Were it true, an
  // anyOf would stop at its first member and the work would not double. It also closes the list
  // without a trailing comma.
  defs += "\"d" + std::to_string(count) + "\": false";
  return R"({"$ref": "#/$defs/d0", "$defs": {)" + defs + "}}";
}

TEST(ValueValidationTest, WorkAndNestingAreBounded) {
  // Each level doubles the work: without a bound this never ends.
  auto doubling = load(chain_of_definitions(60, R"({"anyOf": [{"$ref": NEXT}, {"$ref": NEXT}]})"));
  // Sixty doublings give 2^60 paths, so the count of checks runs out long before the chain is
  // exhausted, while the nesting stays below its own limit.
  EXPECT_EQ(verdict(*doubling, "1"), "value validation against the schema exceeds 1000000 schema checks");
  auto deep = load(chain_of_definitions(400, R"({"$ref": NEXT})"));
  // One reference per level means little work but 400 levels, so here the nesting limit of 300 is
  // what stops the check.
  EXPECT_EQ(verdict(*deep, "1"), "value validation against the schema nests deeper than 300 schema checks");
  auto shallow = load(chain_of_definitions(100, R"({"$ref": NEXT})"));
  // A hundred levels fit within both limits, so the check reaches the final false and returns it
  // as an ordinary verdict.
  EXPECT_EQ(verdict(*shallow, "1"), "false");
}

}  // namespace
}  // namespace quarvel::import::json_schema
