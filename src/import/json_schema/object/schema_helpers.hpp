// Questions the object and combinator lowerings ask of loaded schemas before
// they build any grammar.
//
// - `merge_property_schemas`: two schemas that govern one property become
//   one schema at "<merged-allOf-property>" holding only `allOf` [first,
//   second]; both keep their own locations, so an error inside either still
//   names where it was written.
// - `pure_object_spec`: the object constraints of a node that constrains
//   objects and nothing else (types absent or all object), else none.
// - `has_undeclared_required_name`: a name of the required list, or else of
//   the required set, that no entry of `properties` carries.
//
// None of them fails.
#pragma once

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

inline constexpr char MERGED_ALL_OF_PROPERTY_LOCATION[] = "<merged-allOf-property>";

Schema merge_property_schemas(Schema first, Schema second);
const ObjectSpec* pure_object_spec(const Schema& schema);
bool has_undeclared_required_name(const ObjectSpec& spec);

}  // namespace quarvel::import::json_schema
