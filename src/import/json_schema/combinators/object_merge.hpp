// Conjunction of object constraints, and the two small rewrites that combine
// one schema with the keywords standing beside a combinator.
//
// - `merge_object_specs`: the `allOf` of two object specs as one spec. Counts
//   take the tighter bound, required names and dependencies unite, property
//   lists unite by name (a property both sides declare gets the conjunction
//   of its two schemas; a side that admits everything gives way, and so does
//   a bare {type object} beside an object schema, which is then typed
//   object), pattern lists are concatenated, `additionalProperties`
//   false wins, and `propertyNames` is the first spec's. A property or
//   additional schema that needs both operands becomes one node holding only
//   `allOf` at "<merged-allOf-property>"; folding a third spec into such a
//   node appends to its list, so a fold of many specs stays one level deep.
// - `merge_optional_property_schema`: a schema conjoined with an optional
//   second one; a bare {type object} second schema only retypes the first.
// - `as_object_typed`: an object-ish schema restated with `types` [object].
//
// None of them fails or changes its inputs.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

ObjectSpec merge_object_specs(const ObjectSpec& acc, const ObjectSpec& other);
// The same fold into `acc` itself: a fold over n specs copies each once.
void merge_object_spec_into(ObjectSpec& acc, const ObjectSpec& other);
Schema merge_optional_property_schema(Schema schema, std::optional<Schema> other);
std::optional<Schema> as_object_typed(const Schema& schema);
// The fold of the object specs of a list in which every schema has one
// (`object_spec_of`); none otherwise, and for an empty list.
std::optional<ObjectSpec> merge_object_schemas(const std::vector<Schema>& schemas);

}  // namespace quarvel::import::json_schema
