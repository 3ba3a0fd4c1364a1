// The lowering of `const` and `enum`: a node that admits a fixed set of JSON
// values becomes the alternation of those values' JSON texts.
//
// - Each value is written the one way the JSON writer writes it: numbers in
//   the writer's form (a float from its value, never the document's
//   spelling), strings with the writer's escapes, object members in the
//   order the schema document gives them, ", " between items and members,
//   ": " after keys. No other spelling or member order is admitted.
// - Values the node's other keywords refuse are left out (value validation);
//   a `const` that its own node refuses, or an `enum` with nothing left,
//   matches nothing (the empty alternation). An `enum` beside a `const` only
//   takes part in the `const` check.
// - A long list of strings (at least `LARGE_STRING_ENUM_MIN_COUNT` texts, or
//   `LARGE_STRING_ENUM_MIN_BYTES` bytes of texts) on a plain string node
//   becomes one literal-class terminal, "json_literal_string_enum_<n>", whose
//   regular expression lists the texts in order. Two or more strings
//   otherwise share their opening quote: a quote, then the alternation of
//   each text without it.
//
// Errors are those of value validation, unchanged. Called by the schema
// dispatcher for nodes without combinators.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::size_t LARGE_STRING_ENUM_MIN_COUNT = 64;
inline constexpr std::size_t LARGE_STRING_ENUM_MIN_BYTES = 1024;

GrammarExpr lower_const(SchemaLowerer& lowerer, const SchemaNode& node);
GrammarExpr lower_enum(SchemaLowerer& lowerer, const SchemaNode& node);

GrammarExpr value_literal_expr(const SchemaLowerer& lowerer, const JsonValue& value);

// The entries of `enum` that the node's other keywords admit, in order.
std::vector<const JsonValue*> filter_enum_values(const SchemaLowerer& lowerer, const SchemaNode& node);

// The JSON texts of the large string enum form, or none when it does not
// apply.
std::optional<std::vector<std::string>> large_string_enum_texts(const SchemaNode& node,
                                                                const std::vector<const JsonValue*>& kept);
std::string string_enum_regex(const std::vector<std::string>& texts);
std::optional<GrammarExpr> shared_quote_string_enum(const std::vector<const JsonValue*>& kept);

}  // namespace quarvel::import::json_schema
