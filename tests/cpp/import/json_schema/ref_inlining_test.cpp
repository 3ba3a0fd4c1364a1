/*
 * Checks how $ref schemas are replaced by their targets and how the members of an allOf are merged
 * or spread over a choice. Each test loads its definitions afresh into a lowerer, parses small
 * schemas outside that document, and passes both to the function under test. Results are compared
 * with the loaded definitions or told apart by their location. The merging and distributing
 * functions return something empty when they decline, so accepted inputs stand beside close
 * variants that must be refused. Recursive and fast-growing definitions check that expansion ends.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/json_schema/combinators/all_of_distribution.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/loaded_schema_fixture.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// The table is keyed by the full pointer text, and at() throws for an unknown name. The result is
// a reference to the loaded schema, so the Loaded object must outlive it.
const Schema& def(const Loaded& loaded, const std::string& name) { return *loaded.lowerer.ref_table.at("#/$defs/" + name); }

// The location "#/x" belongs to no definition. A schema that was replaced by its target can
// therefore be recognised by its location, as with "#/$defs/A" below.
Schema parsed_schema(std::string_view text) { return load_schema(parse_json_document(text), "#/x"); }

// The recursive entries differ in the path back: tree through a property, list through an anyOf
// inside its allOf, loop as a direct allOf member, self as an anyOf branch, and named only through
// propertyNames. The entries r1 to r5 form a chain that ends at A.
constexpr const char* DEFS = R"({"$defs": {
  "A": {"type": "object", "properties": {"x": {"type": "string"}}},
  "tree": {"type": "object", "properties": {"child": {"$ref": "#/$defs/tree"}}},
  "list": {"allOf": [{"properties": {"n": {}}}, {"anyOf": [{"properties": {"next": {"$ref": "#/$defs/list"}}}, {"required": ["n"]}]}]},
  "loop": {"allOf": [{"$ref": "#/$defs/loop"}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}]},
  "named": {"type": "object", "propertyNames": {"$ref": "#/$defs/named"}},
  "O": {"type": "object", "properties": {"a": {}, "b": {}}},
  "both": {"allOf": [{"properties": {"a": {}}}, {"required": ["a"]}]},
  "r1": {"$ref": "#/$defs/r2"}, "r2": {"$ref": "#/$defs/r3"}, "r3": {"$ref": "#/$defs/r4"},
  "r4": {"$ref": "#/$defs/r5"}, "r5": {"$ref": "#/$defs/A"},
  "str": {"type": "string"}, "int": {"type": "integer"}, "num": {"type": "number"},
  "nullbool": {"type": ["null", "boolean"]}, "float1": {"const": 1.0}, "int1": {"const": 1},
  "noenum": {"enum": []}, "mixed": {"enum": ["a", 1]}, "objall": {"allOf": [{"type": "object"}]},
  "strnull": {"anyOf": [{"type": "string"}, {"type": "null"}]}, "strany": {"anyOf": [{"type": "string"}, {}]},
  "self": {"anyOf": [{"$ref": "#/$defs/self"}, {"type": "string"}]}, "empty": {}
}})";

TEST(RefInliningTest, ReferencesAreInlinedWithoutUnrollingRecursion) {
  auto loaded = load(DEFS);
  SchemaLowerer& lowerer = loaded->lowerer;
  std::vector<Schema> branches = expand_branch_refs(
      lowerer, {parsed_schema(R"({"$ref": "#/$defs/A"})"), parsed_schema(R"({"$ref": "#/$defs/tree"})"), parsed_schema(R"({"$ref": "#/$defs/r1"})"),
                parsed_schema(R"({"$ref": "#/$defs/both"})")});
  EXPECT_TRUE(schema_eq(branches[0], def(*loaded, "A")));
  // schema_eq ignores locations, so this separate check shows that the branch carries the location
  // of its target.
  EXPECT_EQ(branches[0].location, "#/$defs/A");
  EXPECT_TRUE(branches[1].is_ref());  // the tree refers to itself
  ASSERT_TRUE(branches[2].is_ref());  // four passes, five links
  // Each pass replaces a reference by its definition: r1 gives a reference to r2, then r3, r4 and,
  // in the fourth pass, r5. What remains is still a reference and not A.
  EXPECT_EQ(branches[2].ref, "#/$defs/r5");
  // The target both is an allOf of two object members. They come back merged into one node under a
  // synthetic location, not under "#/$defs/both".
  EXPECT_EQ(branches[3].location, "<merged-allOf-object-like>");

  // A recursive target that spreads over its one choice becomes that choice.
  Schema list = expand_ref_siblings(lowerer, "#/$defs/list", parsed_schema(R"({"$ref": "#/$defs/list"})"));
  ASSERT_TRUE(list.is_node());
  EXPECT_EQ(list.location, "#/$defs/list");
  ASSERT_EQ(list.node->any_of.size(), 2u);
  EXPECT_EQ(list.node->any_of[0].location, "<distributed-allOf-anyOf>");
  // The branch still refers to list, but under properties, where mentions_ref does not look.
  EXPECT_TRUE(mentions_ref(list.node->any_of[0]) == false);
  // A target whose allOf holds itself ends, whatever it spreads into.
  Schema loop = expand_ref_siblings(lowerer, "#/$defs/loop", parsed_schema(R"({"$ref": "#/$defs/loop"})"));
  // Either outcome is accepted; what counts is that the call returns.
  EXPECT_TRUE(loop.is_ref() || loop.is_node());
  // Keys entered during expansion must be gone once the outermost call returns, here after both
  // list and loop.
  EXPECT_TRUE(lowerer.refs_being_inlined.empty());

  // The member is replaced; the node's own type stays.
  Schema member = normalize_all_of_member(lowerer, parsed_schema(R"({"type": "object", "allOf": [{"$ref": "#/$defs/O"}]})"));
  EXPECT_EQ(member.node->types, std::vector<JsonType>{JsonType::Object});
  EXPECT_TRUE(schema_eq(member.node->all_of[0], def(*loaded, "O")));
}

TEST(RefInliningTest, ReachingAReference) {
  auto loaded = load(DEFS);
  // Starts at a definition and looks for that definition's own key, so true means it can lead back
  // to itself. Each call gets a fresh visited set, so no search is cut short by an earlier one.
  auto reaches = [&](const char* name) {
    std::set<std::string> visited;
    return ref_reaches_key(loaded->lowerer, def(*loaded, name), "#/$defs/" + std::string(name), visited);
  };
  EXPECT_TRUE(reaches("tree"));
  EXPECT_TRUE(reaches("list"));
  EXPECT_TRUE(reaches("self"));
  EXPECT_FALSE(reaches("A"));
  EXPECT_FALSE(reaches("named"));  // names of properties are not values
  std::set<std::string> visited;
  // The search follows the whole chain from r1 to A and is not held to the four passes of
  // expand_branch_refs.
  EXPECT_TRUE(ref_reaches_key(loaded->lowerer, def(*loaded, "r1"), "#/$defs/A", visited));
}

TEST(RefInliningTest, PrimitiveFamilyExclusion) {
  auto loaded = load(DEFS);
  // The excluded list names the families the target provably cannot hold. A family not listed must
  // give false, which means not shown, and not that the target accepts it.
  struct Case {
    const char* target;
    std::vector<JsonType> excluded;
  };
  using T = JsonType;
  // A choice excludes a family only if each branch does: strnull rules out numbers, but the {}
  // branch of strany rules out nothing. An empty enum accepts no value and so excludes all four,
  // while mixed holds a string and a number and loses only Boolean.
  const std::vector<Case> cases = {
      {"str", {T::Boolean, T::Number, T::Integer}},
      {"int", {T::Boolean, T::String}},
      {"num", {T::Boolean, T::String}},
      {"nullbool", {T::String, T::Number, T::Integer}},
      // 1.0 is the integer 1 to a validator.
      {"float1", {T::Boolean, T::String}},
      {"int1", {T::Boolean, T::String}},
      {"noenum", {T::Boolean, T::String, T::Number, T::Integer}},
      {"mixed", {T::Boolean}},
      {"objall", {T::Boolean, T::String, T::Number, T::Integer}},
      {"strnull", {T::Boolean, T::Number, T::Integer}},
      {"strany", {}},
      {"self", {}},  // the repeated reference shows nothing
      {"empty", {}},
  };
  for (const auto& c : cases) {
    for (JsonType family : {T::Boolean, T::String, T::Number, T::Integer}) {
      std::set<std::string> visited;
      bool expected = std::find(c.excluded.begin(), c.excluded.end(), family) != c.excluded.end();
      EXPECT_EQ(ref_target_disjoint_from_family(loaded->lowerer, parsed_schema(std::string(R"({"$ref": "#/$defs/)") + c.target + "\"}"),
                                                family, visited),
                expected)
          << c.target << " " << json_type_name(family);
      // The visited set must be handed back empty, also for self, whose reference repeats during
      // the walk.
      EXPECT_TRUE(visited.empty());
    }
  }
}

// Loads a JSON array as the members of an allOf. Each member gets a location from its index, so
// the second one is at "#/allOf/1".
std::vector<Schema> schema_list_of(std::string_view array_text) {
  std::vector<Schema> members;
  JsonValue array = parse_json_document(array_text);
  for (std::size_t i = 0; i < array.size(); ++i) members.push_back(load_schema(array[i], "#/allOf/" + std::to_string(i)));
  return members;
}

TEST(RefInliningTest, ObjectMergesThroughReferencesAndRequiredChoices) {
  auto loaded = load(DEFS);
  const SchemaLowerer& lowerer = loaded->lowerer;
  // One reference and one inline object merge: x comes from A and b from the inline member, which
  // makes two properties.
  std::optional<ObjectSpec> merged =
      merge_object_members_through_refs(lowerer, schema_list_of(R"([{"$ref": "#/$defs/A"}, {"properties": {"b": {}}}])"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->properties.size(), 2u);
  // This and the next two lists are declined: two references, no reference at all, and a reference
  // whose target r5 is itself a reference.
  EXPECT_FALSE(merge_object_members_through_refs(lowerer, schema_list_of(R"([{"$ref": "#/$defs/A"}, {"$ref": "#/$defs/O"}])")));
  EXPECT_FALSE(merge_object_members_through_refs(lowerer, schema_list_of(R"([{"properties": {"a": {}}}, {"properties": {"b": {}}}])")));
  EXPECT_FALSE(merge_object_members_through_refs(lowerer, schema_list_of(R"([{"$ref": "#/$defs/r5"}, {"properties": {}}])")));

  // The anyOf offers only required names, and each is a declared property. The merge keeps both
  // names as the choice and leaves the object with its two properties.
  std::optional<RequiredChoiceMerge> choice = merge_required_choice_members(
      lowerer, schema_list_of(R"([{"properties": {"a": {}, "b": {}}}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}])"));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(choice->spec.properties.size(), 2u);
  EXPECT_TRUE(merge_required_choice_members(
      lowerer, schema_list_of(R"([{"$ref": "#/$defs/O"}, {"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}])")));
  // In order: c is not a declared property, both branches require the same name, no member
  // declares properties, and one branch carries a further limit.
  for (const char* declined :
       {R"([{"properties": {"a": {}, "b": {}}}, {"anyOf": [{"required": ["a"]}, {"required": ["c"]}]}])",
        R"([{"properties": {"a": {}}}, {"anyOf": [{"required": ["a"]}, {"required": ["a"]}]}])",
        R"([{"anyOf": [{"required": ["a"]}, {"required": ["b"]}]}])",
        R"([{"properties": {"a": {}, "b": {}}}, {"anyOf": [{"required": ["a"]}, {"required": ["b"], "maxProperties": 1}]}])"}) {
    EXPECT_FALSE(merge_required_choice_members(lowerer, schema_list_of(declined))) << declined;
  }

  // A lone anyOf branch is the same as the branch itself, so O supplies the two properties and the
  // sibling adds the required name. Without a sibling, or with a not beside it, the merge is
  // declined.
  std::optional<ObjectSpec> single =
      merge_single_anyof_siblings(lowerer, *parsed_schema(R"({"anyOf": [{"$ref": "#/$defs/O"}], "required": ["a"]})").node);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->required_set, std::set<std::string>{"a"});
  EXPECT_EQ(single->properties.size(), 2u);
  EXPECT_FALSE(merge_single_anyof_siblings(lowerer, *parsed_schema(R"({"anyOf": [{"$ref": "#/$defs/O"}]})").node));
  EXPECT_FALSE(merge_single_anyof_siblings(
      lowerer, *parsed_schema(R"({"anyOf": [{"$ref": "#/$defs/O"}], "required": ["a"], "not": {"required": ["b"]}})").node));

  // A bare object branch counts only beside another branch. Neither an object with minProperties
  // nor the empty schema {} counts as one.
  EXPECT_TRUE(has_unconstrained_object_branch(lowerer, schema_list_of(R"([{"type": "object"}, {"type": "string"}])")));
  EXPECT_FALSE(has_unconstrained_object_branch(lowerer, schema_list_of(R"([{"type": "object"}])")));
  EXPECT_FALSE(has_unconstrained_object_branch(lowerer, schema_list_of(R"([{"type": "object", "minProperties": 1}, {}])")));
  // Here the chain from r1 is followed to its end, while merge_object_members_through_refs
  // declines even the single extra step from r5.
  EXPECT_TRUE(branch_object_spec(lowerer, parsed_schema(R"({"$ref": "#/$defs/r1"})")));
}

TEST(RefInliningTest, DistributionOverObjectChoices) {
  auto loaded = load(DEFS);
  const SchemaLowerer& lowerer = loaded->lowerer;
  auto plain = distribute_all_of_over_choice(
      lowerer, schema_list_of(R"([{"properties": {"a": {}, "b": {}}}, {"anyOf": [{"required": ["a"]}, {"$ref": "#/$defs/O"}]}])"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->from_one_of);
  ASSERT_EQ(plain->branches.size(), 2u);
  EXPECT_EQ(plain->branches[1].location, "<distributed-allOf-anyOf>");
  // Each branch is an allOf of the plain member followed by one option. The option at index 1 is
  // already the definition O and no longer a reference.
  EXPECT_TRUE(schema_eq(plain->branches[1].node->all_of[1], def(*loaded, "O")));
  auto from_one_of = distribute_all_of_over_choice(
      lowerer, schema_list_of(R"([{"$ref": "#/$defs/A"}, {"oneOf": [{"properties": {"a": {}}}, {"required": ["b"]}]}])"));
  ASSERT_TRUE(from_one_of);
  EXPECT_TRUE(from_one_of->from_one_of);
  // Declined: two members that both hold a choice, a reference that leads to another reference,
  // and a choice with a not beside it.
  EXPECT_FALSE(distribute_all_of_over_choice(lowerer, schema_list_of(R"([{"anyOf": [{}]}, {"anyOf": [{}]}])")));
  EXPECT_FALSE(distribute_all_of_over_choice(lowerer, schema_list_of(R"([{"$ref": "#/$defs/r1"}, {"anyOf": [{}]}])")));
  EXPECT_FALSE(distribute_all_of_over_choice(lowerer, schema_list_of(R"([{"properties": {}}, {"anyOf": [{}], "not": {}}])")));

  auto nested = distribute_all_of_over_nested_object_choice(
      lowerer, schema_list_of(R"([{"properties": {"a": {}}}, {"properties": {"b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]}])"));
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->branches.size(), 2u);
  EXPECT_EQ(nested->branches[0].location, "<distributed-allOf-nested-object-choice>");
  // Three parts make up a branch: the first member, the second member's own properties, and one
  // option of its anyOf.
  EXPECT_EQ(nested->branches[0].node->all_of.size(), 3u);
  // Declined are a property typed string in one place and integer in another, a closed
  // additionalProperties, a propertyNames, and a list without any choice.
  for (const char* declined : {
           R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {}}, "anyOf": [{"properties": {"a": {"type": "integer"}}}]}])",
           R"([{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"b": {}}, "anyOf": [{}]}])",
           R"([{"properties": {"a": {}}, "propertyNames": {}}, {"properties": {"b": {}}, "anyOf": [{}]}])",
           R"([{"properties": {"a": {}}}, {"$ref": "#/$defs/O"}])"}) {
    EXPECT_FALSE(distribute_all_of_over_nested_object_choice(lowerer, schema_list_of(declined))) << declined;
  }
  // The first declined list with both types made string passes, so sharing the name a is no
  // obstacle as long as the schemas agree.
  EXPECT_TRUE(distribute_all_of_over_nested_object_choice(
      lowerer, schema_list_of(R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {}}, "anyOf": [{"properties": {"a": {"type": "string"}}}]}])")));
}

TEST(RefInliningTest, CopiesThatMultiplyStopAtTheLimit) {
  // Each definition names the next one eight times: inlining the first
  // would copy 8^12 schemas.
  std::string defs = R"({"$defs": {)";
  for (int i = 0; i < 12; ++i) {
    defs += "\"d" + std::to_string(i) + "\": {\"allOf\": [";
    // Definition d11 refers to d12, so the chain has twelve levels. None of it is recursive, which
    // leaves only the count of copied nodes to stop the growth toward 8^12, about 69 billion.
    for (int j = 0; j < 8; ++j) defs += std::string(j ? ", " : "") + "{\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}";
    defs += "]}, ";
  }
  defs += R"("d12": {"type": "object"}}})";
  auto loaded = load(defs);
  try {
    expand_ref_siblings(loaded->lowerer, "#/$defs/d0", parsed_schema(R"({"$ref": "#/$defs/d0"})"));
    ADD_FAILURE() << "no limit";
  } catch (const ConstraintError& error) {
    EXPECT_NE(error.message().find("MAX_INLINED_SCHEMA_NODES"), std::string::npos) << error.message();
  }
  // The set must be emptied on the error path as well, since the exception leaves from deep inside
  // nested expansions.
  EXPECT_TRUE(loaded->lowerer.refs_being_inlined.empty());
}

}  // namespace
}  // namespace quarvel::import::json_schema
