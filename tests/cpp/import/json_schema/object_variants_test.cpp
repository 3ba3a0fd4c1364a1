#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "grammar/internal/language_oracles.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lower.hpp"
#include "import/json_schema/object/anyof_object_body.hpp"
#include "import/json_schema/object/discriminated_anyof.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "import/json_schema/prepass.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Entry = std::function<std::optional<GrammarExpr>(SchemaLowerer&, const std::vector<Schema>&)>;

// A loaded document and a lowering context over it, as the import builds
// them, for calling an entry on the root's `anyOf` branches.
struct Fixture {
  LoadedDocument document;
  SchemaLowerer lowerer;

  explicit Fixture(const std::string& text) : document(load(text)) {
    lowerer.document = &document;
    for (const auto& [key, schema] : document.definitions) lowerer.ref_table.insert_or_assign(key, &schema);
    lowerer.ref_table.insert_or_assign("#", &document.root);
    std::set<std::string> patterns;
    collect_open_object_keys(document.root, lowerer.open_object_key_names, patterns);
    for (const auto& [key, schema] : document.definitions) {
      collect_open_object_keys(schema, lowerer.open_object_key_names, patterns);
    }
    lowerer.pattern_property_keys.assign(patterns.begin(), patterns.end());
    add_base_json_grammar(lowerer, {false, platform::split_literal_terminals_enabled()});
  }
  static LoadedDocument load(const std::string& text) {
    JsonValue value = parse_json_document(text);
    SchemaFeatures features;
    scan_schema_features(value, true, features);
    return load_document(value, features);
  }
  const std::vector<Schema>& branches() const { return document.root.node->any_of; }
};

// The grammar of the entry's expression as the document root, or none.
std::optional<grammar::NamedGrammar> lowered(const std::string& schema, const Entry& entry) {
  Fixture fixture(schema);
  auto expr = entry(fixture.lowerer, fixture.branches());
  if (!expr) return std::nullopt;
  return finish_json_grammar(std::move(fixture.lowerer), "root", std::move(*expr));
}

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
  ASSERT_TRUE(grammar) << schema;
  for (const auto& text : texts.good) EXPECT_TRUE(grammar::testing::named_grammar_accepts(*grammar, text)) << schema << " " << text;
  for (const auto& text : texts.bad) EXPECT_FALSE(grammar::testing::named_grammar_accepts(*grammar, text)) << schema << " " << text;
}

const std::string TWO_CLOSED =
    R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false},
                  {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"], "additionalProperties": false}]})";

TEST(ObjectVariantsTest, ClosedVariantLanguages) {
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
  expect_language(untyped, closed(), {{R"({"a": "x"})", "[1]", "\"s\"", "2.5", "true", "null"}, {"{}"}});
  expect_language(untyped, closed(true), {{R"({"a": "x"})"}, {"[1]", "\"s\"", "null"}});
}

TEST(ObjectVariantsTest, BranchesOutsideTheirKindDecline) {
  const std::string open =
      R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]},
                    {"type": "object", "properties": {"b": {"type": "integer"}}, "additionalProperties": false}]})";
  EXPECT_FALSE(lowered(open, closed()));
  expect_language(open, discriminated(), {{R"({"a": "x", "z": [1]})", R"({"b": 1})", "{}"}, {R"({"z": 1})", R"({"a": 1})"}});
  const std::string one = R"({"anyOf": [{"type": "object", "additionalProperties": false}]})";
  EXPECT_FALSE(lowered(one, closed()));
  EXPECT_FALSE(lowered(one, discriminated()));
  // Keywords the variant bodies would not enforce leave the list to the general lowering.
  for (const char* extra : {R"("minProperties": 1)", R"("maxProperties": 0)", R"("dependentRequired": {"a": ["b"]})",
                            R"("propertyNames": {"pattern": "^a"})", R"("not": {"required": ["a"]})"}) {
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
  expect_language(undeclared, discriminated(), {{"{}"}, {R"({"q": 1})"}});
}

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
  EXPECT_FALSE(lowered(ref_chain(4), closed()));
  EXPECT_FALSE(lowered(ref_chain(4), discriminated()));
  const std::string recursive =
      R"({"$defs": {"t": {"type": "object", "properties": {"c": {"$ref": "#/$defs/t"}}, "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"$ref": "#/$defs/t"}]})";
  EXPECT_FALSE(lowered(recursive, closed()));
  EXPECT_FALSE(lowered(recursive, discriminated()));
  // One branch with that target passes; the reference rule makes the recursion.
  const std::string once =
      R"({"$defs": {"t": {"type": "object", "properties": {"c": {"$ref": "#/$defs/t"}}, "additionalProperties": false}},
          "anyOf": [{"$ref": "#/$defs/t"}, {"type": "object", "properties": {"n": {"type": "null"}}, "additionalProperties": false}]})";
  expect_language(once, closed(), {{R"({"c": {"c": {}}})", R"({"n": null})"}, {R"({"c": {"n": null}})"}});
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

bool has_rule(const grammar::NamedGrammar& grammar, const std::string& prefix) {
  return std::any_of(grammar.rules.begin(), grammar.rules.end(),
                     [&](const NamedRule& rule) { return rule.name.starts_with(prefix); });
}

const std::string KINDS =
    R"({"anyOf": [{"type": "object", "properties": {"kind": {"type": "string", "enum": ["a"]}, "p": {"type": "integer"}}, "required": ["kind", "p"]},
                  {"type": "object", "properties": {"kind": {"type": "string", "enum": ["b"]}, "p": {"type": "string"}}, "required": ["kind", "p"]}]})";

TEST(ObjectVariantsTest, DiscriminatorFastPathAndItsSwitch) {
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
  ScopedEnv off("QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "");
  auto general = lowered(KINDS, discriminated());
  ASSERT_TRUE(general);
  EXPECT_FALSE(has_rule(*general, "json_discriminator_anyof_object_body"));
  expect_language(KINDS, discriminated(), texts);
}

TEST(ObjectVariantsTest, OpenVariantMemberPhases) {
  // Declared members, then pattern members, then additional ones.
  const std::string phases =
      R"({"anyOf": [{"type": "object", "properties": {"d": {"type": "null"}}, "patternProperties": {"^x": {"type": "integer"}},
                     "additionalProperties": {"type": "boolean"}},
                    {"type": "object", "properties": {"e": {"type": "null"}}, "required": ["e"], "additionalProperties": false}]})";
  expect_language(phases, discriminated(),
                  {{R"({"d": null, "x1": 1, "y": true})", R"({"x1": 1, "x2": 2})", R"({"y": true, "z": false})", "{}",
                    R"({"e": null})"},
                   {R"({"x1": 1, "d": null})", R"({"y": true, "x1": 1})", R"({"y": true, "d": null})", R"({"x1": true})",
                    R"({"y": 1})", R"({"e": null, "y": true})"}});
  // A catch-all beside a variant with a required string member: every object
  // either of them admits, whichever path reads it.
  const std::string catch_all =
      R"({"anyOf": [{"type": "object"}, {"type": "object", "properties": {"t": {"type": "string"}}, "required": ["t"]}]})";
  expect_language(catch_all, discriminated(),
                  {{"{}", R"({"t": "s"})", R"({"t": 1})", R"({"t": "s", "u": 2})", R"({"u": 2, "t": "s"})"}, {"[]"}});
}

ClosedVariant null_members(std::size_t count, bool required) {
  ClosedVariant variant;
  for (std::size_t i = 0; i < count; ++i) {
    variant.members.push_back({"m" + std::to_string(i), any_schema("#"), std::nullopt, ref_expr("JSON_NULL"), required});
  }
  return variant;
}

std::size_t body_rules(const SchemaLowerer& lowerer) {
  return static_cast<std::size_t>(std::count_if(lowerer.rules.begin(), lowerer.rules.end(), [](const NamedRule& rule) {
    return rule.name.starts_with("json_anyof_object_body");
  }));
}

TEST(ObjectVariantsTest, BodyLimits) {
  SchemaLowerer lowerer;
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
  std::vector<ObjectVariant> open(65536);
  EXPECT_FALSE(lower_discriminator_anyof(lowerer, open, false));
  EXPECT_EQ(body_rules(lowerer), rules + 1);
}

}  // namespace
}  // namespace quarvel::import::json_schema
