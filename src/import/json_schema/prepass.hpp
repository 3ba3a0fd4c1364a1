// The pre-passes of the JSON Schema import.
//
// Two walks over the raw document run before anything is loaded:
// `scan_schema_features` finds which optional load steps are needed and which
// `$ref` texts exist; `coerce_one_of_to_any_of` builds a new document with
// every `oneOf` turned into `anyOf` (the document is copied only when the
// option is on and the scan saw a `oneOf`). The third walk,
// `collect_open_object_keys`, runs over loaded schemas and gathers the
// property names and patterns of every open object for the key lowering.
// None of them fails. Sets are in byte order without duplicates.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

struct SchemaFeatures {
  std::set<std::string> ref_targets;
  bool uses_one_of = false;
  bool has_definitions = false;
  bool has_fragment_ids = false;
};

void scan_schema_features(const JsonValue& value, bool is_root, SchemaFeatures& features);
JsonValue coerce_one_of_to_any_of(const JsonValue& value);
JsonValue single_member_object(std::string_view name, JsonValue value);
void collect_open_object_keys(const Schema& schema, std::set<std::string>& names, std::set<std::string>& patterns);

}  // namespace quarvel::import::json_schema
