// Structural questions the combinator lowering asks of loaded schemas before
// it builds any grammar: are two schemas the same, what is a schema's
// identity for a memo table, and is a schema one of the few shapes that the
// merges and the combinator paths treat specially.
//
// - `schema_eq`: equality of kind and content at every depth. Locations are
//   never compared. The ordered `required` list, `propertyNames` and the
//   number `format` are left out: two schemas that differ only there lower to
//   the same grammar, and branch pruning wants them equal.
// - `schema_kinds_equal`: the same walk comparing every record field by
//   field, those three included; for callers that must not lose a keyword
//   when they take one schema for the other.
// - JSON values (`const`, `enum`) are equal only in the same JSON type: an
//   integer never equals a float, object members compare whatever their
//   order.
// - `schema_identity_key`: "ref:" and the parsed reference text for a
//   reference, else "loc:" and the location; schemas at one location share a
//   key whatever their content. A non-local reference throws the error of
//   `parse_local_ref`.
// - The shape predicates never resolve a reference: a `$ref` is of no shape.
//   The record a predicate answers with points into its argument.
//
// Every walk recurses once per schema level; loaded documents are capped in
// nesting by the JSON reader, and the merges keep the schemas they build flat
// (one `allOf` per merged property, however many members are folded in).
//
// Callers: the allOf, anyOf and oneOf lowerings, the merges, branch pruning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_expr.hpp"
#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

bool schema_eq(const Schema& a, const Schema& b);
bool schema_kinds_equal(const Schema& a, const Schema& b);

// Two absent specs are equal, an absent and a present one are not.
bool object_spec_eq(const ObjectSpec* a, const ObjectSpec* b);
bool string_spec_eq(const StringSpec* a, const StringSpec* b);
// An absent first spec is never equal.
bool array_spec_eq(const ArraySpec* a, const ArraySpec& b);
bool number_spec_eq(const NumberSpec* a, const NumberSpec& b);
// The same constraints but for the property schemas, which are not compared;
// neither spec has `patternProperties` or `propertyNames`.
bool object_spec_same_shape(const ObjectSpec& a, const ObjectSpec& b);

// Integers of equal value (whatever their sign form), floats of equal value,
// strings and booleans by value, arrays in order, objects as maps.
bool json_values_identical(const JsonValue& a, const JsonValue& b);

std::string schema_identity_key(const Schema& schema);

// Whether a spec holds nothing but its defaults.
bool object_spec_is_default(const ObjectSpec& spec);
bool array_spec_is_default(const ArraySpec& spec);
bool string_spec_is_default(const StringSpec& spec);
bool number_spec_is_default(const NumberSpec& spec);

// Whether every entry of the node's `types` is `type` (an empty list counts);
// false when `types` is absent.
bool types_all(const SchemaNode& node, JsonType type);
// Whether `types` is present and lists `type`.
bool types_include(const SchemaNode& node, JsonType type);
// `types` absent or all `type`.
bool types_absent_or_all(const SchemaNode& node, JsonType type);
bool has_combinators(const SchemaNode& node);
// No `types`, `const`, `enum` and no spec: what a node says beside its
// combinators and `not` is nothing.
bool value_keywords_empty(const SchemaNode& node);
// A non-empty `allOf` and nothing else at all.
bool holds_only_all_of(const SchemaNode& node);
bool holds_only_all_of(const Schema& schema);

bool accepts_every_value(const Schema& schema);
bool is_bare_object_type(const Schema& schema);
bool is_bare_string_type(const Schema& schema);
bool is_pure_any_of(const SchemaNode& node);
bool is_pure_any_of(const Schema& schema);
const ObjectSpec* object_spec_of(const Schema& schema);
const StringSpec* pure_string_spec(const SchemaNode& node);
const StringSpec* pure_string_spec(const Schema& schema);
// Views into the schema's own values.
std::optional<std::vector<std::string_view>> string_literal_values(const SchemaNode& node);
std::optional<std::vector<std::string_view>> string_literal_values(const Schema& schema);
std::optional<std::string> single_string_constant(const Schema& schema);
std::optional<std::string> pinned_string_constant(const Schema& schema);
std::optional<std::string> single_required_name(const Schema& schema);
std::optional<std::string> excluded_required_name(const Schema& schema);
bool mentions_ref(const Schema& schema);

// Whether the expression refers to no rule but the shared JSON terminals.
bool uses_only_base_terminals(const grammar::GrammarExpr& expr);

}  // namespace quarvel::import::json_schema
