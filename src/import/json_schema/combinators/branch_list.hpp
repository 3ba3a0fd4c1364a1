// The reference walk the anyOf dispatch asks before it lowers anything.
//
// - `reference_leads_back`: whether a schema reaches a reference of the
//   given key through its nested schemas and the targets of the references
//   it meets, each target visited once (an explicit work list, so deep
//   documents need no deep stack).
//
// Errors of reference resolution are thrown as GrammarParse errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

bool reference_leads_back(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key);

}  // namespace quarvel::import::json_schema
