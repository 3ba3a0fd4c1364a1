/*
 * Feeds JSON texts through the parser, the feature scan and the schema loader, then compares the
 * resulting trees, reference targets and exact error messages. Other tests cover the steps around
 * loading: the oneOf rewrite, the node limit, the options read from the environment, and the
 * string and pointer helpers. Most schema tests go through load_text, which scans before it loads,
 * and failures are read through failure_of. Environment variables are shared by the whole process,
 * so tests set them only through ScopedEnv, whose scope has to cover the call that reads them.
 */
#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/prepass.hpp"
#include "import/json_schema/preflight.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "support/small_stack.hpp"

namespace quarvel::import::json_schema {
namespace {

JsonValue json(std::string_view text) { return parse_json_document(text); }

// The message of a failed call, or none when it succeeds.
template <class Call>
std::optional<std::string> failure_of(Call&& call) {
  // Only ConstraintError is turned into a message, and its kind is checked on the way. Another
  // exception type passes through and fails the calling test.
  try {
    call();
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.kind(), ConstraintErrorKind::GrammarParse);
    return error.message();
  }
  return std::nullopt;
}

// The scan has to run first, because load_document takes the features it fills in. The result is
// returned by value, so a caller that wants a reference into the tree must first keep the root or
// the document in a variable.
LoadedDocument load_text(std::string_view text) {
  JsonValue document = json(text);
  SchemaFeatures features;
  scan_schema_features(document, true, features);
  return load_document(document, features);
}

// Sets a variable for one scope. At the end the variable is removed, not put back to an earlier
// value, so two nested scopes for the same name would leave the outer one without its setting.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A null value means the variable must be absent, which is a different case from an empty
    // text. The 1 lets setenv replace a value that is already there.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; string literals do.
  const char* name_;
};

TEST(JsonSchemaLoaderTest, FormErrorsCarryTheSchemaLocation) {
  struct Case {
    const char* schema;
    const char* message;
  };
  // Messages are compared whole, location included. A "/" in a property name shows up as "~1" in
  // the location, so "a/b" is reported as a~1b. Counts must be written as integers: 2.0 is refused
  // despite its whole value, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The
  // row with "default" shows that definitions are checked even inside a value that is not itself a
  // schema.
  const Case cases[] = {
      {R"(5)", "#: schema must be a boolean or object"},
      {R"({"type": "array", "items": [true]})", "#/items: schema must be a boolean or object"},
      {R"({"type": "array", "contains": {}})", R"(#: Unimplemented keys: ["contains"])"},
      {R"({"maxContains": 1, "contains": {}, "$ref": "#"})", R"(#: Unimplemented keys: ["maxContains", "contains"])"},
      {R"({"type": 5})", "#: type must be a string or string array"},
      {R"({"type": ["string", 1]})", "#: type[1] must be a string"},
      {R"({"type": ["string", "strin\"g"]})", R"(#: unsupported JSON Schema type "strin\"g")"},
      {R"({"enum": 1})", "#: enum must be an array"},
      {R"({"anyOf": {}})", "#: anyOf must be an array"},
      {R"({"allOf": [{"not": 3}]})", "#/allOf/0/not: schema must be a boolean or object"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"enum": [1]}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf": [{"$ref": "b.json"}, {"type": "string"}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"properties": 1})", "#: properties must be an object"},
      {R"({"properties": {"a/b": 2}})", "#/properties/a~1b: schema must be a boolean or object"},
      {R"({"required": {}})", "#: required must be an array"},
      {R"({"items": {"properties": {"a": {}}}, "required": [1]})", "#: required[0] must be a string"},
      {R"({"type": "object", "dependencies": {"a": ["b"], "d": true}})",
       "#/dependencies/d: schema dependencies are not supported"},
      {R"({"type": "object", "dependencies": {"d": 1}})",
       "#/dependencies/d: dependencies entries must be arrays or schemas"},
      {R"({"type": "object", "dependencies": 1})", "#: dependencies must be an object"},
      {R"({"type": "object", "dependentRequired": []})", "#: dependentRequired must be an object"},
      {R"({"type": "object", "dependentRequired": {"a": 1}})",
       "#/dependentRequired/a: property dependency must be an array"},
      {R"({"type": "object", "dependentRequired": {"a": ["b", 2]}})",
       "#/dependentRequired/a: property dependency[1] must be a string"},
      {R"({"patternProperties": []})", "#: patternProperties must be an object"},
      {R"({"additionalProperties": 3})", "#/additionalProperties: schema must be a boolean or object"},
      {R"({"minProperties": -1})", "#: minProperties must be a non-negative integer"},
      {R"({"type": "object", "maxProperties": 1.5})", "#: maxProperties must be a non-negative integer"},
      {R"({"minItems": 2.0})", "#: minItems must be a non-negative integer"},
      {R"({"items": [{}], "prefixItems": [{}]})", "#: cannot use tuple-form items together with prefixItems"},
      {R"({"prefixItems": {}})", "#: prefixItems must be an array"},
      {R"({"maxLength": "3"})", "#: maxLength must be a non-negative integer"},
      {R"({"pattern": 3})", "#: pattern must be a string"},
      {R"({"type": "integer", "format": 3})", "#: format must be a string"},
      {R"({"minimum": "1"})", "#: minimum must be a number"},
      {R"({"multipleOf": "2"})", "#: multipleOf must be a number"},
      {R"({"multipleOf": 0})", "#: multipleOf must be positive"},
      {R"({"multipleOf": -2})", "#: multipleOf must be positive"},
      {R"({"exclusiveMinimum": "x"})", "#: exclusiveMinimum must be a bool or number"},
      {R"({"exclusiveMaximum": null})", "#: exclusiveMaximum must be a bool or number"},
      {R"({"anyOf": [{}, {"minItems": 18446744073709551616}]})", "#/anyOf/1: minItems must be a non-negative integer"},
      {R"({"$defs": {"a": 1}})", "#/$defs/a: schema must be a boolean or object"},
      {R"({"default": {"$defs": {"x": "bad"}}})", "#/default/$defs/x: schema must be a boolean or object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { load_text(c.schema); }), std::optional<std::string>(c.message)) << c.schema;
  }
}

TEST(JsonSchemaLoaderTest, RefSiblingsAllOfShortcutAndFastPaths) {
  // A description doesn't constrain values, so the schema remains a bare reference. The type in
  // the next case does, and there the reference and its siblings become two allOf members.
  Schema plain = load_text(R"({"$ref": "#/a", "description": "x"})").root;
  EXPECT_TRUE(plain.is_ref());
  EXPECT_EQ(plain.ref, "#/a");

  Schema typed = load_text(R"({"$ref": "#/a", "type": "string"})").root;
  // Stops here if the schema isn't a node, because the lines below dereference it.
  ASSERT_TRUE(typed.is_node());
  ASSERT_EQ(typed.node->all_of.size(), 2u);
  EXPECT_EQ(typed.node->all_of[0].ref, "#/a");
  EXPECT_EQ(typed.node->all_of[1].location, "#/<ref-siblings>");

  // A single-reference allOf collapses to the reference when only a title stands beside it.
  // minLength is a real constraint that the collapse would lose, so that schema stays a node.
  EXPECT_TRUE(load_text(R"({"allOf": [{"$ref": "#/b"}], "title": "t"})").root.is_ref());
  EXPECT_TRUE(load_text(R"({"allOf": [{"$ref": "#/b"}], "minLength": 1})").root.is_node());

  // The second fast path reads an `items` array as a schema; a third key
  // sends it to the tuple form.
  Schema tuple = load_text(R"({"type": "array", "items": [{}], "minItems": 1})").root;
  ASSERT_EQ(tuple.node->array_spec->prefix_items.size(), 1u);
  EXPECT_EQ(tuple.node->array_spec->prefix_items[0].location, "#/items/0");
  EXPECT_EQ(tuple.node->array_spec->items->location, "<implicit-array-items>");

  // A reference beside a {"type": "object"} branch is accepted, while the error table above has it
  // refused beside a string or an enum. The reference is wrapped in a node as an allOf member, and
  // the location suffix marks that wrapper.
  Schema wrapped = load_text(R"({"oneOf": [{"$ref": "#/a"}, {"type": "object"}]})").root;
  EXPECT_EQ(wrapped.node->one_of[0].location, "#/oneOf/0/<mixed-ref-oneof>");
  EXPECT_TRUE(wrapped.node->one_of[0].node->all_of[0].is_ref());
}

TEST(JsonSchemaLoaderTest, BorrowedItemsKeywordsAndBounds) {
  // The outer schema has "required" but no "properties" of its own, so its object part takes those
  // found under "items". They keep their location under #/items, and the array part is still
  // built.
  Schema root = load_text(R"({"items": {"properties": {"a": {"type": "string"}, "b": {}}}, "required": ["b"]})").root;
  const ObjectSpec& spec = *root.node->object_spec;
  ASSERT_EQ(spec.properties.size(), 2u);
  EXPECT_EQ(spec.properties[0].first, "b");
  EXPECT_EQ(spec.properties[0].second.location, "#/items/properties/b");
  EXPECT_EQ(spec.properties[1].second.kind, SchemaKind::Any);
  EXPECT_TRUE(root.node->array_spec.has_value());

  // A looser exclusive bound leaves the inclusive one in force.
  struct BoundCase {
    const char* schema;
    double minimum;
    bool exclusive;
  };
  // The tighter bound wins. With a minimum of 5, an exclusive 3 adds nothing, an exclusive 7
  // replaces it, and an exclusive 5 keeps the number but shuts out 5 itself. The boolean form has
  // no number and only makes the minimum exclusive.
  const BoundCase bounds[] = {
      {R"({"minimum": 5, "exclusiveMinimum": 3})", 5, false},
      {R"({"minimum": 5, "exclusiveMinimum": 7})", 7, true},
      {R"({"minimum": 5, "exclusiveMinimum": 5})", 5, true},
      {R"({"minimum": 5, "exclusiveMinimum": true})", 5, true},
  };
  for (const BoundCase& c : bounds) {
    // The spec is copied because the loaded document is a temporary that ends with this statement.
    NumberSpec number = *load_text(c.schema).root.node->number_spec;
    EXPECT_EQ(number.minimum, c.minimum) << c.schema;
    EXPECT_EQ(number.exclusive_minimum, c.exclusive) << c.schema;
  }
  // The same rule mirrored: whatever is at most 5 is already below 9, so the maximum stays
  // inclusive.
  NumberSpec upper = *load_text(R"({"maximum": 5, "exclusiveMaximum": 9})").root.node->number_spec;
  EXPECT_EQ(upper.maximum, 5.0);
  EXPECT_FALSE(upper.exclusive_maximum);
}

TEST(JsonSchemaLoaderTest, RefTargetsMatchKeysByteForByte) {
  // Of the six references only "#/properties/x" becomes a target. "#/$defs/a~1b" is already a
  // definition; "a%2Fb" is not percent-decoded, so it matches no key; "#/nope" points at nothing;
  // "other.json#/a" names another document; and no schema here has the id "#frag". Definitions are
  // also collected from inside other definitions and from "default".
  LoadedDocument doc = load_text(R"({
    "anyOf": [{"$ref": "#/$defs/a~1b"}, {"$ref": "#/$defs/a%2Fb"}, {"$ref": "#/properties/x"},
              {"$ref": "#/nope"}, {"$ref": "other.json#/a"}, {"$ref": "#frag"}],
    "properties": {"x": {"type": "null"}},
    "$defs": {"a/b": {"$defs": {"c": true}}},
    "default": {"$defs": {"d": false}}})");
  std::vector<std::string> definitions, targets;
  for (const auto& entry : doc.definitions) definitions.push_back(entry.first);
  for (const auto& entry : doc.targets) targets.push_back(entry.first + " @ " + entry.second.location);
  EXPECT_EQ(definitions, (std::vector<std::string>{"#/$defs/a~1b", "#/$defs/a~1b/$defs/c", "#/default/$defs/d"}));
  EXPECT_EQ(targets, (std::vector<std::string>{"#/properties/x @ #/properties/x"}));
}

TEST(JsonSchemaLoaderTest, FragmentIdTargets) {
  // The document holds no $ref, so ids become targets without being asked for. The root's full $id
  // counts, but the similar one on "p" does not. On "q" the number in "$id" still hides the "id"
  // beside it, while "r" has no "$id" and its "id" is used.
  LoadedDocument doc = load_text(R"({"$id": "https://x/s#",
    "anyOf": [{"$id": "#inner", "type": "string"}],
    "properties": {"p": {"$id": "https://x/p#"}, "q": {"$id": 5, "id": "#hidden"}, "r": {"id": "#r"}}})");
  std::vector<std::string> keys;
  for (const auto& entry : doc.targets) keys.push_back(entry.first + " @ " + entry.second.location);
  EXPECT_EQ(keys, (std::vector<std::string>{"https://x/s# @ #", "#r @ #/properties/r", "#inner @ #/anyOf/0"}));
}

TEST(JsonSchemaLoaderTest, OneOfRewrite) {
  struct Case {
    const char* schema;
    const char* rewritten;
  };
  // The texts are compared as dumped, so key order counts: a renamed oneOf moves to the end of its
  // object. When anyOf already exists, the branches go into an allOf member, so both lists still
  // apply, and an existing allOf is extended. A property that happens to be named "oneOf" keeps
  // its name, data inside "enum" is left alone, and a oneOf that isn't an array keeps its key but
  // still moves last.
  const Case cases[] = {
      {R"({"type": "object", "oneOf": [{}], "title": "t"})", R"({"type":"object","title":"t","anyOf":[{}]})"},
      {R"({"anyOf": [1], "oneOf": [2]})", R"({"anyOf":[1],"allOf":[{"anyOf":[2]}]})"},
      {R"({"allOf": [3], "anyOf": [1], "oneOf": [2]})", R"({"allOf":[3,{"anyOf":[2]}],"anyOf":[1]})"},
      {R"({"properties": {"oneOf": {"oneOf": [true]}}})", R"({"properties":{"oneOf":{"anyOf":[true]}}})"},
      {R"({"properties": {"b": {"oneOf": [1]}, "a": true, "c": {}}, "title": "t"})",
       R"({"properties":{"b":{"anyOf":[1]},"a":true,"c":{}},"title":"t"})"},
      {R"({"enum": [{"oneOf": []}], "oneOf": {}, "x": 1})", R"({"enum":[{"oneOf":[]}],"x":1,"oneOf":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_one_of_to_any_of(json(c.schema)).dump(), c.rewritten) << c.schema;

  // Without the rewrite `oneOf` reaches the loader as it is.
  Schema kept = load_text(R"({"oneOf": [{"type": "string"}, {"type": "null"}]})").root;
  EXPECT_EQ(kept.node->one_of.size(), 2u);
  EXPECT_TRUE(kept.node->any_of.empty());
}

// Lists each anyOf member followed by its oneOf branches. Each member must be a node, since its
// pointer is dereferenced unchecked.
std::vector<std::string> locations_of(const Schema& root) {
  std::vector<std::string> out;
  for (const Schema& member : root.node->any_of) {
    out.push_back(member.location);
    for (const Schema& inner : member.node->one_of) out.push_back(inner.location);
  }
  return out;
}

TEST(JsonSchemaLoaderTest, ParallelListLoadKeepsOrderOnAnyPoolSize) {
  std::string text = R"({"anyOf": [)";
  // Builds 20 anyOf members with 17 oneOf branches each, so that there are lists at two levels to
  // load in parallel.
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += ", ";
    text += R"({"oneOf": [)";
    for (int j = 0; j < 17; ++j) text += std::string(j ? ", " : "") + R"({"type": "string"})";
    text += "]}";
  }
  text += "]}";
  JsonValue document = json(text);
  std::vector<std::string> one, many;
  // execute returns only when the load is done, so the vectors captured by reference are complete
  // when they are compared. Both loads read the same document.
  tbb::task_arena(1).execute([&] { one = locations_of(load_schema(document, "#")); });
  tbb::task_arena(8).execute([&] { many = locations_of(load_schema(document, "#")); });
  // Each member gives its own location plus 17 branches, 18 entries in all. The last entry is
  // therefore at 18 * 19 + 17 = 359. The assertion guards the indexing below.
  ASSERT_EQ(one.size(), 20u * 18u);
  EXPECT_EQ(one[0], "#/anyOf/0");
  EXPECT_EQ(one[18 * 19 + 17], "#/anyOf/19/oneOf/16");
  EXPECT_EQ(one, many);
  std::string bad = text;
  // The last branch, 18 characters long, is replaced with the number 7. Its error must still carry
  // the right location after a parallel load.
  bad.replace(bad.rfind(R"({"type": "string"})"), 18, "7");
  EXPECT_EQ(failure_of([&] { load_schema(json(bad), "#"); }),
            std::optional<std::string>("#/anyOf/19/oneOf/16: schema must be a boolean or object"));
}

TEST(JsonSchemaLoaderTest, NodeCountAndLimits) {
  struct Count {
    const char* schema;
    std::uint64_t nodes, objects;
  };
  // Values are counted, not member names: {"type": "string"} is the object and its one string,
  // which makes 2 nodes.
  const Count counts[] = {{"true", 1, 0}, {"{}", 1, 1}, {R"({"type": "string"})", 2, 1}};
  for (const Count& c : counts) {
    SchemaSizeCounts n;
    count_schema_nodes(json(c.schema), n);
    EXPECT_EQ(n.nodes, c.nodes) << c.schema;
    EXPECT_EQ(n.objects, c.objects) << c.schema;
  }
  // Three nodes: the object, the array and the true in it, one more than the limit of 2 used
  // below.
  const char* three = R"({"anyOf": [true]})";
  struct Limit {
    const char* max_nodes;
    const char* allow_large;
    const char* schema;
    std::optional<std::string> message;
  };
  const std::string refused = "QUARVEL_JSON_SCHEMA_MAX_NODES, must be a positive integer node limit, got ";
  // The limit is inclusive, as the first row has exactly 2 nodes and passes. A limit that is zero,
  // negative or not a number is an error in itself, while a plus sign and surrounding spaces are
  // accepted. For the bypass, "maybe" works like "yes" and "1"; "FALSE", " off " and the empty
  // text leave the limit on.
  const Limit limits[] = {
      {"2", nullptr, R"({"type": "null"})", std::nullopt},
      {"2", nullptr, three,
       "schema too large: nodes=3 limit=2 objects=1 arrays=1 refs=0 definitions=0 anyOf_branches=1 "
       "oneOf_branches=0 allOf_branches=0. Set QUARVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise "
       "QUARVEL_JSON_SCHEMA_MAX_NODES."},
      {"0", nullptr, three, refused + "\"0\""},
      {"-5", nullptr, three, refused + "\"-5\""},
      {"ten", nullptr, three, refused + "\"ten\""},
      {"+500", nullptr, three, std::nullopt},
      {" 500 ", nullptr, three, std::nullopt},
      {"2", "yes", three, std::nullopt},
      {"2", "1", three, std::nullopt},
      {"2", "maybe", three, std::nullopt},
      {"2", "FALSE", three, "schema too large: nodes=3"},
      {"2", " off ", three, "schema too large: nodes=3"},
      {"2", "", three, "schema too large: nodes=3"},
  };
  for (const Limit& c : limits) {
    ScopedEnv max_nodes("QUARVEL_JSON_SCHEMA_MAX_NODES", c.max_nodes);
    ScopedEnv allow("QUARVEL_JSON_SCHEMA_ALLOW_LARGE", c.allow_large);
    auto message = failure_of([&] { check_schema_size(json(c.schema)); });
    // Cuts the actual message to the length of the expected one, so a row may give only the
    // beginning. If just one of the two is present, nothing is cut and the comparison fails.
    if (message && c.message) *message = message->substr(0, c.message->size());
    EXPECT_EQ(message, c.message) << c.max_nodes << " / " << (c.allow_large ? c.allow_large : "unset");
  }
  // Spaces only mean the default limit of 100000: an array of n zeros is n + 1 nodes.
  ScopedEnv spaces("QUARVEL_JSON_SCHEMA_MAX_NODES", "   ");
  // n must be at least 1, because the first zero is written before the loop.
  auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return json(text + "]");
  };
  // 99999 zeros and their array are exactly 100000 nodes, which still passes; one more zero is
  // refused.
  EXPECT_EQ(failure_of([&] { check_schema_size(zeros(99999)); }), std::nullopt);
  // 43 is the length of the expected beginning. If no error came, the empty text fails the
  // comparison without an access to a missing value.
  EXPECT_EQ(failure_of([&] { check_schema_size(zeros(100000)); }).value_or("").substr(0, 43),
            "schema too large: nodes=100001 limit=100000");
}

TEST(JsonSchemaLoaderTest, OptionValueForms) {
  {
    // The block ends these settings before the loop below sets the chunk variable again. A chunk
    // of 0 is raised to 1, while 0 stays a valid value for the string maximum.
    ScopedEnv zero("QUARVEL_JSON_SCHEMA_REPEAT_CHUNK", "0");
    ScopedEnv terminalize("QUARVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0");
    ScopedEnv coerce("QUARVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "OFF");
    JsonSchemaOptions options = read_json_schema_options();
    EXPECT_EQ(options.repeat_chunk, 1u);
    EXPECT_EQ(options.terminalize_bounded_string_max, 0u);
    EXPECT_FALSE(options.coerce_one_of_to_any_of);
  }
  // Texts that aren't accepted fall back to 50 without an error, unlike the node limit. That
  // covers a minus sign, trailing letters, a lone plus and a number of 21 digits, which doesn't
  // fit in 64 bits.
  const std::pair<const char*, std::uint64_t> chunks[] = {
      {"+12", 12}, {" 12 ", 12}, {"-12", 50}, {"12abc", 50}, {"+", 50}, {"123456789012345678901", 50}};
  for (const auto& [text, expected] : chunks) {
    ScopedEnv chunk("QUARVEL_JSON_SCHEMA_REPEAT_CHUNK", text);
    EXPECT_EQ(read_json_schema_options().repeat_chunk, expected) << text;
  }
  EXPECT_EQ(platform::parse_boolean_setting_word(" ON "), std::optional<bool>(true));
  EXPECT_EQ(platform::parse_boolean_setting_word("False"), std::optional<bool>(false));
  // An unknown word yields no value instead of false, so the caller can tell the two apart.
  for (const char* word : {"y", "2", ""}) EXPECT_EQ(platform::parse_boolean_setting_word(word), std::nullopt) << word;
  // The word may stand anywhere in the name and in any case. The final check of this test relies
  // on the name of the running binary, so renaming the test executable can change its result.
  EXPECT_TRUE(executable_name_exempts_compat("my-Test-runner"));
  EXPECT_TRUE(executable_name_exempts_compat("INTEGRATION"));
  EXPECT_FALSE(executable_name_exempts_compat("python3"));
  // This binary's own name exempts it.
  EXPECT_FALSE(pellucidor_compat_enabled());
}

// ASCII text is escaped without the JSON writer; it must come out as the
// writer writes it, byte for byte. Text with other bytes goes to the writer.
TEST(JsonSchemaLoaderTest, StringTextMatchesTheWriter) {
  // Compact output with non-ASCII characters left as they are. The replace handler matters for the
  // invalid bytes below, on which the default handler would throw.
  auto writer = [](const std::string& s) {
    return JsonValue(s).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  };
  // The length is given for the text with a zero byte, because a plain literal would end at that
  // byte.
  std::vector<std::string> cases{"", "name", "a\"b\\c/d", std::string("\0x", 2), "\x7f~ "};
  // Covers each ASCII value, control characters included, with a letter after it to show that an
  // escape doesn't swallow what follows.
  for (int c = 0; c < 0x80; ++c) cases.push_back(std::string(1, static_cast<char>(c)) + "k");
  cases.push_back("caf\xc3\xa9\n");  // UTF-8 beside an escape
  cases.push_back("bad \xff\xc3 bytes\t");
  for (const auto& s : cases) EXPECT_EQ(json_string_text(s), writer(s)) << testing::PrintToString(s);
}

// Member lists grow while their earlier members hold whole subtrees; every
// member must keep its name, its place and its value. Objects of every size
// up to 40 (past the size where names are indexed), each member a nested
// object with an array, read the same as the JSON library reads them; a
// repeated name keeps its first place and takes the last value.
TEST(JsonSchemaLoaderTest, DocumentsWithManyMembersKeepEveryMember) {
  for (int size = 1; size <= 40; ++size) {
    std::string text = "{";
    for (int i = 0; i < size; ++i) {
      if (i) text += ", ";
      const std::string n = std::to_string(i);
      // For i = 3 this writes "k3": {"v": 3, "list": ["3", {"deep": [3]}]}. The number appears at
      // each level, so a subtree attached to the wrong member would be noticed.
      text += "\"k" + n + "\": {\"v\": " + n + ", \"list\": [\"" + n + "\", {\"deep\": [" + n + "]}]}";
    }
    text += "}";
    EXPECT_EQ(parse_json_document(text), JsonValue::parse(text)) << size;
  }
  const JsonValue repeated = parse_json_document(R"({"a": 1, "b": {"x": [1]}, "a": {"y": 2}, "c": 3})");
  EXPECT_EQ(repeated.dump(), R"({"a":{"y":2},"b":{"x":[1]},"c":3})");
}

TEST(JsonSchemaLoaderTest, JsonValueForms) {
  JsonValue value = json(R"({"b": 1, "a": -1, "c": 1.5, "b": 2, "big": 18446744073709551616})");
  // 2^64 is beyond 64-bit integers and its shortest double digits are not the
  // ones written: it is kept as its text.
  EXPECT_EQ(inexact_number_text(value["big"]), std::optional<std::string>("18446744073709551616"));
  // Removed so that the dump below shows only the ordinary members: "b" in its first place with
  // its last value, and 1.5 still a fraction.
  value.erase("big");
  EXPECT_EQ(value.dump(), R"({"b":2,"a":-1,"c":1.5})");
  EXPECT_TRUE(value["b"].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second test is what shows that -1
  // is stored as signed.
  EXPECT_TRUE(value["a"].is_number_integer() && !value["a"].is_number_unsigned());
  EXPECT_TRUE(json("1.5e300").is_number_float());
  EXPECT_EQ(json_string_text(std::string("\x01\x1f\x7f\"\\/\n", 7)), "\"\\u0001\\u001f\x7f\\\"\\\\/\\n\"");
  JsonValue doc = json(R"({"a/b": {"m~n": [10, 11]}, "%25": 1})");
  // In a pointer "~1" stands for "/" and "~0" for "~", so this path reaches the key "a/b", then
  // "m~n", then index 1. Percent escapes are not decoded, an index with a leading zero finds
  // nothing, and the empty pointer returns the document itself.
  ASSERT_NE(json_pointer_lookup(doc, "/a~1b/m~0n/1"), nullptr);
  EXPECT_EQ(*json_pointer_lookup(doc, "/a~1b/m~0n/1"), 11);
  EXPECT_EQ(json_pointer_lookup(doc, "/a%2Fb"), nullptr);
  EXPECT_EQ(json_pointer_lookup(doc, "/a~1b/m~0n/01"), nullptr);
  EXPECT_EQ(json_pointer_lookup(doc, ""), &doc);
}

// Deep documents: refused past the cap, loaded within it on a small stack.
void* load_deep_on_small_stack(void* text) {
  // Runs the whole path on the small stack: parse, scan, rewrite and load. The text belongs to the
  // test, which must join the thread before it goes away.
  const std::string& document = *static_cast<const std::string*>(text);
  try {
    JsonValue value = parse_json_document(document);
    SchemaFeatures features;
    scan_schema_features(value, true, features);
    JsonValue rewritten = coerce_one_of_to_any_of(value);
    load_document(rewritten, features);
  } catch (...) {
    // An exception that left a thread's start function would end the program, so it is reported as
    // null. Success returns the argument, which is never null here.
    return nullptr;
  }
  return text;
}

using quarvel::test_support::kSmallStackBytes;

TEST(JsonSchemaLoaderTest, NestingCapAndSmallStacks) {
  auto nested = [](std::size_t depth) {
    std::string text;
    // Each round opens four levels: the schema object, its $defs object, the definition "a" and
    // the oneOf array.
    for (std::size_t i = 0; i < depth; ++i) text += R"({"$defs": {"a": {"oneOf": [)";
    text += "true";
    for (std::size_t i = 0; i < depth; ++i) text += "]}}}";
    return text;
  };
  // The brackets are never closed, yet the error must be about nesting: the cap has to act while
  // reading, long before the end of the text.
  EXPECT_EQ(failure_of([&] { parse_json_document(std::string(100000, '[')); }),
            std::optional<std::string>("invalid JSON: nesting deeper than 128 levels of arrays and objects"));
  // 32 rounds of four levels are exactly the 128 allowed, the deepest text the parser accepts.
  std::string deepest = nested(128 / 4);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStackBytes);
  pthread_t thread;
  // An assertion, because joining a thread that was never created is undefined.
  ASSERT_EQ(pthread_create(&thread, &attr, load_deep_on_small_stack, &deepest), 0);
  void* result = nullptr;
  // The join comes before the result is read and keeps the text alive for as long as the thread
  // uses it.
  pthread_join(thread, &result);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, &deepest);
  // Pins the cap from both sides: 32 rounds give 128 levels and pass, 33 give 132 and are refused.
  EXPECT_FALSE(failure_of([&] { parse_json_document(nested(32)); }).has_value());
  EXPECT_TRUE(failure_of([&] { parse_json_document(nested(33)); }).has_value());
}

}  // namespace
}  // namespace quarvel::import::json_schema
