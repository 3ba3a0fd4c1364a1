/*
 * Checks how an `anyOf` list of object schemas becomes a grammar. A schema text is loaded, its
 * branches are handed to one lowering entry, the resulting expression is finished as the root
 * rule, and sample documents are tested against that grammar. An entry may also decline a list by
 * returning no expression, and that is checked as closely as the accepted language. Further tests
 * call the body builders and the merge of separately lowered payloads on a bare lowerer, or read
 * the profile lines from stderr. Switches are environment variables, so they hold for the whole
 * process while a guard lives.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <tbb/task_arena.h>

#include "grammar/internal/language_oracles.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lower.hpp"
#include "import/json_schema/object/anyof_object_body.hpp"
#include "import/json_schema/object/discriminated_anyof.hpp"
#include "import/json_schema/object/isolated_payloads.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "import/json_schema/prepass.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Entry = std::function<std::optional<GrammarExpr>(SchemaLowerer&, const std::vector<Schema>&)>;

// A loaded document and a lowering context over it, as the import builds
// them, for calling an entry on the root's `anyOf` branches.
struct Fixture {
  // The lowerer keeps pointers into this document and its definitions. A fixture must therefore
  // stay where it was built: a copy or move would leave the new lowerer pointing into the old
  // object.
  LoadedDocument document;
  SchemaLowerer lowerer;

  explicit Fixture(const std::string& text) : document(load(text)) {
    lowerer.document = &document;
    for (const auto& [key, schema] : document.definitions) lowerer.ref_table.insert_or_assign(key, &schema);
    // Entered after the definitions and with overwriting, so `#` means the root whatever the
    // definitions contain.
    lowerer.ref_table.insert_or_assign("#", &document.root);
    // One set collects the patterns of the root and of all definitions, so the list handed to the
    // lowerer is sorted and free of duplicates.
    std::set<std::string> patterns;
    collect_open_object_keys(document.root, lowerer.open_object_key_names, patterns);
    for (const auto& [key, schema] : document.definitions) {
      collect_open_object_keys(schema, lowerer.open_object_key_names, patterns);
    }
    lowerer.pattern_property_keys.assign(patterns.begin(), patterns.end());
    add_base_json_grammar(lowerer, {false, platform::split_literal_terminals_enabled()});
  }
  // The features are scanned on the raw JSON value, because loading already takes them as input.
  static LoadedDocument load(const std::string& text) {
    JsonValue value = parse_json_document(text);
    SchemaFeatures features;
    scan_schema_features(value, true, features);
    return load_document(value, features);
  }
  // Follows the root's node without a check, so the schema text must load to a root that has one.
  // The reference is valid only as long as the fixture.
  const std::vector<Schema>& branches() const { return document.root.node->any_of; }
};

// The grammar of the entry's expression as the document root, or none.
std::optional<grammar::NamedGrammar> lowered(const std::string& schema, const Entry& entry) {
  Fixture fixture(schema);
  auto expr = entry(fixture.lowerer, fixture.branches());
  // A declined list is passed on as no grammar, which the tests tell apart from a grammar that
  // accepts nothing.
  if (!expr) return std::nullopt;
  // The lowerer is moved out of the fixture, so nothing may use it afterwards; a test that needs
  // to look at it must call the entry itself.
  return finish_json_grammar(std::move(fixture.lowerer), "root", std::move(*expr));
}

// Binds the third argument so that the closed-variant lowering fits the two-argument entry type.
// With false, branches without a type also let non-object values through.
Entry closed(bool object_only = false) {
  return [object_only](SchemaLowerer& l, const std::vector<Schema>& b) {
    return lower_object_anyof_closed_variants(l, b, object_only);
  };
}
Entry discriminated() { return lower_object_anyof_discriminated; }

struct Texts {
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

void expect_language(const std::string& schema, const Entry& entry, const Texts& texts) {
  auto grammar = lowered(schema, entry);
  // A failed assertion leaves only this helper and not the calling test, but it does prevent the
  // dereference of an absent grammar below.
  ASSERT_TRUE(grammar) << schema;
  for (const auto& text : texts.good) EXPECT_TRUE(grammar::testing::named_grammar_accepts(*grammar, text)) << schema << " " << text;
  for (const auto& text : texts.bad) EXPECT_FALSE(grammar::testing::named_grammar_accepts(*grammar, text)) << schema << " " << text;
}

const std::string TWO_CLOSED =
    R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false},
                  {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false}]})";

TEST(ObjectVariantsTest, ClosedVariantLanguages) {
  // Each branch is closed, so an object with both members fits neither, although each member alone
  // is fine.
  expect_language(TWO_CLOSED, closed(), {{R"({"a": "x"})", R"({"b": 1})"},
                                         {"{}", R"({"a": 1})", R"({"a": "x", "b": 1})", R"({"b": "x"})", "[]", "1"}});
  // Shared member read once, then the variants part.
  expect_language(
      R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}}, "required": ["a", "b"], "additionalProperties": false},
                    {"type": "object", "properties": {"a": {"type": "string"}, "c": {"type": "boolean"}}, "required": ["a", "c"], "additionalProperties": false}]})",
      closed(), {{R"({"a": "x", "b": 1.5})", R"({"a": "x", "c": true})"},
                 {R"({"a": "x"})", R"({"b": 1, "a": "x"})", R"({"a": "x", "b": 1, "c": true})", R"({"a": "x", "c": 1})"}});
  // Optional members skippable, a required one after them not; order fixed.
  expect_language(
      R"({"anyOf": [{"properties": {"o": {"type": "null"}, "r": {"type": "null"}}, "required": ["r"], "additionalProperties": false},
                    {"properties": {"p": {"type": "null"}}, "additionalProperties": false}]})",
      closed(true), {{R"({"r": null})", R"({"o": null, "r": null})", "{}", R"({"p": null})"},
                     {R"({"o": null})", R"({"r": null, "o": null})", R"({"p": null, "r": null})", "null"}});
  // Untyped branches admit every non-object value unless the caller is object-only.
  const std::string untyped =
      R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false},
                    {"properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false}]})";
  // In JSON Schema `properties` and `required` bear on objects only, so a number or string passes
  // an untyped branch. `{}` is an object and fails both required lists.
  expect_language(untyped, closed(), {{R"({"a": "x"})", "[1]", "\"s\"", "2.5", "true", "null"}, {"{}"}});
  expect_language(untyped, closed(true), {{R"({"a": "x"})"}, {"[1]", "\"s\"", "null"}});
}

TEST(ObjectVariantsTest, BranchesOutsideTheirKindDecline) {
  const std::string open =
      R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]},
                    {"type": "object", "properties": {"b": {"type": "integer"}}, "additionalProperties": false}]})";
  // One open branch is enough for the closed-variant entry to decline the whole list.
  EXPECT_FALSE(lowered(open, closed()));
  // `{"z": 1}` fails twice: the first branch requires `a`, the second forbids undeclared names.
  // `{}` passes through the second branch only.
  expect_language(open, discriminated(), {{R"({"a": "x", "z": [1]})", R"({"b": 1})", "{}"}, {R"({"z": 1})", R"({"a": 1})"}});
  const std::string one = R"({"anyOf": [{"type": "object", "additionalProperties": false}]})";
  EXPECT_FALSE(lowered(one, closed()));
  EXPECT_FALSE(lowered(one, discriminated()));
  // Keywords the variant bodies would not enforce leave the list to the general lowering.
  for (const char* extra : {R"("minProperties": 1)", R"("maxProperties": 0)", R"("dependentRequired": {"a": ["b"]})",
                            R"("propertyNames": {"pattern": "^a"})", R"("not": {"required": ["a"]})"}) {
    // The keyword stands in the first branch alone, so these cases also show that a single such
    // branch makes both entries decline.
    const std::string schema = std::string(R"({"anyOf": [{"type": "object", "additionalProperties": false, )") + extra +
                               R"(, "properties": {"a": {}, "b": {}}}, {"type": "object", "additionalProperties": false}]})";
    EXPECT_FALSE(lowered(schema, closed())) << extra;
    EXPECT_FALSE(lowered(schema, discriminated())) << extra;
  }
  // A required name the branch does not declare: no closed variant; as an
  // open variant the name gets a property of its own.
  const std::string undeclared =
      R"({"anyOf": [{"type": "object", "required": ["q"], "additionalProperties": false}, {"type": "object", "additionalProperties": false}]})";
  EXPECT_FALSE(lowered(undeclared, closed()));
  // The first branch both requires and forbids `q`, so it admits no object; `{}` comes from the
  // second branch.
  expect_language(undeclared, discriminated(), {{"{}"}, {R"({"q": 1})"}});
}

TEST(ObjectVariantsTest, AllOfBranchesAndValueKeys) {
  // The members of an allOf branch are folded in member order.
  const std::string folded =
      R"({"anyOf": [{"allOf": [{"type": "object", "properties": {"a": {"type": "null"}}, "required": ["a"], "additionalProperties": false},
                               {"type": "object", "properties": {"b": {"type": "null"}}, "additionalProperties": false}]},
                    {"type": "object", "properties": {"c": {"type": "null"}}, "additionalProperties": false}]})";
  expect_language(folded, closed(), {{R"({"a": null})", R"({"a": null, "b": null})", "{}", R"({"c": null})"},
                                     {R"({"b": null})", R"({"b": null, "a": null})", "1"}});
  // The open-variant fold takes closed members without required names only.
  EXPECT_FALSE(lowered(folded, discriminated()));
  // Without the required list both allOf members qualify for the fold. `a` becomes optional, which
  // is why `{"b": null}` now passes.
  std::string optional = folded;
  const std::string required = R"("required": ["a"], )";
  optional.erase(optional.find(required), required.size());
  expect_language(optional, discriminated(), {{R"({"a": null, "b": null})", "{}", R"({"b": null})"}, {R"({"a": 1})", "1"}});
  // A value key stands for a reference or for a single string value. The reference has no
  // definition in this document, so its key comes from the reference text alone. The string is
  // kept in its escaped JSON form, quotes included. A list of types or an enum without a string
  // type gives no key.
  const Fixture fixture(R"({"anyOf": [{"$ref": "#/$defs/x"}, {"type": "string", "enum": ["a\"b"]}, {"enum": ["a"], "type": ["string", "null"]}, {"enum": [1]}]})");
  const auto& b = fixture.branches();
  EXPECT_EQ(schema_value_key(b[0]), "ref:#/$defs/x");
  EXPECT_EQ(schema_value_key(b[1]), "string:\"a\\\"b\"");
  EXPECT_FALSE(schema_value_key(b[2]));
  EXPECT_FALSE(schema_value_key(b[3]));
}

// Definitions d0 to d(links-1) each refer to the next, and the last one is the object. Counting
// the branch's own reference, `ref_chain(3)` takes four steps to reach it and `ref_chain(4)` five.
std::string ref_chain(int links) {
  std::string defs;
  for (int i = 0; i < links; ++i) {
    defs += "\"d" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" + std::to_string(i + 1) + "\"}, ";
  }
  defs += "\"d" + std::to_string(links) +
          "\": {\"type\": \"object\", \"properties\": {\"a\": {\"type\": \"null\"}}, \"additionalProperties\": false}";
  return "{\"$defs\": {" + defs + R"(}, "anyOf": [{"$ref": "#/$defs/d0"}, {"type": "object", "additionalProperties": false}]})";
}

TEST(ObjectVariantsTest, ReferenceDepthAndRecursion) {
  // The branch itself is the first reference of the chain.
  expect_language(ref_chain(3), closed(), {{R"({"a": null})", "{}"}, {R"({"a": 1})"}});
  // Five references in a row are past the limit for both entries, while the four above still
  // resolve.
  EXPECT_FALSE(lowered(ref_chain(4), closed()));
  EXPECT_FALSE(lowered(ref_chain(4), discriminated()));
  const std::string recursive =
      R"({"$defs": {"t": {"type": "object", "properties": {"c": {"$ref": "#/$defs/t"}}, "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"$ref": "#/$defs/t"}]})";
  // Two branches lead to the same definition, which refers to itself through `c`, and both entries
  // decline.
  EXPECT_FALSE(lowered(recursive, closed()));
  EXPECT_FALSE(lowered(recursive, discriminated()));
  const std::string repeated =
      R"({"$defs": {"t": {"type": "object", "properties": {"a": {"type": "null"}}, "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"$ref": "#/$defs/t"}]})";
  // Sharing a target is fine as long as it does not refer to itself.
  expect_language(repeated, closed(), {{R"({"a": null})", "{}"}, {R"({"a": 1})"}});
  // One branch with that target passes; the reference rule makes the recursion.
  const std::string once =
      R"({"$defs": {"t": {"type": "object", "properties": {"c": {"$ref": "#/$defs/t"}}, "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"type": "object", "properties": {"n": {"type": "null"}}, "additionalProperties": false}]})";
  // The member `c` refers to the definition and not to the union, so `n` is not allowed one level
  // down, while `c` may nest further.
  expect_language(once, closed(), {{R"({"c": {"c": {}}})", R"({"n": null})"}, {R"({"c": {"n": null}})"}});
}

// Sets a variable for one scope. The destructor unsets it, so it ends up unset whatever it held
// before. Only the pointer to the name is kept, so the name must outlive the guard, as a string
// literal does.
class VariantEnv {
 public:
  VariantEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~VariantEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Matches the beginning of the name only, so whatever follows the prefix does not matter.
bool has_rule(const grammar::NamedGrammar& grammar, const std::string& prefix) {
  return std::any_of(grammar.rules.begin(), grammar.rules.end(),
                     [&](const NamedRule& rule) { return rule.name.starts_with(prefix); });
}

// The two branches differ in the value of `kind`, and the type of `p` depends on it. Neither is
// closed, so further members may follow.
const std::string KINDS =
    R"({"anyOf": [{"type": "object", "properties": {"kind": {"type": "string", "enum": ["a"]}, "p": {"type": "integer"}}, "required": ["kind", "p"]},
                  {"type": "object", "properties": {"kind": {"type": "string", "enum": ["b"]}, "p": {"type": "string"}}, "required": ["kind", "p"]}]})";

TEST(ObjectVariantsTest, DiscriminatorFastPathAndItsSwitch) {
  // The same samples run with the fast path on and off. The repeated `kind` is refused because an
  // additional member must not reuse a declared name.
  const Texts texts{{R"({"kind": "a", "p": 1})", R"({"kind": "b", "p": "x"})", R"({"kind": "a", "p": 1, "z": [true]})"},
                    {R"({"kind": "a", "p": "x"})", R"({"kind": "b", "p": 1})", R"({"kind": "c", "p": 1})",
                     R"({"kind": "a", "p": 1, "kind": "a"})", R"({"kind": "a"})", "{}"}};
  auto fast = lowered(KINDS, discriminated());
  ASSERT_TRUE(fast);
  EXPECT_TRUE(has_rule(*fast, "json_discriminator_anyof_object_body"));
  expect_language(KINDS, discriminated(), texts);
  // The fast path fixes the member order; the open-variant automaton reads
  // the same in-order objects.
  EXPECT_FALSE(grammar::testing::named_grammar_accepts(*fast, R"({"p": 1, "kind": "a"})"));
  // The guard holds until the end of the test, so the checks that need the fast path have to stand
  // above it.
  VariantEnv off("QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "");
  auto general = lowered(KINDS, discriminated());
  ASSERT_TRUE(general);
  // The absent rule shows that the other path was really taken; otherwise the equal samples below
  // would prove nothing.
  EXPECT_FALSE(has_rule(*general, "json_discriminator_anyof_object_body"));
  expect_language(KINDS, discriminated(), texts);
}

TEST(ObjectVariantsTest, OpenVariantMemberPhases) {
  // Declared members, then pattern members, then additional ones.
  const std::string phases =
      R"({"anyOf": [{"type": "object", "properties": {"d": {"type": "null"}}, "patternProperties": {"^x": {"type": "integer"}},
                     "additionalProperties": {"type": "boolean"}},
                    {"type": "object", "properties": {"e": {"type": "null"}}, "required": ["e"], "additionalProperties": false}]})";
  // Phases do not go back: once `y` has been read as an additional member, neither `x1` nor `d`
  // may follow. A name that matches the pattern must have the pattern's type, so `x1` with a
  // boolean fails. In the last sample the second branch refuses `y`, and the first would need a
  // boolean for `e`.
  expect_language(phases, discriminated(),
                  {{R"({"d": null, "x1": 1, "y": true})", R"({"x1": 1, "x2": 2})", R"({"y": true, "z": false})", "{}",
                    R"({"e": null})"},
                   {R"({"x1": 1, "d": null})", R"({"y": true, "x1": 1})", R"({"y": true, "d": null})", R"({"x1": true})",
                    R"({"y": 1})", R"({"e": null, "y": true})"}});
  // A catch-all beside a variant with a required string member: every object
  // either of them admits, whichever path reads it.
  const std::string catch_all =
      R"({"anyOf": [{"type": "object"}, {"type": "object", "properties": {"t": {"type": "string"}}, "required": ["t"]}]})";
  // `{"t": 1}` breaks the second branch but fits the first, so a path chosen by the key `t` must
  // not lose it. The same holds for `t` after another member.
  expect_language(catch_all, discriminated(),
                  {{"{}", R"({"t": "s"})", R"({"t": 1})", R"({"t": "s", "u": 2})", R"({"u": 2, "t": "s"})"}, {"[]"}});
}

// Names depend only on the index, so two variants of the same size made here are identical, which
// the limit test uses.
ClosedVariant null_members(std::size_t count, bool required) {
  ClosedVariant variant;
  for (std::size_t i = 0; i < count; ++i) {
    variant.members.push_back({"m" + std::to_string(i), any_schema("#"), std::nullopt, ref_expr("JSON_NULL"), required});
  }
  return variant;
}

// Counting these rules before and after a call shows whether a declined body left one behind.
std::size_t body_rules(const SchemaLowerer& lowerer) {
  return static_cast<std::size_t>(std::count_if(lowerer.rules.begin(), lowerer.rules.end(), [](const NamedRule& rule) {
    return rule.name.starts_with("json_anyof_object_body");
  }));
}

TEST(ObjectVariantsTest, BodyLimits) {
  SchemaLowerer lowerer;
  // An empty list has no body and is declined.
  EXPECT_FALSE(lower_anyof_object_body(lowerer, {}, false));
  // A chain of required members needs one key per member.
  EXPECT_FALSE(lower_anyof_object_body(lowerer, {null_members(4096, true)}, false));
  EXPECT_TRUE(lower_anyof_object_body(lowerer, {null_members(4000, true)}, false));
  // Identical variants share their member: the merged construction needs two
  // keys whatever their number, so only the width of the keys bounds it.
  std::vector<ClosedVariant> many(65536, null_members(1, true));
  const std::size_t rules = body_rules(lowerer);
  EXPECT_FALSE(lower_anyof_object_body(lowerer, many, false));
  EXPECT_EQ(body_rules(lowerer), rules);
  many.pop_back();
  ASSERT_TRUE(lower_anyof_object_body(lowerer, many, false));
  EXPECT_EQ(body_rules(lowerer), rules + 1);
  // The open-variant body declines the same number of variants, again without adding a rule.
  std::vector<ObjectVariant> open(65536);
  EXPECT_FALSE(lower_discriminator_anyof(lowerer, open, false));
  EXPECT_EQ(body_rules(lowerer), rules + 1);
}

// An ordered-discriminator branch: kind = "k<i>", payload p of `payload`.
std::string ordered_branch(const std::string& kind, const std::string& payload, const std::string& kind_schema = "",
                           const std::string& extra = "") {
  // A given `kind_schema` replaces the whole discriminator schema, and `kind` is then unused.
  // `extra` is put directly behind the required list, so it must bring its own leading comma.
  const std::string discriminator =
      kind_schema.empty() ? R"({"type": "string", "enum": [")" + kind + "\"]}" : kind_schema;
  return R"({"type": "object", "additionalProperties": false, "required": ["kind", "p"])" + extra +
         R"(, "properties": {"kind": )" + discriminator + R"(, "p": )" + payload + "}}";
}

// The result starts with a single opening brace, which `payload_union` cuts off to put definitions
// in front.
std::string union_of(const std::vector<std::string>& branches) {
  std::string out = R"({"anyOf": [)";
  for (std::size_t i = 0; i < branches.size(); ++i) out += (i ? ", " : "") + branches[i];
  return out + "]}";
}

Entry ordered() { return lower_ordered_discriminator; }

TEST(ObjectVariantsTest, OrderedDiscriminatorShape) {
  const std::string two = union_of({ordered_branch("a", R"({"type": "integer"})"), ordered_branch("b", R"({"type": "string"})")});
  auto grammar = lowered(two, ordered());
  ASSERT_TRUE(grammar);
  EXPECT_TRUE(has_rule(*grammar, "json_anyof_object_body"));
  // The payload is tied to its own `kind`, the order is fixed as `kind` before `p`, and both are
  // required, so swapped, partial or extended objects all fail.
  expect_language(two, ordered(), {{R"({"kind": "a", "p": 1})", R"({"kind": "b", "p": "x"})"},
                                   {R"({"kind": "a", "p": "x"})", R"({"kind": "b", "p": 1})", R"({"p": 1, "kind": "a"})",
                                    R"({"kind": "a"})", R"({"kind": "a", "p": 1, "q": 1})", "{}"}});
  // The closed-variant entry tries it first.
  EXPECT_TRUE(lowered(two, closed()));
  const std::string integer = R"({"type": "integer"})";
  // The first list has one branch only. In the others the first branch is well formed and the
  // second breaks one condition: const for enum, no type on the discriminator, two values, a
  // repeated value, a property count, an optional payload, another discriminator name, an untyped
  // branch, an open branch, or a reference in place of the branch.
  const std::vector<std::string> declined = {
      union_of({ordered_branch("a", integer)}),
      union_of({ordered_branch("a", integer), ordered_branch("b", integer, R"({"type": "string", "const": "b"})")}),
      union_of({ordered_branch("a", integer), ordered_branch("b", integer, R"({"enum": ["b"]})")}),
      union_of({ordered_branch("a", integer), ordered_branch("b", integer, R"({"type": "string", "enum": ["b", "c"]})")}),
      union_of({ordered_branch("a", integer), ordered_branch("a", integer)}),
      union_of({ordered_branch("a", integer), ordered_branch("b", integer, "", R"(, "minProperties": 1)")}),
      union_of({ordered_branch("a", integer), ordered_branch("b", integer, "", R"(, "maxProperties": 2)")}),
      union_of({ordered_branch("a", integer), R"({"type": "object", "additionalProperties": false, "required": ["kind"],
                 "properties": {"kind": {"type": "string", "enum": ["b"]}, "p": {}}})"}),
      union_of({ordered_branch("a", integer), R"({"type": "object", "additionalProperties": false, "required": ["type", "p"],
                 "properties": {"type": {"type": "string", "enum": ["b"]}, "p": {}}})"}),
      union_of({ordered_branch("a", integer), R"({"additionalProperties": false, "required": ["kind", "p"],
                 "properties": {"kind": {"type": "string", "enum": ["b"]}, "p": {}}})"}),
      union_of({ordered_branch("a", integer), R"({"type": "object", "required": ["kind", "p"],
                 "properties": {"kind": {"type": "string", "enum": ["b"]}, "p": {}}})"}),
      R"({"$defs": {"b": )" + ordered_branch("b", integer) + R"(}, "anyOf": [)" + ordered_branch("a", integer) +
          R"(, {"$ref": "#/$defs/b"}]})",
  };
  for (const auto& schema : declined) {
    // The entry is called directly because `lowered` gives up its lowerer. Declining must leave
    // the rules as they were, since the closed-variant entry goes on with the same lowerer.
    Fixture fixture(schema);
    const std::size_t rules = fixture.lowerer.rules.size();
    EXPECT_FALSE(lower_ordered_discriminator(fixture.lowerer, fixture.branches())) << schema;
    EXPECT_EQ(fixture.lowerer.rules.size(), rules) << schema;
  }
}

// Payload i accepts exactly the string v and its number, so `k17` takes `v17` and not `v16`. With
// `with_ref`, the last payload is an array whose items refer to a definition.
std::string payload_union(std::size_t count, bool with_ref) {
  std::vector<std::string> branches;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string payload = with_ref && i == count - 1
                                    ? R"({"type": "array", "items": {"$ref": "#/$defs/n"}})"
                                    : R"({"type": "string", "pattern": "^v)" + std::to_string(i) + R"($"})";
    branches.push_back(ordered_branch("k" + std::to_string(i), payload));
  }
  std::string body = union_of(branches);
  // Dropping the first character, the opening brace, lets the definitions and the `anyOf` share
  // one object.
  return R"({"$defs": {"n": {"type": "null"}}, )" + body.substr(1);
}

// Searches the whole name, not just its start; the chunk test uses this mark to tell whether
// payloads were lowered apart from the main lowerer.
bool isolated_names(const grammar::NamedGrammar& grammar) {
  return std::any_of(grammar.rules.begin(), grammar.rules.end(),
                     [](const NamedRule& rule) { return rule.name.find("_1000000") != std::string::npos; });
}

// The lowering runs inside the arena, so the parallelism it finds is the given thread count and
// not that of the machine.
std::optional<grammar::NamedGrammar> lowered_on(int threads, const std::string& schema) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return lowered(schema, ordered()); });
}

TEST(ObjectVariantsTest, IsolatedPayloadChunks) {
  // 64 payloads are enough for separate lowering once more than one thread is there; on one thread
  // the names show none.
  const std::string wide = payload_union(64, false);
  auto one = lowered_on(1, wide);
  auto four = lowered_on(4, wide);
  ASSERT_TRUE(one && four);
  EXPECT_FALSE(isolated_names(*one));
  EXPECT_TRUE(isolated_names(*four));
  for (const NamedRule& rule : four->rules) EXPECT_EQ(rule.name.find("_1004000"), std::string::npos) << rule.name;
  for (const std::string text : {R"({"kind": "k0", "p": "v0"})", R"({"kind": "k63", "p": "v63"})",
                                 R"({"kind": "k17", "p": "v16"})", R"({"kind": "k40", "p": "v40x"})"}) {
    // Both grammars must answer alike, since splitting the work may change rule names but not the
    // language.
    EXPECT_EQ(grammar::testing::named_grammar_accepts(*one, text), grammar::testing::named_grammar_accepts(*four, text))
        << text;
  }
  // Agreement alone would also hold if both grammars refused everything, so fixed answers are
  // needed as well.
  EXPECT_TRUE(grammar::testing::named_grammar_accepts(*four, R"({"kind": "k63", "p": "v63"})"));
  // One payload fewer keeps the work in the main lowerer, and so does a single payload that
  // contains a reference, even with 64 of them.
  EXPECT_FALSE(isolated_names(*lowered_on(4, payload_union(63, false))));
  EXPECT_FALSE(isolated_names(*lowered_on(4, payload_union(64, true))));
}

// Each result carries one payload, so the number of payloads after a merge equals the number of
// chunks.
IsolatedPayloadResult chunk_result(std::vector<NamedRule> rules, std::map<std::string, std::uint8_t> modes,
                                   std::map<std::string, PatternPartitionKey> keys) {
  IsolatedPayloadResult result;
  result.payloads.push_back(ref_expr("x"));
  result.rules = std::move(rules);
  result.terminal_modes.insert(modes.begin(), modes.end());
  result.pattern_families = std::move(keys);
  return result;
}

// Returns the message of a refused merge, or an empty string when it goes through. Other
// exceptions pass on to the test.
std::string merge_error(std::vector<IsolatedPayloadResult> results) {
  SchemaLowerer lowerer;
  try {
    merge_isolated_lowering(lowerer, std::move(results));
  } catch (const ConstraintError& error) {
    return error.message();
  }
  return "";
}

TEST(ObjectVariantsTest, IsolatedMerge) {
  const NamedRule a{"A", literal_expr("a"), true, false};
  const NamedRule b{"B", literal_expr("b"), false, false};
  SchemaLowerer lowerer;
  // This rule is there before the merge and takes index 0, so merged rules start at index 1.
  add_terminal(lowerer, "T", literal_expr("t"));
  std::vector<IsolatedPayloadResult> results;
  results.push_back(chunk_result({a, b}, {{"A", 1}, {"T", 0}}, {{"A", {1, std::nullopt, "x", std::nullopt}}}));
  // The same two rules in the other order: equal rules are kept once, at the place where they
  // first appeared, so T, A and B make three.
  results.push_back(chunk_result({b, a}, {{"A", 2}, {"B", 0}}, {{"A", {1, std::nullopt, "x", std::nullopt}}}));
  // Merged names are entered as used but do not advance the counter for generated names.
  const std::uint64_t counter = lowerer.name_counter;
  EXPECT_EQ(merge_isolated_lowering(lowerer, std::move(results)).size(), 2u);
  ASSERT_EQ(lowerer.rules.size(), 3u);
  EXPECT_EQ(lowerer.rules[1].name, "A");
  EXPECT_EQ(lowerer.rules[2].name, "B");
  // The modes 1 and 2 for `A` give 2; a sum or a bitwise or would be 3.
  EXPECT_EQ(lowerer.terminal_modes.at("A"), 2);
  EXPECT_EQ(lowerer.terminal_modes.at("T"), 0);
  EXPECT_TRUE(lowerer.used_names.contains("B"));
  EXPECT_EQ(lowerer.name_counter, counter);

  std::vector<IsolatedPayloadResult> rules;
  rules.push_back(chunk_result({a}, {}, {}));
  // Name and expression agree and only a flag differs, which already counts as a conflict: a rule
  // is shared only if it is equal in full.
  rules.push_back(chunk_result({NamedRule{"A", literal_expr("a"), false, false}}, {}, {}));
  EXPECT_EQ(merge_error(std::move(rules)), "isolated JSON Schema lowering produced conflicting rule A");
  std::vector<IsolatedPayloadResult> keys;
  keys.push_back(chunk_result({}, {}, {{"P", {0, std::nullopt, "x", std::nullopt}}}));
  // The keys differ in their second field alone. Equal keys, as for `A` in the merge above, are
  // accepted.
  keys.push_back(chunk_result({}, {}, {{"P", {0, 3, "x", std::nullopt}}}));
  EXPECT_EQ(merge_error(std::move(keys)),
            "isolated JSON Schema lowering produced conflicting pattern partition key for terminal P");
}

TEST(ObjectVariantsTest, ProfileLinesFromThirtyTwoBranches) {
  // The value 0 still gives the lines expected below. The guard also covers the last capture of
  // this test.
  VariantEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", "0");
  // Runs every check just below and just at the threshold, with `shown` flipping what is expected.
  for (std::size_t count : {31u, 32u}) {
    std::vector<std::string> ordered_branches, closed_branches;
    for (std::size_t i = 0; i < count; ++i) {
      ordered_branches.push_back(ordered_branch("k" + std::to_string(i), R"({"type": "null"})"));
      // A single optional member that differs from branch to branch does not fit the ordered
      // discriminator, so this list reaches the closed-variant body.
      closed_branches.push_back(R"({"type": "object", "additionalProperties": false, "properties": {"m)" +
                                std::to_string(i) + R"(": {"type": "null"}}})");
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(lowered(union_of(ordered_branches), closed()));
    ASSERT_TRUE(lowered(union_of(closed_branches), closed()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool shown = count == 32;
    EXPECT_EQ(err.find("[quarvel/profile][ordered_discriminator] branches=32 validation_ms=") != std::string::npos, shown) << err;
    EXPECT_EQ(err.find("[quarvel/profile][ordered_discriminator_slowest_payloads] payloads=[(") != std::string::npos, shown);
    EXPECT_EQ(err.find(", \"k0\", None)") != std::string::npos, shown);
    // One closed-variant line: none for the list the ordered discriminator took.
    const std::size_t closed_line = err.find("[quarvel/profile][json_schema_closed_anyof] branches=32 variants=32 outcome=true collect_ms=");
    EXPECT_EQ(closed_line != std::string::npos, shown) << err;
    // Searches on from the end of the line just found. For 31 branches no line was found, the
    // position is npos, and the search finds nothing either.
    EXPECT_EQ(err.find("json_schema_closed_anyof", err.find('\n', closed_line)), std::string::npos);
  }
  // A body past its key limit answers none, and the line says so.
  std::vector<std::string> long_chains;
  // 32 variants of 130 required members make 4160 members. The names contain both indices, so no
  // two variants share one and no keys can be merged, which takes the body past the limit that
  // 4096 members already exceed.
  for (std::size_t v = 0; v < 32; ++v) {
    std::string props, required;
    for (std::size_t m = 0; m < 130; ++m) {
      const std::string name = "\"v" + std::to_string(v) + "m" + std::to_string(m) + "\"";
      props += (m ? ", " : "") + name + R"(: {"type": "null"})";
      required += (m ? ", " : "") + name;
    }
    long_chains.push_back(R"({"type": "object", "additionalProperties": false, "properties": {)" + props +
                          R"(}, "required": [)" + required + "]}");
  }
  ::testing::internal::CaptureStderr();
  // The list is declined, yet the profile line is still written, now with a false outcome.
  EXPECT_FALSE(lowered(union_of(long_chains), closed()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("branches=32 variants=32 outcome=false collect_ms="),
            std::string::npos);
}

}  // namespace
}  // namespace quarvel::import::json_schema
