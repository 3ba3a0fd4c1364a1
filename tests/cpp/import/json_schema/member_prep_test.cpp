/*
 * Tests the helpers that rearrange schemas taken from allOf, anyOf and oneOf. Schemas are written
 * as JSON text, loaded with load_schema, passed to a helper and compared by schema_eq with a
 * second schema loaded from the expected text. The tables show both sides of each rewrite: members
 * that are changed and members that have to stay whole. Locations get checks of their own, because
 * schema_eq does not take them into account.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/format_expr.hpp"
#include "import/json_schema/combinators/list_helpers.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/loaded_schema_fixture.hpp"

namespace quarvel::import::json_schema {
namespace {

Schema prep_schema_of(std::string_view text, std::string location = "#") {
  return load_schema(parse_json_document(text), std::move(location));
}

// Member i gets the location #/i, as if the array were the document root.
std::vector<Schema> list_of(std::string_view array_text) {
  std::vector<Schema> members;
  JsonValue array = parse_json_document(array_text);
  for (std::size_t i = 0; i < array.size(); ++i) members.push_back(load_schema(array[i], "#/" + std::to_string(i)));
  return members;
}

// The members written back as one JSON-ish line, for comparing lists.
::testing::AssertionResult same_list(const std::vector<Schema>& got, std::string_view expected_text) {
  std::vector<Schema> expected = list_of(expected_text);
  // Sizes are compared first, so the loop can index both lists with the same i.
  if (got.size() != expected.size()) return ::testing::AssertionFailure() << got.size() << " members";
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!schema_eq(got[i], expected[i])) return ::testing::AssertionFailure() << "member " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

TEST(MemberPrepTest, ListRewrites) {
  // The rewrites share one signature, a list in and a list out by value, so one table and one loop
  // can drive them.
  struct Case {
    const char* input;
    std::vector<Schema> (*rewrite)(std::vector<Schema>);
    const char* expected;
  };
  // Flattening keeps the order, so minimum, maximum and minLength come out ahead of the maxLength
  // member that followed. The bare string type is dropped because the member with maxLength
  // already declares it; beside number it must stay, or the contradiction between the two types
  // would be lost. Merging joins minLength and maxLength into one member, but leaves a number
  // limit and a string limit apart.
  const std::vector<Case> cases = {
      {R"([{"allOf": [{"minimum": 1}, {"allOf": [{"maximum": 2}, {"minLength": 3}]}]}, {"maxLength": 4}])",
       flatten_all_of, R"([{"minimum": 1}, {"maximum": 2}, {"minLength": 3}, {"maxLength": 4}])"},
      // Whatever stands beside the allOf keeps the member whole.
      {R"([{"type": "object", "allOf": [{"required": ["a"]}]}])", flatten_all_of,
       R"([{"type": "object", "allOf": [{"required": ["a"]}]}])"},
      {R"([{"allOf": [{"minimum": 1}], "anyOf": [{"maximum": 0}]}])", flatten_all_of,
       R"([{"allOf": [{"minimum": 1}], "anyOf": [{"maximum": 0}]}])"},
      {R"([{"allOf": [{"minimum": 1}], "not": {"const": 2}}])", flatten_all_of,
       R"([{"allOf": [{"minimum": 1}], "not": {"const": 2}}])"},
      {R"([{"type": "string"}, {"type": "string", "maxLength": 3}])", drop_redundant_string_types,
       R"([{"type": "string", "maxLength": 3}])"},
      {R"([{"type": "string"}, {"type": "number"}])", drop_redundant_string_types,
       R"([{"type": "string"}, {"type": "number"}])"},
      {R"([{"type": "object", "anyOf": [{"required": ["a"]}]}, {"oneOf": [{"minimum": 1}]}, {"anyOf": [{}, {}]}])",
       unwrap_single_branch_schemas, R"([{"type": "object", "required": ["a"]}, {"minimum": 1}, {"anyOf": [{}, {}]}])"},
      // An object type beside the branch is kept on it; a branch that cannot
      // take it, and a member with anything more, stay whole.
      {R"([{"type": "object", "anyOf": [{"type": "string"}]}, {"anyOf": [{}], "oneOf": [{}]},
           {"type": ["object", "null"], "oneOf": [{}]}, {"anyOf": [{"minimum": 1}], "not": {}}])",
       unwrap_single_branch_schemas,
       R"([{"type": "object", "anyOf": [{"type": "string"}]}, {"anyOf": [{}], "oneOf": [{}]},
           {"type": ["object", "null"], "oneOf": [{}]}, {"anyOf": [{"minimum": 1}], "not": {}}])"},
      {R"([{"allOf": [{"minLength": 1}, {"maxLength": 3}]}, {"allOf": [{"minLength": 1}], "type": "string"},
           {"allOf": [{"minimum": 1}, {"maxLength": 3}]}])",
       merge_pure_all_of_members,
       R"([{"minLength": 1, "maxLength": 3}, {"allOf": [{"minLength": 1}], "type": "string"},
           {"allOf": [{"minimum": 1}, {"maxLength": 3}]}])"},
  };
  for (const auto& c : cases) {
    std::vector<Schema> got = c.rewrite(list_of(c.input));
    EXPECT_TRUE(same_list(got, c.expected)) << c.input;
  }
}

TEST(MemberPrepTest, TypeIntersectionAndPruning) {
  // A member without a type puts no limit on the result: string or null, then no type, then string
  // leaves string.
  EXPECT_EQ(intersect_declared_types(list_of(R"([{"type": ["string", "null"]}, {"minimum": 1}, {"type": "string"}])")),
            TypeSet{JsonType::String});
  // When no member declares a type the answer is nullopt, not a set of types.
  EXPECT_EQ(intersect_declared_types(list_of(R"([{"minimum": 1}])")), std::nullopt);
  // Here number and integer are intersected as separate types. None is left, so no list is
  // returned.
  EXPECT_FALSE(prune_members_by_type_intersection(list_of(R"([{"type": "number"}, {"type": "integer"}])")));

  // The declared types leave string. A member with array limits alone cannot restrict a string and
  // goes, as does the empty one. A member with both kinds of limit stays, and keeps even its array
  // part.
  auto pruned = prune_members_by_type_intersection(
      list_of(R"([{"type": "string"}, {"minItems": 2}, {"maxLength": 3}, {"minItems": 2, "maxLength": 3}, {}])"));
  ASSERT_TRUE(pruned);
  EXPECT_TRUE(same_list(*pruned, R"([{"type": "string"}, {"maxLength": 3}, {"minItems": 2, "maxLength": 3}])"));
  // Without a declared type there is nothing to prune by, so even the empty member stays.
  auto untouched = prune_members_by_type_intersection(list_of(R"([{}, {"minItems": 2}])"));
  EXPECT_TRUE(untouched && untouched->size() == 2);
  // A numeric limit applies to integers too, so minimum survives.
  auto integers = prune_members_by_type_intersection(list_of(R"([{"type": "integer"}, {"minimum": 1}])"));
  EXPECT_TRUE(integers && integers->size() == 2);

  Schema node = prep_schema_of(R"({"type": ["integer"], "minimum": 1, "minLength": 2})");
  // Changes the node in place: the number limits fit type integer and stay, the string limits are
  // removed.
  prune_specs_by_types(*node.node);
  EXPECT_TRUE(node.node->number_spec && !node.node->string_spec);
  Schema untyped = prep_schema_of(R"({"minimum": 1, "minLength": 2})");
  // Narrowing does two things to an untyped member: it writes the type, and it drops minimum,
  // which cannot apply to a string.
  narrow_member_types(untyped, TypeSet{JsonType::String});
  EXPECT_TRUE(schema_eq(untyped, prep_schema_of(R"({"type": "string", "minLength": 2})")));
}

TEST(MemberPrepTest, SiblingsAndNestedChoices) {
  // A not beside the oneOf yields no sibling schema, while the object type below does.
  EXPECT_FALSE(combinator_siblings(*prep_schema_of(R"({"oneOf": [{}], "not": {}})").node));
  std::optional<Schema> siblings = combinator_siblings(*prep_schema_of(R"({"type": "object", "oneOf": [{}]})").node);
  ASSERT_TRUE(siblings);
  EXPECT_EQ(siblings->location, "<combinator-siblings>");
  EXPECT_TRUE(schema_eq(*siblings, prep_schema_of(R"({"type": "object"})")));

  // The object parts go into sibling and the two oneOf branches are handed out apart from them.
  // The flag from_one_of tells which keyword held the branches.
  Schema nested = prep_schema_of(R"({"type": "object", "properties": {"a": {}}, "oneOf": [{"required": ["a"]}, {}]})");
  std::optional<NestedObjectChoice> choice = split_nested_object_choice(nested);
  ASSERT_TRUE(choice);
  EXPECT_TRUE(choice->from_one_of);
  EXPECT_EQ(choice->branches->size(), 2u);
  EXPECT_TRUE(schema_eq(choice->sibling, prep_schema_of(R"({"type": "object", "properties": {"a": {}}})")));
  // Three forms that are not split: both choice keywords at once, a string limit beside the object
  // part, and patternProperties.
  EXPECT_FALSE(split_nested_object_choice(prep_schema_of(R"({"properties": {}, "anyOf": [{}], "oneOf": [{}]})")));
  EXPECT_FALSE(split_nested_object_choice(prep_schema_of(R"({"properties": {}, "anyOf": [{}], "minLength": 1})")));
  EXPECT_FALSE(split_nested_object_choice(prep_schema_of(R"({"patternProperties": {"x": {}}, "anyOf": [{}]})")));

  // The first branch and the object type merge into one plain schema. The second branch asks for a
  // string where the sibling asks for an object, and is checked by its location.
  std::vector<Schema> conjoined =
      conjoin_branches_with_siblings(list_of(R"([{"required": ["a"]}, {"type": "string"}])"), prep_schema_of(R"({"type": "object"})"));
  EXPECT_TRUE(schema_eq(conjoined[0], prep_schema_of(R"({"type": "object", "required": ["a"]})")));
  EXPECT_EQ(conjoined[1].location, "<merged-allOf-property>");
  EXPECT_TRUE(same_list(conjoin_branches_with_siblings(list_of("[{}]"), std::nullopt), "[{}]"));
}

TEST(MemberPrepTest, DistributionAndIntersectionFold) {
  std::vector<Schema> members = list_of(R"([{"required": ["a"]}, {"anyOf": [{"required": ["b"]}, {"required": ["c"]}, {}]}, {}])");
  // A copy of the list, so the move below does not empty the one held by members.
  std::vector<Schema> branches = members[1].node->any_of;
  std::vector<Schema> distributed = distribute_all_of_over_any_of(members, 1, std::move(branches));
  ASSERT_EQ(distributed.size(), 3u);
  for (const Schema& d : distributed) {
    EXPECT_EQ(d.location, "<distributed-allOf-anyOf>");
    EXPECT_TRUE(holds_only_all_of(d));
    // Two untouched members plus one branch, which takes the slot of the anyOf.
    EXPECT_EQ(d.node->all_of.size(), 3u);
  }
  // Order and slot are kept: result 1 carries branch 1, the one requiring c, at index 1.
  EXPECT_TRUE(schema_eq(distributed[1].node->all_of[1], prep_schema_of(R"({"required": ["c"]})")));

  using grammar::ref_expr;
  EXPECT_EQ(grammar::format_grammar_expr(intersect_all(ref_expr("a"), {})), "a");
  GrammarExpr folded = intersect_all(ref_expr("a"), {ref_expr("b"), ref_expr("c")});
  // Pins a fold from the left: a with b first, then c.
  EXPECT_EQ(folded, grammar::intersect_expr(grammar::intersect_expr(ref_expr("a"), ref_expr("b")), ref_expr("c")));
}

}  // namespace
}  // namespace quarvel::import::json_schema
