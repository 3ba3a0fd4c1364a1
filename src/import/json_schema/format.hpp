// String formats of the JSON Schema lowering, and the string constraints
// (pattern, length bounds, format) joined into one expression.
//
// Eight format names are recognized, matched exactly and case-sensitively;
// any other name adds no constraint. `recognized_format_regex` gives one
// text per name, used both to decide whether a value has the format
// (`string_value_satisfies`) and by the lowering; "date" and "date-time" know
// month lengths and leap years, so a decoder is never steered to a day that
// does not exist (2023-02-30). Their automaton is a few dozen states, small
// beside the string grammars around it.
// The texts are ASCII and name only characters that JSON writes unescaped,
// so one text serves both as a regex over a decoded value and as a regex
// over the bytes between the quotes of a JSON string.
//
// `lower_string_format` gives the expression of one whole JSON string,
// quotes included: the intersection of one quoted regex per constraint. A
// format without a pattern stands alone: the length bounds are not looked at
// (a documented limit of the lowering). Every join after the first puts the
// expression built so far into a terminal of its own
// ("json_string_constrained_part"), added under the context's current mode.
//
// Errors throw the GrammarParse `ConstraintError`; terminals added before an
// error stay in the context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

std::optional<std::string_view> recognized_format_regex(const std::optional<std::string>& format);

// The text `lower_string_format` uses for the string's format, if any.
std::optional<std::string> lowering_format_text(const StringSpec& spec);

// Joins `base` with the quoted regex (`quoted_constraint_text`) of each
// entry, in order; from the second entry on, the expression so far first
// becomes a "json_string_constrained_part" terminal (the lexer intersects two
// operands at a time, and a named operand is built once).
GrammarExpr intersect_string_constraints(SchemaLowerer& lowerer, GrammarExpr base,
                                         const std::vector<std::string>& entries);

GrammarExpr lower_string_format(SchemaLowerer& lowerer, const StringSpec& spec, bool use_pattern_parts);

// True for a value that is not a string. A pattern is searched for anywhere
// in the value, as written (no shorthand rewrite, no anchors added); one
// that does not compile throws "invalid string pattern ...", whatever the
// other constraints say.
bool string_value_satisfies(const JsonValue& value, const StringSpec& spec);

// "invalid string pattern " + the pattern in its quoted debug form
// (`quoted_debug_text`) + ": " + the reason.
std::string invalid_string_pattern_message(std::string_view pattern, std::string_view reason);

}  // namespace quarvel::import::json_schema
