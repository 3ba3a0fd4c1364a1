/*
 * Checks how the members of an allOf are combined into one schema, or refused. Texts are loaded
 * into Schema values and passed to the string, object and array merges, or to the functions that
 * join two ObjectSpecs. The result is then judged by its structure and location, or by running the
 * validator on sample values. An empty result means that a merge declines, which is a different
 * answer from a Never schema, where the members were found to contradict each other.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/loaded_schema_fixture.hpp"
#include "import/json_schema/value_validation.hpp"

namespace quarvel::import::json_schema {
namespace {

Schema schema_of(std::string_view text, std::string location = "#") {
  return load_schema(parse_json_document(text), std::move(location));
}

// Member i gets the location "#/allOf/i", as if it stood in a real allOf. That keeps it distinct
// from the "<merged-...>" locations the assertions look for.
std::vector<Schema> members_of(const std::vector<std::string>& texts) {
  std::vector<Schema> members;
  for (std::size_t i = 0; i < texts.size(); ++i) members.push_back(schema_of(texts[i], "#/allOf/" + std::to_string(i)));
  return members;
}

// A new lowerer and check state for each call keep one verdict from influencing the next. No
// document is loaded into that lowerer, so the schemas checked here should not contain a $ref.
bool holds(const Schema& schema, const JsonValue& value) {
  SchemaLowerer lowerer;
  ValueCheckState state;
  return value_satisfies_schema(lowerer, value, schema, state);
}

// Members of one family each, none using a keyword the merges are known to
// leave out (`not`, closed objects beside open ones, additional and pattern
// schemas), so that the merged verdict must be the conjunction exactly.
struct Family {
  std::vector<std::string> members;
  std::vector<std::string> instances;
  // An empty optional means the merge declines, and the randomized test then skips the trial.
  std::optional<Schema> (*merge)(const std::vector<Schema>&);
};

// Despite the name, the list also holds an empty object and an empty array.
const std::vector<std::string> SCALARS = {"null", "1", "2.5", "true", "\"\"", "{}", "[]"};

std::vector<Family> families() {
  std::vector<std::string> strings = {"\"a\"", "\"ab\"", "\"abc\"", "\"ba\"", "\"bab\"", "\"aaaa\"", "\"2024-01-31\""};
  std::vector<std::string> objects = {R"({"a": "x"})",         R"({"a": "xy"})",   R"({"a": 1})",
                                      R"({"b": 1})",           R"({"a": "x", "b": 2})", R"({"a": "x", "b": "y"})",
                                      R"({"c": null})",        R"({"b": 1.5, "c": 1})"};
  std::vector<std::string> arrays = {R"(["a"])", "[1]", R"(["a", "b"])", "[1, 2, 3]", R"(["a", 1])", "[[]]"};
  // Each family is also tried on values outside its own kind, because untyped keywords ignore
  // those. {"minLength": 2} accepts the number 1, for example, and a merge that slipped in a
  // string type would wrongly reject it.
  for (auto* list : {&strings, &objects, &arrays}) list->insert(list->end(), SCALARS.begin(), SCALARS.end());
  return {
      {{R"({"type": "string"})", R"({"type": ["string", "null"]})", R"({"type": ["null", "string"], "maxLength": 2})",
        R"({"minLength": 2})", R"({"maxLength": 1})", R"({"maxLength": 3, "minLength": 3})", R"({"pattern": "^a"})",
        R"({"pattern": "b"})", R"({"type": "string", "pattern": "^a", "minLength": 1})", R"({"format": "date"})"},
       strings,
       merge_string_like_all_of},
      {{R"({"type": "object"})", R"({"properties": {"a": {"type": "string"}}})",
        R"({"properties": {"a": {"maxLength": 1}}, "type": "object"})", R"({"required": ["a"]})",
        R"({"required": ["b"], "type": "object"})", R"({"minProperties": 2})", R"({"maxProperties": 1})",
        R"({"dependentRequired": {"a": ["b"]}})", R"({"properties": {"b": {"type": "integer"}}})",
        R"({"allOf": [{"properties": {"b": {"type": "number"}}}, {"required": ["b"]}]})", R"({"properties": {"a": true}})",
        R"({"properties": {"a": {"type": "object"}}})"},
       objects,
       merge_object_like_all_of},
      {{R"({"type": "array", "items": {"type": "string"}})", R"({"type": "array", "items": {"type": "integer"}})",
        R"({"minItems": 2})", R"({"maxItems": 1})", R"({"type": "array", "maxItems": 2})", R"({"type": "array"})",
        R"({"type": "array", "prefixItems": [{"type": "string"}]})", R"({"items": {"type": "string"}})"},
       arrays,
       merge_array_like_all_of},
  };
}

TEST(AllOfMergeTest, MergedVerdictIsTheConjunctionOfTheMembers) {
  // The output of mt19937 is fixed by the standard, and the modulo below avoids the
  // library-dependent distributions. The same trials therefore run on every platform.
  std::mt19937 rng(221);
  std::size_t answered = 0, never = 0;
  for (const Family& family : families()) {
    std::vector<JsonValue> instances;
    for (const auto& text : family.instances) instances.push_back(parse_json_document(text));
    for (int trial = 0; trial < 150; ++trial) {
      std::vector<std::string> texts;
      // Two or three members are drawn with replacement, so one text can turn up twice in a trial
      // and a schema may be merged with itself.
      std::size_t count = 2 + rng() % 2;
      for (std::size_t i = 0; i < count; ++i) texts.push_back(family.members[rng() % family.members.size()]);
      std::vector<Schema> members = members_of(texts);
      std::optional<Schema> merged = family.merge(members);
      if (!merged) continue;
      ++answered;
      never += merged->kind == SchemaKind::Never;
      std::string label;
      for (const auto& t : texts) label += t + " ";
      for (const JsonValue& instance : instances) {
        // The reference verdict asks the members one by one. Comparing for equality catches a
        // merged schema that is too wide as well as one that is too narrow.
        bool all = std::all_of(members.begin(), members.end(), [&](const Schema& m) { return holds(m, instance); });
        EXPECT_EQ(holds(*merged, instance), all) << label << "on " << instance.dump();
      }
    }
  }
  // Of the 3 * 150 = 450 trials more than 200 must give a merged schema, and more than 3 of those
  // must be Never. Without these floors a merge that declined everything would pass, since no
  // comparison would ever run.
  EXPECT_GT(answered, 200u);
  EXPECT_GT(never, 3u);
}

// Texts of the merged schema's kind and location, for the table below.
std::string outcome(const std::optional<Schema>& merged) {
  // The location tells which merge answered and, for some contradictions, the reason after a
  // colon. The suffix is needed because a location alone does not say that the schema admits
  // nothing.
  if (!merged) return "declined";
  return merged->location + (merged->kind == SchemaKind::Never ? " never" : "");
}

TEST(AllOfMergeTest, DeclinesAndContradictions) {
  struct Case {
    std::vector<std::string> members;
    std::optional<Schema> (*merge)(const std::vector<Schema>&);
    std::string expected;
  };
  // Two patterns decline while two equal formats merge. In the typed string row the maximum 2 lies
  // below the minimum 3, so no length fits and the result is Never. In the first closed object row
  // one member requires a while the other is closed and does not declare it, so no object can
  // pass; once the second member declares a as well, the merge succeeds. The array rows decline
  // when items appears twice, even with equal content, or when no member states a type.
  const std::vector<Case> cases = {
      {{R"({"pattern": "a"})", R"({"pattern": "b"})"}, merge_string_like_all_of, "declined"},
      {{R"({"format": "date"})", R"({"format": "date"})"}, merge_string_like_all_of, "<merged-allOf-string-like>"},
      {{R"({"type": "string", "maxLength": 2})", R"({"minLength": 3})"}, merge_string_like_all_of,
       "<merged-allOf-string-like:empty-length> never"},
      // Without a declared type no string is left, but every other value is.
      {{R"({"maxLength": 2})", R"({"minLength": 3})"}, merge_string_like_all_of, "declined"},
      {{R"({"not": {"const": "a"}})", R"({"type": "string"})"}, merge_string_like_all_of, "declined"},
      {{R"({"type": "string", "not": {"const": "a"}})"}, merge_string_like_all_of, "declined"},
      {{R"({"$ref": "#/a"})", R"({"type": "string"})"}, merge_string_like_all_of, "declined"},
      {{"true", R"({"type": "string"})"}, merge_string_like_all_of, "declined"},
      {{R"({"type": "object", "properties": {"a": {}}, "required": ["a"], "additionalProperties": false})",
        R"({"properties": {"b": {}}, "additionalProperties": false})"},
       merge_object_like_all_of, "<merged-allOf-object-like:closed-required-conflict> never"},
      {{R"({"type": "object", "properties": {"a": {}}, "required": ["a"], "additionalProperties": false})",
        R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false})"},
       merge_object_like_all_of, "<merged-allOf-object-like>"},
      {{R"({"type": "object"})", R"({"type": "object"})"}, merge_object_like_all_of, "<merged-allOf-object-like>"},
      {{R"({"required": ["a"]})", R"({"$ref": "#/a"})"}, merge_object_like_all_of, "declined"},
      {{R"({"required": ["a"]})", R"({"required": ["b"], "anyOf": [{}]})"}, merge_object_like_all_of, "declined"},
      {{R"({"minItems": 1})", R"({"maxItems": 3})"}, merge_array_like_all_of, "declined"},
      {{R"({"type": "array", "items": {"type": "string"}})", R"({"type": "array", "items": {"type": "string"}})"},
       merge_array_like_all_of, "declined"},
      {{R"({"items": {"type": "string"}})", R"({"minItems": 1})"}, merge_array_like_all_of, "declined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.merge(members_of(c.members))), c.expected) << c.members.front() << " ...";
  }

  // The same conflict as in the table, but with no declared type. It is merged rather than
  // declined, and since object keywords do not apply to the number 1, the result has to refuse the
  // object and still let the number through.
  std::optional<Schema> untyped_conflict = merge_object_like_all_of(members_of(
      {R"({"properties": {"a": {}}, "required": ["a"], "additionalProperties": false})",
       R"({"properties": {"b": {}}, "additionalProperties": false})"}));
  ASSERT_TRUE(untyped_conflict);
  EXPECT_FALSE(holds(*untyped_conflict, parse_json_document(R"({"a": 1})")));
  EXPECT_TRUE(holds(*untyped_conflict, parse_json_document("1")));

  // One member carries the type and items and the others only add bounds, so nothing has to be
  // intersected. The result must equal the single schema one would write by hand.
  std::optional<Schema> array = merge_array_like_all_of(
      members_of({R"({"type": "array", "items": {"type": "string"}})", R"({"minItems": 1})", R"({"maxItems": 3})"}));
  ASSERT_TRUE(array);
  EXPECT_TRUE(schema_eq(*array, schema_of(R"({"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 3})")));
}

TEST(AllOfMergeTest, ClosedObjectFold) {
  // Property a is declared by both members and becomes a conjunction, b comes from the second
  // alone, which makes two entries, and the result stays closed.
  std::optional<ObjectSpec> folded = fold_closed_object_all_of(members_of(
      {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})",
       R"({"type": "object", "properties": {"a": {"maxLength": 2}, "b": {}}, "additionalProperties": false})"}));
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->properties.size(), 2u);
  EXPECT_EQ(folded->properties[0].second.location, "<merged-allOf-property>");
  EXPECT_EQ(folded->additional_properties.kind, AdditionalPropertiesKind::Forbidden);
  // Three inputs that give no fold: a closed member with a required list, a lone open member, and
  // a lone closed member that declares no properties.
  EXPECT_FALSE(fold_closed_object_all_of(members_of({R"({"properties": {"a": {}}, "additionalProperties": false})",
                                                     R"({"properties": {"a": {}}, "required": ["a"], "additionalProperties": false})"})));
  EXPECT_FALSE(fold_closed_object_all_of(members_of({R"({"properties": {"a": {}}})"})));
  EXPECT_FALSE(fold_closed_object_all_of(members_of({R"({"additionalProperties": false})"})));
}

// The text must use an object keyword, because both the node and its object spec are dereferenced
// here. The spec is returned as a copy, so it outlives the temporary schema.
ObjectSpec spec_of(std::string_view text) { return *schema_of(text).node->object_spec; }

TEST(ObjectMergeTest, FieldByField) {
  ObjectSpec merged = merge_object_specs(
      spec_of(R"({"properties": {"a": {"type": "string"}, "b": {"minimum": 1}}, "required": ["a", "b"],
                  "maxProperties": 5, "minProperties": 1, "patternProperties": {"^x": {}},
                  "dependentRequired": {"a": ["b"]}})"),
      spec_of(R"({"properties": {"b": {"maximum": 3}, "c": {}}, "required": ["c", "b"], "maxProperties": 3,
                  "minProperties": 2, "patternProperties": {"^x": {}}, "propertyNames": {"maxLength": 3},
                  "dependentRequired": {"a": ["c"], "d": ["a"]}})"));
  // Properties keep the order in which they are first met: a and b from the left side, then c from
  // the right.
  ASSERT_EQ(merged.properties.size(), 3u);
  EXPECT_EQ(merged.properties[0].first, "a");
  EXPECT_EQ(merged.properties[1].first, "b");
  EXPECT_EQ(merged.properties[1].second.location, "<merged-allOf-property>");
  // Both sides declare b, so its two schemas are kept side by side in an allOf instead of being
  // joined into one range from 1 to 3.
  EXPECT_EQ(merged.properties[1].second.node->all_of.size(), 2u);
  EXPECT_EQ(merged.properties[2].first, "c");
  // Both sides require b, yet it is listed once. The list and the set have to name the same
  // properties.
  EXPECT_EQ(merged.required, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged.required_set, (std::set<std::string>{"a", "b", "c"}));
  // The tighter bound wins at both ends: the smaller of 5 and 3 as the maximum, the larger of 1
  // and 2 as the minimum.
  EXPECT_EQ(merged.max_properties, 3u);
  EXPECT_EQ(merged.min_properties, 2u);
  // Pattern entries are collected without matching them up, so the pattern ^x that both sides use
  // appears twice.
  EXPECT_EQ(merged.pattern_properties.size(), 2u);
  EXPECT_FALSE(merged.property_names);
  // Dependents of a shared trigger are united, b from the left and c from the right, while a
  // trigger found on one side only is taken over as it is.
  EXPECT_EQ(merged.dependent_required.at("a"), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(merged.dependent_required.at("d"), (std::set<std::string>{"a"}));

  // An unconstrained property schema gives way to the other side, a bare
  // object type only to an object schema.
  ObjectSpec replaced = merge_object_specs(
      spec_of(R"({"properties": {"a": true, "b": {"type": "object"}, "c": {"type": "object"}}})"),
      spec_of(R"({"properties": {"a": {"type": "string"}, "b": {"required": ["x"]}, "c": {"type": "string"}}})"));
  EXPECT_TRUE(schema_eq(replaced.properties[0].second, schema_of(R"({"type": "string"})")));
  EXPECT_TRUE(schema_eq(replaced.properties[1].second, schema_of(R"({"type": "object", "required": ["x"]})")));
  // Here the bare object type has to stay in a conjunction. Giving way to the string schema would
  // admit strings that the left side forbids.
  EXPECT_EQ(replaced.properties[2].second.location, "<merged-allOf-property>");

  using K = AdditionalPropertiesKind;
  struct Additional {
    const char* acc;
    const char* other;
    K kind;
  };
  const char* open = R"({"properties": {}})";
  // A ban on either side wins, a schema wins over a side that says nothing, and two open sides
  // stay Allowed.
  for (const auto& c : std::vector<Additional>{{open, R"({"additionalProperties": false})", K::Forbidden},
                                               {R"({"additionalProperties": false})", R"({"additionalProperties": {}})", K::Forbidden},
                                               {open, R"({"additionalProperties": {"type": "string"}})", K::Schema},
                                               {open, open, K::Allowed}}) {
    EXPECT_EQ(merge_object_specs(spec_of(c.acc), spec_of(c.other)).additional_properties.kind, c.kind) << c.acc << c.other;
  }
}

TEST(ObjectMergeTest, FoldingManySpecsKeepsOneConjunctionPerProperty) {
  ObjectSpec acc = spec_of(R"({"properties": {"a": {"minLength": 1}}, "additionalProperties": {"minimum": 0}})");
  for (int i = 0; i < 50; ++i) {
    // Each round merges into the result of the round before, so from the second round on the left
    // side is already a conjunction.
    merge_object_spec_into(acc, spec_of(R"({"properties": {"a": {"maxLength": 9}}, "additionalProperties": {"maximum": 9}})"));
  }
  // The first schema and the 50 added ones give 51 entries in one flat list. Wrapping the earlier
  // result each time would leave lists of two entries nested 50 deep.
  EXPECT_EQ(acc.properties[0].second.node->all_of.size(), 51u);
  EXPECT_EQ(acc.additional_properties.schema->node->all_of.size(), 51u);
  // A member with the merged location would be a conjunction inside the conjunction.
  for (const Schema& member : acc.properties[0].second.node->all_of) EXPECT_NE(member.location, "<merged-allOf-property>");
}

TEST(ObjectMergeTest, OptionalPropertySchemaAndObjectRetyping) {
  Schema object = schema_of(R"({"properties": {"a": {}}})");
  // The bare object type adds only the type, so the object schema is retyped and keeps its one
  // property; no conjunction is built.
  Schema retyped = merge_optional_property_schema(object, schema_of(R"({"type": "object"})"));
  EXPECT_EQ(retyped.node->types, std::vector<JsonType>{JsonType::Object});
  EXPECT_EQ(retyped.node->object_spec->properties.size(), 1u);
  Schema string = merge_optional_property_schema(schema_of(R"({"type": "string"})"), schema_of(R"({"type": "object"})"));
  EXPECT_EQ(string.location, "<merged-allOf-property>");
  // The bare object type was passed second but stands first in the resulting list.
  EXPECT_TRUE(is_bare_object_type(string.node->all_of[0]));
  EXPECT_TRUE(schema_eq(merge_optional_property_schema(object, std::nullopt), object));
  // A schema without a type can be read as an object schema even when it only has an anyOf. A
  // string type, a const beside the properties, or a type list that also admits null rules that
  // reading out.
  EXPECT_TRUE(as_object_typed(schema_of(R"({"anyOf": [{}]})")));
  EXPECT_FALSE(as_object_typed(schema_of(R"({"type": "string"})")));
  EXPECT_FALSE(as_object_typed(schema_of(R"({"properties": {}, "const": {}})")));
  EXPECT_FALSE(as_object_typed(schema_of(R"({"properties": {}, "type": ["object", "null"]})")));
}

}  // namespace
}  // namespace quarvel::import::json_schema
