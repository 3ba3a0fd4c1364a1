// The inspection dump of a JSON Schema's grammar: the text read as JSON,
// imported, factored, given its lexer groups again and printed as qvel
// text. It is the grammar before exact subtraction lowering and without the
// end-token start rule a compile adds. Errors are the import's
// ConstraintErrors. Used by `_internal.dump_json_schema_grammar_qvel`.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::import::json_schema {

std::string dump_json_schema_grammar_qvel(std::string_view schema_json);

}  // namespace quarvel::import::json_schema
