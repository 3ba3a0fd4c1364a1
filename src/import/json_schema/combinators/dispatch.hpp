// The recursive entry of JSON Schema lowering and the local references.
//
// `lower_schema` gives the expression of exactly the JSON texts a loaded
// schema accepts, adding rules to the context on the way. A schema node is
// examined in this order, the first present keyword deciding: allOf, anyOf,
// oneOf, not, const, enum, then the types (given, or implied by the kinds of
// constraint the node carries).
//
// `lower_ref` makes one rule per reference text ("schema_ref_<n>"), entered
// in the memo before its target is lowered, so recursive schemas become
// recursive rules and every use of a text shares its rule.
//
// Errors are GrammarParse ConstraintErrors; the messages made here carry the
// schema location in front.
#pragma once

#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_schema(SchemaLowerer& lowerer, const Schema& schema);
// The node lowered as a value of one of its types (`lower_array` of the
// object Parts: the typed lowering, objects and arrays included).
GrammarExpr lower_typed_value(SchemaLowerer& lowerer, const SchemaNode& node, JsonType type);

std::vector<JsonType> implied_type_families(const SchemaNode& node);
std::vector<JsonType> check_single_primitive_family(const std::string& location, const SchemaNode& node);
GrammarExpr lower_single_family_untyped(SchemaLowerer& lowerer, JsonType family, const SchemaNode& node);

// "#", "#..." (two bytes or more) and "...://...#" are local; the key is the
// text itself.
std::string parse_local_ref(const std::string& text);
const Schema& resolve_local_ref(const SchemaLowerer& lowerer, const std::string& text);
GrammarExpr lower_ref(SchemaLowerer& lowerer, const std::string& text);

}  // namespace quarvel::import::json_schema
