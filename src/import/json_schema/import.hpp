// The JSON Schema import entry: `parse_json_schema_source` is the parse
// callback of the "json_schema" source format; it reads the text
// (`parse_json_document`) and hands the value to `schema_to_named_grammar`,
// which runs the import of one document: options, feature scan and `oneOf`
// rewrite, preflight, load, lowering context, base grammar, document
// lowering. Every failure throws a GrammarParse `ConstraintError`; no partial
// grammar escapes. Defined with the lowering (import.cpp).
#pragma once

#include <string_view>

#include "grammar/grammar_expr.hpp"
#include "import/json_schema/json_value.hpp"

namespace quarvel::import::json_schema {

grammar::NamedGrammar parse_json_schema_source(std::string_view text);
grammar::NamedGrammar schema_to_named_grammar(const JsonValue& document);

}  // namespace quarvel::import::json_schema
