// Pure operations on member expressions and schemas that the object
// lowerings share; none adds rules to the lowering context, none fails.
//
// - `split_first`: a sequence of two or more items into (a copy of its first
//   item, a copy of the rest: the one remaining item or a sequence of them);
//   anything else into (a copy of itself, Epsilon). This is how a member is
//   cut into its key-with-separator part and its value.
// - `member_variant_pairs`: `split_first` of every alternative of an
//   alternation, else of the expression itself.
// - `non_string_value_expr`: every JSON value but a string.
// - `string_value_complement`: every JSON value but those of a string value
//   expression, for JSON_STRING and the constrained-string terminals only.
// - `schema_contains_ref`: a `$ref` anywhere in the schema's subschemas.
// - `strip_leading_literal_byte`: the expression without its leading byte
//   `b` when it begins with a literal that starts with `b`; none otherwise.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {

std::pair<GrammarExpr, GrammarExpr> split_first(const GrammarExpr& expr);
std::vector<std::pair<GrammarExpr, GrammarExpr>> member_variant_pairs(const GrammarExpr& expr);
GrammarExpr non_string_value_expr();
std::optional<GrammarExpr> string_value_complement(const GrammarExpr& value);
bool schema_contains_ref(const Schema& schema);
std::optional<GrammarExpr> strip_leading_literal_byte(GrammarExpr expr, char b);

}  // namespace quarvel::import::json_schema
