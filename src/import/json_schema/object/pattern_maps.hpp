// Pattern maps: closed objects used as dictionaries, with no declared
// properties, no required names and one `patternProperties` entry whose value
// is an `anyOf` of two or more alternatives and nothing else.
//
// `lower_pattern_map` lowers such an object into three rules, named in this
// order: one key/value pair ("json_pattern_map_pair_<n>"), a left-recursive
// list of pairs ("json_pattern_map_list_<n>", only without `maxProperties`)
// and the body with the property counts ("json_pattern_map_body_<n>"). Both
// `minProperties` and `maxProperties` are enforced exactly; a maximum below
// the minimum gives the empty choice (the pair rule stays behind, unused).
//
// The value is `json_object` for plain open objects that share no property
// (outside compatibility mode), else the discriminated object-variant body;
// when that declines, so does the pattern map. Any other shape is none, with
// nothing added. Errors of the value and key lowerings pass through.
//
// Called by the object dispatcher (lower_object.hpp) for every closed object
// without declared properties or required names that has patternProperties.
#pragma once

#include <optional>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> lower_pattern_map(SchemaLowerer& lowerer, const ObjectSpec& spec);

}  // namespace quarvel::import::json_schema
