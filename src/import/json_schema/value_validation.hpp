// Validation of one fixed JSON value against a loaded schema: the question the
// lowering asks when a `const` or an `enum` entry may be refused by the other
// keywords of its node, and when an object lowering tests a literal value.
//
// Answers are true or false; a schema fault met on the way (a reference that
// is not local or does not resolve, a `patternProperties` pattern that does
// not compile) throws its GrammarParse `ConstraintError`. Only the parts of
// the schema that the value actually reaches are examined, so a pattern of an
// object schema is compiled only when an object value is tested against it.
//
// References resolve through the context's reference table; the context is
// never changed. A reference met again for the very same value (a cycle that
// makes no progress through the value) is answered true. A reference met
// again for a part of the value is checked again: the schema of a tree's
// children must hold for the children too.
//
// Bounds: one question may nest at most `MAX_VALUE_CHECK_DEPTH` schema checks
// and take at most `MAX_VALUE_CHECK_STEPS` schema checks in all; beyond them
// it fails with a GrammarParse error naming the limit, so chains of
// references and branch lists that multiply the work cannot exhaust the
// stack or run away.
//
// Callers: the `enum` and `const` lowering, the object lowering.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::uint64_t MAX_VALUE_CHECK_DEPTH = 300;
inline constexpr std::uint64_t MAX_VALUE_CHECK_STEPS = 1'000'000;

// The state of one question (the "visited set" of the callers, with the
// patterns compiled so far and the work counters). Start each question with a
// fresh one, or share one across the questions of one lowering step.
struct ValueCheckState {
  // (reference key, the value under test) pairs whose check is in progress.
  std::set<std::pair<std::string, const JsonValue*>> visited;
  // Pattern text as written -> its compiled matcher.
  std::map<std::string, automata::lexer::SharedSchemaRegex> patterns;
  // Object spec -> its declared properties sorted by name.
  std::map<const ObjectSpec*, std::vector<std::pair<std::string_view, const Schema*>>> property_index;
  std::uint64_t depth = 0;
  std::uint64_t steps = 0;
};

bool value_satisfies_schema(const SchemaLowerer& lowerer, const JsonValue& value, const Schema& schema,
                            ValueCheckState& state);
bool value_satisfies_node(const SchemaLowerer& lowerer, const JsonValue& value, const SchemaNode& node,
                          ValueCheckState& state, bool check_enum);

// Entry points with a fresh state.
bool const_satisfies_node(const SchemaLowerer& lowerer, const JsonValue& value, const SchemaNode& node);
bool value_satisfies_node_ignoring_enum(const SchemaLowerer& lowerer, const JsonValue& value, const SchemaNode& node);

// The keyword groups; a value of another JSON kind passes each of them.
bool number_value_satisfies(const JsonValue& value, const NumberSpec& spec);
bool array_value_satisfies(const SchemaLowerer& lowerer, const JsonValue& value, const ArraySpec& spec,
                           ValueCheckState& state);
bool object_value_satisfies(const SchemaLowerer& lowerer, const JsonValue& value, const ObjectSpec& spec,
                            ValueCheckState& state);

// JSON equality: numbers by value whatever their form (1 equals 1.0), object
// members whatever their order, arrays item by item.
bool json_values_equal(const JsonValue& a, const JsonValue& b);

// A number read as an integer, or a finite float without a fraction.
bool json_number_is_integral(const JsonValue& value);

}  // namespace quarvel::import::json_schema
