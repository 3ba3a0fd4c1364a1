// A loaded JSON Schema document with a lowering context whose reference
// table serves its definitions, fragment ids and "#": what the lowering
// questions need, without running a lowering.
#pragma once

#include <memory>
#include <string_view>

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/prepass.hpp"

namespace quarvel::import::json_schema {

struct Loaded {
  LoadedDocument document;
  SchemaLowerer lowerer;
};

inline std::unique_ptr<Loaded> load(std::string_view text) {
  auto loaded = std::make_unique<Loaded>();
  JsonValue raw = parse_json_document(text);
  SchemaFeatures features;
  scan_schema_features(raw, true, features);
  loaded->document = load_document(raw, features);
  for (const auto& [key, schema] : loaded->document.definitions) loaded->lowerer.ref_table[key] = &schema;
  for (const auto& [key, schema] : loaded->document.targets) loaded->lowerer.ref_table[key] = &schema;
  loaded->lowerer.ref_table["#"] = &loaded->document.root;
  return loaded;
}

}  // namespace quarvel::import::json_schema
