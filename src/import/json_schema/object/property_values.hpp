// Members whose key and simple value are folded into one lexer terminal:
// any string, null, and a string with a pattern or a recognised format.
//
// The member text is the prefix P ("" or ", "), the key as JSON text K, ": "
// and the value. With QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS on nothing
// is folded: the literal key and the value stay apart. A prefix other than
// "" and ", " stays a literal in front of the folded form.
//
// `prepend_literal_expr` puts a text in front of an expression, into its
// leading literal or regular expression where it has one, and into both
// sides of an intersection.
//
// Only `lower_string_property_value` can fail, with the string lowering's
// errors passed on.
#pragma once

#include <string_view>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_any_string_property(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name);
GrammarExpr lower_null_property(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name);
GrammarExpr lower_string_property_value(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name,
                                        const StringSpec& spec);
GrammarExpr prepend_literal_expr(std::string_view text, GrammarExpr expr);

}  // namespace quarvel::import::json_schema
