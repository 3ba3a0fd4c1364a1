/*
 * Checks the two ways of comparing loaded schemas and the small predicates that classify a schema
 * or pull a constant or a name out of it. Tables of JSON texts with expected answers cover the
 * chosen cases. A seeded generator then compares schema_eq with plain equality of the texts over
 * many pairs. Schemas are loaded at differing locations in the comparisons, because equality must
 * not depend on where a schema stands. The last part does the same kind of check on grammar
 * expressions.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/loaded_schema_fixture.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// The default location suits checks that do not look at it; the comparisons pass their own so that
// the two sides differ.
Schema eq_schema_of(std::string_view text, std::string location = "#") {
  return load_schema(parse_json_document(text), std::move(location));
}

TEST(SchemaEqTest, PairsOfSchemas) {
  // eq is the answer of schema_eq and kinds_equal that of the field-by-field comparison. The
  // second is stricter: no row has it true where eq is false.
  struct Case {
    const char* a;
    const char* b;
    bool eq;
    bool kinds_equal;
  };
  // Order counts in type, enum and properties, and 1 differs from 1.0, but the members of a const
  // object compare as a map. A minLength of 0 equals its absence, yet true and {} stay different
  // although both admit any value.
  const std::vector<Case> cases = {
      {R"({"type": ["string", "null"]})", R"({"type": ["null", "string"]})", false, false},
      {R"({"enum": [1, 2]})", R"({"enum": [2, 1]})", false, false},
      {R"({"const": 1})", R"({"const": 1.0})", false, false},
      {R"({"const": -1})", R"({"const": -1})", true, true},
      {R"({"const": {"x": 1, "y": [true]}})", R"({"const": {"y": [true], "x": 1}})", true, true},
      {R"({"const": {"x": 1}})", R"({"const": {"x": 1, "y": 2}})", false, false},
      {R"({"type": "string"})", R"({"type": "string", "minLength": 0})", true, true},
      {R"({"$ref": "#/a"})", R"({"$ref": "#/a"})", true, true},
      {R"({"$ref": "#/a"})", R"({"$ref": "#/b"})", false, false},
      {"true", R"({})", false, false},
      {"true", "true", true, true},
      {"false", "true", false, false},
      // Left out of the lowered comparison, kept by the field-by-field one.
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})",
       R"({"properties": {"a": {}, "b": {}}, "required": ["b", "a"]})", true, false},
      {R"({"required": ["a", "b"]})", R"({"required": ["b", "a"]})", true, false},
      {R"({"type": "object", "propertyNames": {"maxLength": 2}})", R"({"type": "object"})", true, false},
      {R"({"properties": {"a": {"type": "string"}}})", R"({"properties": {"a": {"type": "integer"}}})", false, false},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})", false, false},
      {R"({"items": {"type": "string"}})", R"({"items": {"type": "string"}, "maxItems": 2})", false, false},
      {R"({"not": {"not": {"const": 1}}})", R"({"not": {"not": {"const": 2}}})", false, false},
      {R"({"anyOf": [{"minimum": 1}]})", R"({"oneOf": [{"minimum": 1}]})", false, false},
      {R"({"additionalProperties": false})", R"({"additionalProperties": {}})", false, false},
  };
  for (const auto& c : cases) {
    Schema a = eq_schema_of(c.a, "#/x");
    Schema b = eq_schema_of(c.b, "#/y");
    EXPECT_EQ(schema_eq(a, b), c.eq) << c.a << " vs " << c.b;
    // schema_eq is asked in both directions, so an answer that depends on the argument order would
    // fail.
    EXPECT_EQ(schema_eq(b, a), c.eq) << c.b << " vs " << c.a;
    EXPECT_EQ(schema_kinds_equal(a, b), c.kinds_equal) << c.a << " vs " << c.b;
  }
}

// Random schemas from a small alphabet, written so that two texts load to
// schema_eq schemas exactly when they are the same text once const values are
// read as maps.
struct SchemaGenerator {
  std::mt19937 rng;
  // Returns 0 to n - 1, so n must be at least 1, and pick(4) == 0 holds about one time in four.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::string value() {
    // The two object texts differ only in key order and must compare equal, while 1 and 1.0 must
    // not. The bound in pick(8) has to follow the length of this list.
    static const char* values[] = {"1", "1.0", "-1", "\"a\"", "null", "{\"x\": 1, \"y\": 2}", "{\"y\": 2, \"x\": 1}", "[1]"};
    return values[pick(8)];
  }
  std::string schema(int depth) {
    // Depth 0 forces a leaf. Each nested call passes depth - 1, so generation ends.
    if (depth == 0 || pick(4) == 0) {
      static const char* leaves[] = {"true", "false", "{}", "{\"$ref\": \"#/$defs/a\"}", "{\"$ref\": \"#/$defs/b\"}"};
      return leaves[pick(5)];
    }
    // Only keywords that schema_eq takes into account may be added here. A minLength of 0 or a
    // reordered required list would give equal schemas from different texts and break the
    // comparison below.
    std::vector<std::string> members;
    if (pick(3) == 0) members.push_back(pick(2) ? R"("type": ["string", "null"])" : R"("type": ["null", "string"])");
    if (pick(4) == 0) members.push_back("\"const\": " + value());
    if (pick(4) == 0) members.push_back("\"enum\": [" + value() + ", " + value() + "]");
    if (pick(3) == 0) members.push_back("\"maxLength\": " + std::to_string(pick(2)));
    if (pick(3) == 0) members.push_back("\"properties\": {\"p\": " + schema(depth - 1) + "}");
    if (pick(4) == 0) members.push_back("\"items\": " + schema(depth - 1));
    if (pick(4) == 0) members.push_back("\"anyOf\": [" + schema(depth - 1) + "]");
    if (pick(4) == 0) members.push_back("\"not\": " + schema(depth - 1));
    std::string text = "{";
    // With no members the result is {}, the same text as one of the leaves, which adds to the
    // equal pairs.
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
    return text + "}";
  }
};

// nlohmann::json keeps object keys sorted, so key order disappears in the dump. Array order and
// the difference between 1 and 1.0 remain.
std::string canonical(std::string_view text) { return nlohmann::json::parse(text).dump(); }

TEST(SchemaEqTest, EqualExactlyWhenTheTextsAgreeWhateverTheLocation) {
  SchemaGenerator generator{std::mt19937(29)};
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(generator.schema(3));
  std::size_t equal_pairs = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Schema a = eq_schema_of(texts[i], "#/properties/left");
    // The same text at another location must load to an equal schema under both comparisons.
    EXPECT_TRUE(schema_eq(a, eq_schema_of(texts[i], "#/$defs/other/0"))) << texts[i];
    EXPECT_TRUE(schema_kinds_equal(a, eq_schema_of(texts[i], "#/$defs/other/0"))) << texts[i];
    // The step of 7 samples the pairs: about 6,500 of the 44,850 possible ones are compared.
    for (std::size_t j = i + 1; j < texts.size(); j += 7) {
      Schema b = eq_schema_of(texts[j], "#/properties/right");
      bool same_text = canonical(texts[i]) == canonical(texts[j]);
      equal_pairs += same_text;
      EXPECT_EQ(schema_eq(a, b), same_text) << texts[i] << " vs " << texts[j];
      // The identity key is the location for a node and the target for a
      // reference: equal keys of two references mean equal schemas.
      if (a.is_ref() && b.is_ref()) EXPECT_EQ(schema_identity_key(a) == schema_identity_key(b), schema_eq(a, b));
    }
  }
  // Guards against an empty success: if hardly any pair had equal texts, the loop would say little
  // about the equal case.
  EXPECT_GT(equal_pairs, 10u);
}

TEST(SchemaEqTest, IdentityKeys) {
  // A reference is keyed by its target and not by its own location "#/x". The ref: and loc:
  // prefixes keep a target and a location with the same text apart.
  EXPECT_EQ(schema_identity_key(eq_schema_of(R"({"$ref": "#/$defs/a"})", "#/x")), "ref:#/$defs/a");
  EXPECT_EQ(schema_identity_key(eq_schema_of(R"({"type": "string"})", "#/x")), "loc:#/x");
  EXPECT_EQ(schema_identity_key(eq_schema_of("true", "<implicit-array-items>")), "loc:<implicit-array-items>");
  try {
    // Building the key checks that the target is a local pointer, so a reference to another
    // document throws and gets no key.
    schema_identity_key(eq_schema_of(R"({"$ref": "other.json"})"));
    ADD_FAILURE() << "a non-local reference has no key";
  } catch (const ConstraintError& error) {
    EXPECT_NE(error.message().find("only local JSON pointer $ref values are supported"), std::string::npos);
  }
}

TEST(SchemaEqTest, ShapePredicates) {
  struct Case {
    const char* schema;
    bool every_value, bare_object, bare_string, pure_any_of, pure_string;
  };
  // number covers integers, so six listed types accept every value and dropping number loses that.
  // The empty schema {} is not counted by accepts_every_value. A not leaves an object bare but
  // makes a string neither bare nor pure, and a minLength of 1 leaves a string pure but not bare.
  const std::vector<Case> cases = {
      {"true", true, false, false, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"]})", true, false, false, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string"]})", false, false, false, false, false},
      {"{}", false, false, false, false, false},
      {R"({"type": "object"})", false, true, false, false, false},
      {R"({"type": "object", "not": {"required": ["a"]}})", false, true, false, false, false},
      {R"({"type": "object", "propertyNames": {"maxLength": 1}})", false, false, false, false, false},
      {R"({"type": "object", "minProperties": 1})", false, false, false, false, false},
      {R"({"type": "string"})", false, false, true, false, true},
      {R"({"type": "string", "minLength": 0})", false, false, true, false, true},
      {R"({"type": "string", "minLength": 1})", false, false, false, false, true},
      {R"({"type": "string", "not": {"const": "a"}})", false, false, false, false, false},
      {R"({"anyOf": [{"type": "string"}]})", false, false, false, true, false},
      {R"({"anyOf": [{"type": "string"}], "minLength": 1})", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Schema s = eq_schema_of(c.schema);
    EXPECT_EQ(accepts_every_value(s), c.every_value) << c.schema;
    EXPECT_EQ(is_bare_object_type(s), c.bare_object) << c.schema;
    EXPECT_EQ(is_bare_string_type(s), c.bare_string) << c.schema;
    EXPECT_EQ(is_pure_any_of(s), c.pure_any_of) << c.schema;
    // Only whether a spec is returned is checked; a null pointer means the schema is not purely a
    // string.
    EXPECT_EQ(pure_string_spec(s) != nullptr, c.pure_string) << c.schema;
  }
}

TEST(SchemaEqTest, StringConstantsAndRequiredNames) {
  using Texts = std::optional<std::vector<std::string_view>>;
  // The returned string views own no text. The temporary schema lives until the end of the
  // expression, so the comparison still reads valid memory.
  EXPECT_EQ(string_literal_values(eq_schema_of(R"({"enum": ["a", "b"], "type": "string"})")), Texts({"a", "b"}));
  // One value that is no string spoils the whole list, and in the next line a const of 1 does so
  // beside an enum of strings. A maxLength is no obstacle.
  EXPECT_EQ(string_literal_values(eq_schema_of(R"({"enum": ["a", 1]})")), std::nullopt);
  EXPECT_EQ(string_literal_values(eq_schema_of(R"({"const": 1, "enum": ["a"]})")), std::nullopt);
  EXPECT_EQ(string_literal_values(eq_schema_of(R"({"const": "x", "maxLength": 3})")), Texts({"x"}));

  // single_string_constant wants the constant alone, so a type beside it gives nothing.
  // pinned_string_constant is the reverse: it needs the string type and declines a bare const.
  EXPECT_EQ(single_string_constant(eq_schema_of(R"({"enum": ["x"]})")), "x");
  EXPECT_EQ(single_string_constant(eq_schema_of(R"({"const": "x", "type": "string"})")), std::nullopt);
  // One member pins the text and the other adds only the string type, so x is certain. Two
  // different constants, or a member without that type, give no answer.
  EXPECT_EQ(pinned_string_constant(eq_schema_of(R"({"allOf": [{"type": "string"}, {"type": "string", "const": "x"}]})")),
            "x");
  EXPECT_EQ(pinned_string_constant(
                eq_schema_of(R"({"allOf": [{"type": "string", "const": "x"}, {"type": "string", "const": "y"}]})")),
            std::nullopt);
  EXPECT_EQ(pinned_string_constant(eq_schema_of(R"({"allOf": [{"minLength": 1}, {"type": "string", "const": "x"}]})")),
            std::nullopt);
  EXPECT_EQ(pinned_string_constant(eq_schema_of(R"({"const": "x"})")), std::nullopt);
  EXPECT_EQ(pinned_string_constant(eq_schema_of(R"({"type": "string", "enum": ["x"]})")), "x");

  // single_required_name puts up with a not but with no properties, while excluded_required_name
  // below accepts properties and refuses a not.
  EXPECT_EQ(single_required_name(eq_schema_of(R"({"required": ["a"]})")), "a");
  EXPECT_EQ(single_required_name(eq_schema_of(R"({"required": ["a"], "not": {}})")), "a");
  EXPECT_EQ(single_required_name(eq_schema_of(R"({"required": ["a", "b"]})")), std::nullopt);
  EXPECT_EQ(single_required_name(eq_schema_of(R"({"required": ["a"], "properties": {"a": {}}})")), std::nullopt);
  // A lone required name stands for its branch only when nothing else
  // constrains the object.
  EXPECT_EQ(single_required_name(eq_schema_of(R"({"required": ["a"], "maxProperties": 1})")), std::nullopt);
  EXPECT_EQ(excluded_required_name(eq_schema_of(R"({"required": ["a"], "properties": {"a": {}}})")), "a");
  EXPECT_EQ(excluded_required_name(eq_schema_of(R"({"required": ["a"], "not": {}})")), std::nullopt);

  // The search goes through anyOf, allOf and nested not, but a reference that appears only as a
  // property's schema is not reported.
  EXPECT_TRUE(mentions_ref(eq_schema_of(R"({"anyOf": [{}, {"$ref": "#/a"}]})")));
  EXPECT_TRUE(mentions_ref(eq_schema_of(R"({"not": {"not": {"allOf": [{"$ref": "#/a"}]}}})")));
  EXPECT_FALSE(mentions_ref(eq_schema_of(R"({"properties": {"a": {"$ref": "#/a"}}})")));
}

TEST(SchemaEqTest, BaseTerminalExpressions) {
  using grammar::ref_expr;
  // Literals, regexes and names such as JSON_NULL pass, while json_value and rule_1 do not. The
  // check descends into sequences and repeats, and one disallowed name inside is enough to fail
  // the whole expression.
  EXPECT_TRUE(uses_only_base_terminals(grammar::choice_expr({ref_expr("JSON_NULL"), grammar::literal_expr("x")})));
  EXPECT_TRUE(uses_only_base_terminals(grammar::intersect_expr(ref_expr("JSON_STRING"), grammar::regex_expr("a"))));
  EXPECT_FALSE(uses_only_base_terminals(grammar::seq_expr({ref_expr("JSON_NULL"), ref_expr("json_value")})));
  EXPECT_FALSE(uses_only_base_terminals(grammar::repeat_expr(grammar::RepeatQuantifier::optional(), ref_expr("rule_1"))));
}

}  // namespace
}  // namespace quarvel::import::json_schema
