/*
 * Checks the reductions applied to the branches of a choice: dropping branches that another one
 * covers, recognising properties that exclude one another, finding a discriminating property,
 * folding branches of the same shape into one object, and telling which scalar families a schema
 * rules out. Tables of small schemas pin the expected results. A randomized test then holds the
 * coverage verdict against the validator, and another one drives it into its test budget. What
 * load returns owns both the document and the lowerer with its reference table, so references into
 * either are used only while it is alive.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/exclusive_choices.hpp"
#include "import/json_schema/combinators/one_of.hpp"
#include "import/json_schema/combinators/subsumption.hpp"
#include "import/json_schema/loaded_schema_fixture.hpp"
#include "import/json_schema/value_validation.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// The locations of the branches of the root anyOf that the reduction keeps.
std::vector<std::string> kept(std::string_view text, bool compat) {
  // The branches are references into the loaded document, so loaded has to stay alive through the
  // reduction. Only the location strings leave the function.
  auto loaded = load(text);
  const std::vector<Schema>& branches = loaded->document.root.node->any_of;
  std::vector<Schema> out = compat ? compat_anyof_branches(loaded->lowerer, branches)
                                   : subsume_anyof_branches(loaded->lowerer, branches);
  std::vector<std::string> locations;
  for (const Schema& branch : out) locations.push_back(branch.location);
  return locations;
}

TEST(AnyOfBranchesTest, SubsumedObjectBranchesLeave) {
  struct Case {
    const char* schema;
    // Locations expected to survive in the general mode, and below them those for the compat mode,
    // which keeps some branches that the general mode drops.
    std::vector<std::string> general;
    std::vector<std::string> compat;
  };
  // In the first row branch 1 only adds a required name to branch 0, so the general mode drops it
  // and the compat mode keeps it. Among equal open branches the first one stays. In the enum row
  // "ab" and "xyz" fit within maxLength 3, so their branch leaves, while "abcd" has four
  // characters and its branch stays. In the recursive row B is A plus a required n, so B leaves
  // although it is listed first.
  const std::vector<Case> cases = {
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}},
                     {"properties": {"a": {"type": "string"}}, "required": ["a"]}]})",
       {"#/anyOf/0"}, {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}}}, {"properties": {"a": {}}}]})",
       {"#/anyOf/0"}, {"#/anyOf/0"}},
      {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}}, "additionalProperties": false}]})",
       {"#/anyOf/0"}, {"#/anyOf/0", "#/anyOf/1"}},
      // A closed branch never makes another leave; it can leave itself.
      {R"({"anyOf": [{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"a": {}}}]})",
       {"#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"properties": {"a": {}}, "additionalProperties": false},
                     {"properties": {"a": {}}, "additionalProperties": false}]})",
       {"#/anyOf/0", "#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"const": "x"}}}]})",
       {"#/anyOf/0"}, {"#/anyOf/0"}},
      {R"({"anyOf": [{"properties": {"a": {"type": "string", "maxLength": 3}}},
                     {"properties": {"a": {"enum": ["ab", "xyz"]}}}, {"properties": {"a": {"enum": ["abcd"]}}}]})",
       {"#/anyOf/0", "#/anyOf/2"}, {"#/anyOf/0", "#/anyOf/2"}},
      {R"({"anyOf": [{"type": "string"}, {"type": ["object", "null"]}, {"properties": {"a": {}}}]})",
       {"#/anyOf/0", "#/anyOf/1", "#/anyOf/2"}, {"#/anyOf/0", "#/anyOf/1", "#/anyOf/2"}},
      {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]})",
       {"#/anyOf/0", "#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      // An untyped object schema also admits every other kind; a typed one
      // does not cover it.
      {R"({"anyOf": [{"type": "object"}, {"properties": {"a": {}}}]})", {"#/anyOf/0", "#/anyOf/1"},
       {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"properties": {"a": {}}}, {"type": "object", "properties": {"a": {}}}]})", {"#/anyOf/0"},
       {"#/anyOf/0"}},
      // Declared members are lowered in schema order: the wider branch's
      // names must lead the other's.
      {R"({"anyOf": [{"properties": {"k": {}, "a": {}}}, {"properties": {"k": {}, "i": {}, "a": {}}}]})",
       {"#/anyOf/0", "#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"properties": {"k": {}, "a": {}}}, {"properties": {"k": {}, "a": {}, "i": {}}}]})",
       {"#/anyOf/0"}, {"#/anyOf/0"}},
      // Key and dependency rules of the wider branch keep the narrower one.
      {R"({"anyOf": [{"propertyNames": {"maxLength": 1}}, {"properties": {"ab": {}}}]})",
       {"#/anyOf/0", "#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      {R"({"anyOf": [{"dependentRequired": {"a": ["b"]}}, {"properties": {"a": {}}}]})",
       {"#/anyOf/0", "#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
      // References through their targets, recursion met again taken as shown.
      {R"({"$defs": {"A": {"properties": {"n": {"$ref": "#/$defs/A"}}},
                     "B": {"properties": {"n": {"$ref": "#/$defs/B"}}, "required": ["n"]}},
          "anyOf": [{"$ref": "#/$defs/B"}, {"$ref": "#/$defs/A"}]})",
       {"#/anyOf/1"}, {"#/anyOf/0", "#/anyOf/1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept(c.schema, false), c.general) << c.schema;
    EXPECT_EQ(kept(c.schema, true), c.compat) << c.schema;
  }
}

TEST(AnyOfBranchesTest, AnUnresolvableReferenceEndsTheReductionWherever) {
  // The missing target stands first in one text and last in the other, so the error must surface
  // whether the reference is the wider or the narrower candidate.
  for (const char* text : {R"({"anyOf": [{"$ref": "#/$defs/missing"}, {"properties": {"a": {}}}]})",
                           R"({"anyOf": [{"properties": {"a": {}}}, {"$ref": "#/$defs/missing"}]})"}) {
    try {
      kept(text, false);
      // Reached only if no error was thrown. An exception of a different type is not caught below
      // and fails the test by itself.
      ADD_FAILURE() << text;
    } catch (const ConstraintError& error) {
      EXPECT_EQ(error.message(), "unsupported or unresolved local $ref #/$defs/missing");
    }
  }
}

// Random small object schemas: whenever subsumption says A subsumes B, every
// instance the validator accepts for B it accepts for A.
std::string random_value_schema(std::mt19937& rng) {
  // Some entries cover others on purpose, such as a plain string type over the one with maxLength
  // 1, so that random pairs are often provable. The two references need definitions named s and o
  // in the surrounding document.
  static const char* const POOL[] = {
      "{}", R"({"type": "string"})", R"({"type": "string", "maxLength": 1})", R"({"const": "q"})",
      R"({"enum": ["q", ""]})", R"({"type": "integer"})", R"({"$ref": "#/$defs/s"})",
      R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", R"({"properties": {"a": {"type": "string"}}})",
      R"({"properties": {"a": {"type": "string"}}, "required": ["a"]})", "false", "true",
      R"({"$ref": "#/$defs/o"})"};
  return POOL[rng() % std::size(POOL)];
}

std::string random_object_schema(std::mt19937& rng) {
  std::string out = "{";
  // The text starts as a single brace, so a length above 1 means that a member is already there
  // and a comma is due.
  auto add = [&](const std::string& member) { out += (out.size() > 1 ? ", " : "") + member; };
  std::string properties;
  for (const char* name : {"a", "b"}) {
    // Each name is left out one time in three, which gives branches with different sets of
    // declared names.
    if (rng() % 3 == 0) continue;
    properties += (properties.empty() ? "" : ", ") + std::string("\"") + name + "\": " + random_value_schema(rng);
  }
  // When both names were skipped, an empty properties object is still written half of the time, so
  // its presence is tested against its absence.
  if (!properties.empty() || rng() % 2) add("\"properties\": {" + properties + "}");
  static const char* const REQUIRED[] = {"", R"("a")", R"("b")", R"("a", "c")"};
  // The values 0 and 4 write no required list, and 1 to 3 pick one from the table. The last choice
  // requires c, which properties never declares, so it is met only through the additional
  // properties.
  if (auto r = rng() % 5; r < 4 && r > 0) add("\"required\": [" + std::string(REQUIRED[r]) + "]");
  static const char* const EXTRA[] = {"false", R"({"type": "integer"})"};
  if (rng() % 4 == 0) add("\"additionalProperties\": " + std::string(EXTRA[rng() % 2]));
  if (rng() % 6 == 0) add(R"("minProperties": 1)");
  if (rng() % 6 == 0) add("\"maxProperties\": " + std::to_string(1 + rng() % 2));
  // With a maximum length of 0 just the empty key is allowed, so of the objects tried below only
  // the one without members passes.
  if (rng() % 8 == 0) add(R"("propertyNames": {"maxLength": 0})");
  if (rng() % 8 == 0) add(R"("dependentRequired": {"a": ["b"]})");
  if (rng() % 3 == 0) add(R"("type": "object")");
  return out + "}";
}

std::vector<JsonValue> instances() {
  static const char* const VALUES[] = {"null", "0", "\"\"", "\"q\"", "\"abc\"", "{}", R"({"a": "q"})", R"({"a": 1})"};
  std::vector<JsonValue> out;
  // Each bit of the mask stands for one of the keys a, b and c. Mask 5, for example, gives objects
  // with a and c.
  for (unsigned mask = 0; mask < 8; ++mask) {
    std::vector<std::string> keys;
    for (unsigned k = 0; k < 3; ++k) {
      if (mask & (1u << k)) keys.push_back(std::string(1, static_cast<char>('a' + k)));
    }
    std::size_t combos = 1;
    for (std::size_t i = 0; i < keys.size(); ++i) combos *= std::size(VALUES);
    // One key gives 8 objects and two keys give 64, all of them used. Three keys would give 512,
    // so only every seventh is taken, which leaves 74. Since 7 and 8 share no factor, the value of
    // the first key still runs through the whole list.
    for (std::size_t combo = 0; combo < combos; combo += keys.size() == 3 ? 7 : 1) {
      JsonValue object = JsonValue::object();
      // The counter is read as a number in base 8 with one digit per key. For two keys, 10 splits
      // into 2 and 1, so the first key gets the empty string and the second gets 0.
      std::size_t rest = combo;
      for (const std::string& key : keys) {
        object[key] = parse_json_document(VALUES[rest % std::size(VALUES)]);
        rest /= std::size(VALUES);
      }
      out.push_back(std::move(object));
    }
  }
  // The one instance that is not an object. Untyped object schemas accept it and typed ones do
  // not, which exposes a typed schema wrongly said to cover an untyped one.
  out.push_back(parse_json_document("\"q\""));
  return out;
}

TEST(AnyOfBranchesTest, SubsumptionIsSound) {
  std::mt19937 rng(20261215);
  const std::vector<JsonValue> values = instances();
  int proven = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string a = random_object_schema(rng);
    // In a quarter of the rounds both schemas have the same text, which raises the number of
    // provable pairs and tests a schema against its own copy.
    std::string b = rng() % 4 == 0 ? a : random_object_schema(rng);
    // The random schemas refer to s and o, so these are defined beside them. A and B are placed
    // under $defs as well, so that they can be fetched from the reference table.
    std::string text = R"({"$defs": {"s": {"type": "string", "maxLength": 2}, "o": {"properties": {"a": {}}},
                           "A": )" + a + R"(, "B": )" + b + "}}";
    auto loaded = load(text);
    const Schema& first = *loaded->lowerer.ref_table.at("#/$defs/A");
    const Schema& second = *loaded->lowerer.ref_table.at("#/$defs/B");
    SubsumptionPairs pairs;
    // Whatever the name suggests, a true result is held here to mean that first accepts everything
    // second accepts. A false result claims nothing, so those rounds are skipped and not counted
    // as failures.
    if (!schemas_may_overlap(loaded->lowerer, first, second, pairs)) continue;
    ++proven;
    for (const JsonValue& value : values) {
      // The two checks get separate states, so what the validator records for B cannot affect its
      // answer for A.
      ValueCheckState for_b, for_a;
      if (value_satisfies_schema(loaded->lowerer, value, second, for_b)) {
        // A single counterexample ends the test at once, and both schemas and the value are
        // printed so the case can be replayed.
        ASSERT_TRUE(value_satisfies_schema(loaded->lowerer, value, first, for_a))
            << "A=" << a << "\nB=" << b << "\nvalue=" << value.dump();
      }
    }
  }
  // More than 300 of the 1500 rounds must be proven, or the loop would pass while hardly checking
  // anything.
  EXPECT_GT(proven, 300);
}

TEST(AnyOfBranchesTest, SubsumptionStopsAtItsBudget) {
  // Branch lists that double at every level through shared references.
  std::string defs;
  // Each level refers twice to the next one, so following all the references from level 0 would
  // reach level 40 along 2^40 paths, although the document has just 82 definitions.
  for (int i = 0; i < 40; ++i) {
    for (char family : {'d', 'e'}) {
      std::string next = "\"#/$defs/" + std::string(1, family) + std::to_string(i + 1) + "\"";
      defs += "\"" + std::string(1, family) + std::to_string(i) + "\": {\"anyOf\": [{\"$ref\": " + next +
              "}, {\"$ref\": " + next + "}]}, ";
    }
  }
  // The bottom level ends the chains. It is written last because each entry before it already ends
  // in a comma.
  defs += R"("d40": {"type": "string"}, "e40": {"type": "integer"})";
  auto loaded = load(R"({"$defs": {)" + defs + "}}");
  SubsumptionPairs pairs;
  // A string never satisfies an integer schema, so the answer would be false even with unlimited
  // time. It is the count below that shows the search was cut off by its budget.
  EXPECT_FALSE(schemas_may_overlap(loaded->lowerer, *loaded->lowerer.ref_table.at("#/$defs/d0"),
                                   *loaded->lowerer.ref_table.at("#/$defs/e0"), pairs));
  EXPECT_EQ(pairs.tests, SUBSUMPTION_MAX_TESTS);
  // Pairs are entered while they are being compared, and they must be removed again even when the
  // budget stops the search midway.
  EXPECT_TRUE(pairs.in_progress.empty());
}

ExclusivePropertyChoice choice_of(std::string_view text, bool pair) {
  auto loaded = load(text);
  const SchemaNode& node = *loaded->document.root.node;
  auto choice = pair ? mutually_exclusive_property_pair(node) : exclusive_variant_object(node);
  return choice.value_or(ExclusivePropertyChoice{ObjectSpec{}, {"<none>"}, false});
}

std::vector<std::string> member_names(const ExclusivePropertyChoice& choice) {
  std::vector<std::string> names;
  for (const auto& entry : choice.spec.properties) names.push_back(entry.first);
  return names;
}

TEST(AnyOfBranchesTest, ExclusivePropertyChoices) {
  struct Case {
    const char* schema;
    // Selects the function under test: true for two branches that each forbid the other's property
    // through not, false for closed variants of one object.
    bool pair;
    std::vector<std::string> members;
    std::set<std::string> exclusive;
  };
  // Closed variants may share properties and add at most one of their own. With id in all three
  // branches, x and y are exclusive, and the third branch adds none. Shared names come first, so
  // {a, x} and {b, x} give x, a, b. The refused rows show a not that forbids the branch's own
  // name, a size limit on the root or on a branch, a shared id with different schemas, a branch
  // with two names of its own, and a required variant name.
  const std::vector<Case> cases = {
      {R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                     {"properties": {"b": {}}, "not": {"required": ["a"]}}]})", true, {"a", "b"}, {"a", "b"}},
      {R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                     {"properties": {"b": {}}, "not": {"required": ["a"]}}]})", true, {}, {"<none>"}},
      {R"({"minProperties": 1, "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                     {"properties": {"b": {}}, "not": {"required": ["a"]}}]})", true, {}, {"<none>"}},
      // The forbidding `not` must say nothing but the required name.
      {R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"], "properties": {"b": {"type": "string"}}}},
                     {"properties": {"b": {}}, "not": {"required": ["a"]}}]})", true, {}, {"<none>"}},
      {R"({"anyOf": [{"properties": {"id": {}, "x": {}}, "additionalProperties": false},
                     {"properties": {"id": {}, "y": {}}, "additionalProperties": false},
                     {"properties": {"id": {}}, "additionalProperties": false}]})", false, {"id", "x", "y"}, {"x", "y"}},
      {R"({"anyOf": [{"properties": {"a": {}, "x": {}}, "additionalProperties": false},
                     {"properties": {"b": {}, "x": {}}, "additionalProperties": false}]})", false, {"x", "a", "b"},
       {"a", "b"}},
      {R"({"anyOf": [{"properties": {"id": {"type": "string"}, "x": {}}, "additionalProperties": false},
                     {"properties": {"id": {}, "y": {}}, "additionalProperties": false}]})", false, {}, {"<none>"}},
      {R"({"anyOf": [{"properties": {"a": {}, "x": {}, "z": {}}, "additionalProperties": false},
                     {"properties": {"a": {}, "y": {}}, "additionalProperties": false}]})", false, {}, {"<none>"}},
      {R"({"anyOf": [{"properties": {"a": {}, "x": {}}, "required": ["x"], "additionalProperties": false},
                     {"properties": {"a": {}, "y": {}}, "additionalProperties": false}]})", false, {}, {"<none>"}},
      {R"({"anyOf": [{"properties": {"a": {}, "x": {}}, "minProperties": 1, "additionalProperties": false},
                     {"properties": {"a": {}, "y": {}}, "additionalProperties": false}]})", false, {}, {"<none>"}},
  };
  for (const Case& c : cases) {
    ExclusivePropertyChoice choice = choice_of(c.schema, c.pair);
    EXPECT_EQ(member_names(choice), c.members) << c.schema;
    EXPECT_EQ(choice.exclusive_names, c.exclusive) << c.schema;
    // An anyOf also admits an object with none of the exclusive members, so the choice must not
    // demand exactly one.
    EXPECT_FALSE(choice.exactly_one) << c.schema;
  }
}

TEST(AnyOfBranchesTest, DiscriminatorsAndVariantMerges) {
  // Returns the owner and not the branch list. The temporary lives until the end of the full
  // expression, so its any_of can be passed straight to the function under test.
  auto branches_of = [](std::string_view text) { return load(text); };
  const char* kinds = R"({"anyOf": [
      {"properties": {"kind": {"const": "a"}, "x": {}}, "required": ["kind"]},
      {"properties": {"kind": {"const": "b"}, "y": {}}, "required": ["kind"]}]})";
  EXPECT_TRUE(branches_share_discriminator(branches_of(kinds)->document.root.node->any_of));
  // The constant and the required entry sit in different members of an allOf here, and together
  // they still have to count as one discriminator.
  EXPECT_TRUE(branches_share_discriminator(branches_of(R"({"anyOf": [
      {"allOf": [{"properties": {"kind": {"const": "a"}}}, {"required": ["kind"]}]},
      {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]})")->document.root.node->any_of));
  // Three ways to fail: both branches have the same constant, the property is not required, or two
  // properties, k and j, qualify at once.
  for (const char* text : {
           R"({"anyOf": [{"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
                         {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]})",
           R"({"anyOf": [{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}]})",
           R"({"anyOf": [{"properties": {"k": {"const": "a"}, "j": {"const": "a"}}, "required": ["k", "j"]},
                         {"properties": {"k": {"const": "b"}, "j": {"const": "b"}}, "required": ["k", "j"]}]})"}) {
    EXPECT_FALSE(branches_share_discriminator(branches_of(text)->document.root.node->any_of)) << text;
  }

  // Renders the merged object as its property names in order, marking the ones whose schema became
  // an enum or an anyOf. A refused merge gives "none".
  auto merged = [](std::string_view text) -> std::string {
    auto loaded = load(text);
    auto spec = merge_same_shape_object_branches(loaded->lowerer, loaded->document.root.node->any_of);
    if (!spec) return "none";
    std::string out;
    for (const auto& [name, schema] : spec->properties) {
      // The is_node test has to come first, because a schema need not be a node and the members
      // after it are read through the node pointer.
      out += name + (schema.is_node() && schema.node->enum_values ? ":enum" : "") +
             (schema.is_node() && !schema.node->any_of.empty() ? ":anyOf" : "") + " ";
    }
    return out;
  };
  // The two constants have the same declared type and collapse into one enum, while v is equal in
  // both branches and is kept unchanged.
  EXPECT_EQ(merged(R"({"anyOf": [
      {"properties": {"kind": {"type": "string", "const": "a"}, "v": {"type": "string"}}, "required": ["kind"]},
      {"properties": {"kind": {"type": "string", "const": "b"}, "v": {"type": "string"}}, "required": ["kind"]}]})"),
            "kind:enum v ");
  // Now v differs as well as kind. Merging both would admit mixtures, such as kind "a" with the v
  // of the other branch, so the merge is refused.
  EXPECT_EQ(merged(R"({"anyOf": [
      {"properties": {"kind": {"const": "a"}, "v": {"type": "string"}}, "required": ["kind"]},
      {"properties": {"kind": {"const": "b"}, "v": {"maxLength": 2}}, "required": ["kind"]}]})"),
            "none");
  // These constants declare no type, and the property becomes an anyOf of the two schemas and not
  // an enum.
  EXPECT_EQ(merged(R"({"anyOf": [{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}]})"),
            "kind:anyOf ");
  // Branches without any difference are refused too, for there is no property to merge.
  EXPECT_EQ(merged(R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"a": {}}}]})"), "none");
  // Here a is required in one branch only, so the branches do not have the same shape.
  EXPECT_EQ(merged(R"({"anyOf": [{"properties": {"a": {}}, "required": ["a"]}, {"properties": {"a": {"type": "null"}}}]})"),
            "none");

  auto pure = [](std::string_view text) { return pure_object_branches(load(text)->document.root.node->any_of); };
  // Two open branches with no name in common qualify. A shared name, a single branch or a closed
  // branch each rules the list out.
  EXPECT_TRUE(pure(R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]})"));
  EXPECT_FALSE(pure(R"({"anyOf": [{"properties": {"a": {}, "c": {}}}, {"properties": {"b": {}, "c": {}}}]})"));
  EXPECT_FALSE(pure(R"({"anyOf": [{"properties": {"a": {}}}]})"));
  EXPECT_FALSE(pure(R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}, "additionalProperties": false}]})"));
}

}  // namespace
}  // namespace quarvel::import::json_schema

namespace quarvel::import::json_schema {
namespace {

// Which of boolean, string, number, integer the root excludes, as "BSNI"
// letters.
std::string excluded_families(std::string_view text) {
  auto loaded = load(text);
  std::string out;
  // The order of this array fixes the order of the letters, so expected strings have to follow B,
  // S, N, I.
  const std::pair<JsonType, char> families[] = {
      {JsonType::Boolean, 'B'}, {JsonType::String, 'S'}, {JsonType::Number, 'N'}, {JsonType::Integer, 'I'}};
  for (const auto& [family, letter] : families) {
    if (target_excludes_family(loaded->lowerer, loaded->document.root, family)) out += letter;
  }
  return out;
}

TEST(OneOfExclusionTest, FamiliesATargetExcludes) {
  // Integers are numbers, so an integer type does not exclude the number family, nor the reverse;
  // the constant 1.5 excludes integers but not numbers. An anyOf excludes a family only if all its
  // branches do: string or null gives BNI, while an empty schema among the branches leaves nothing
  // excluded. An empty enum and false admit no value and so exclude all four families. The branch
  // that refers back to the root tests that the recursion ends, and it excludes nothing.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"type": "string"})", "BNI"},
      {R"({"type": "integer"})", "BS"},
      {R"({"type": "number"})", "BS"},
      {R"({"type": ["null", "boolean"]})", "SNI"},
      {R"({"const": 1.5})", "BSI"},
      // An integral float is an integer to a validator.
      {R"({"const": 1.0})", "BS"},
      {R"({"const": 1})", "BS"},
      {R"({"enum": []})", "BSNI"},
      {R"({"enum": ["a", 1]})", "B"},
      {R"({"allOf": [{"type": "object"}]})", "BSNI"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "BNI"},
      {R"({"anyOf": [{"type": "string"}, {}]})", ""},
      {R"({"anyOf": [{"type": "null"}, {"$ref": "#"}]})", ""},
      {"{}", ""},
      {"false", "BSNI"},
  };
  for (const auto& [schema, expected] : cases) EXPECT_EQ(excluded_families(schema), expected) << schema;
}

}  // namespace
}  // namespace quarvel::import::json_schema
