// The JSON value of the JSON Schema import: nlohmann's `ordered_json`, which
// keeps the member order of objects as the document wrote it. Every pass of
// the import reads this one form; only the `oneOf` rewrite builds a new one.
//
// What the reader guarantees and what it does with odd input:
// - Numbers come in three forms: a non-negative integer (`is_number_unsigned`),
//   a negative integer (`is_number_integer` without unsigned) and a float;
//   `json_number_as_double` turns any of them into the nearest 64-bit float.
//   A number whose text a double cannot hold exactly (an integer literal
//   beyond 64 bits, more significant digits than a double keeps) is kept as
//   a binary value holding its text (`inexact_number_text`), which no JSON
//   text can produce otherwise: so a count keyword of 2^64 is "not a
//   non-negative integer", and the numeric keywords, `const` and `enum`
//   refuse it by name instead of reading the nearby double.
// - A duplicate member name keeps its first position and the last value
//   written for it (the reader overwrites the value in place). Member names
//   are found through an index in large objects, so reading costs time
//   linear in the text however many members one object has.
// - Copies (`JsonValue` copy construction) are deep.
// - Nesting is capped at `MAX_JSON_NESTING` levels of arrays and objects,
//   checked by an iterative pre-scan before the reader runs, so that no pass
//   of the import (the loader and the pre-passes recurse once per level) can
//   exhaust a small thread stack.
// - The writer (`dump`) escapes one character as \" \\ \b \f \n \r \t and
//   every other control character as \u00xx with lower-case hex digits.
//
// Callers: the import entry (`parse_json_schema_source`), the pre-passes,
// the preflight, the collectors and the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarvel::import::json_schema {

using JsonValue = nlohmann::ordered_json;

inline constexpr std::size_t MAX_JSON_NESTING = 128;

// Reads JSON text keeping member order; a failure throws a GrammarParse
// `ConstraintError` "invalid JSON: " followed by the reader's message (or the
// nesting text) that names where the fault is.
JsonValue parse_json_document(std::string_view text);

// The deepest nesting of arrays and objects in the text (0 for a scalar),
// scanning no further than one level past `limit`; strings are skipped so that
// brackets inside them do not count.
std::size_t json_text_nesting_depth(std::string_view text, std::size_t limit);

// The value that the local reference text after "#" names as a JSON Pointer
// (RFC 6901: "/"-separated tokens, "~1" for "/", "~0" for "~", array members
// by decimal index without leading zeros); no percent-decoding. Null when
// nothing is there or the text is not a pointer.
const JsonValue* json_pointer_lookup(const JsonValue& document, std::string_view pointer);

// Whether the decimal text has the value of the shortest decimal text of the
// double (the form the number lowering writes): "0.1" and "1e20" are exact,
// "9007199254740993" and "0.10000000000000000001" are not.
bool number_text_is_exact(double value, std::string_view text);
// The text of a number the reader kept because no double holds it; none for
// every other value.
std::optional<std::string> inexact_number_text(const JsonValue& value);
// The first such number anywhere inside the value.
std::optional<std::string> first_inexact_number_text(const JsonValue& value);

// Any number form as the nearest 64-bit float.
double json_number_as_double(const JsonValue& value);

// The JSON text of a string value, quotes included, in the writer's escapes.
std::string json_string_text(std::string_view text);

}  // namespace quarvel::import::json_schema
