// Preparation of an anyOf or oneOf branch list: the node's keywords beside
// its choice, distributed over the branches, and the reference walks the two
// dispatches ask before they lower anything.
//
// - `choice_siblings`: the node's keywords other than `anyOf`, `oneOf`,
//   `allOf` and `not`, as one schema at "<combinator-siblings>"; none when
//   they say nothing.
// - `conjoin_with_siblings`: each branch unchanged without siblings;
//   restated as typed [object] when the siblings only say type object and
//   the branch constrains objects only; otherwise the `allOf` of the
//   siblings and the branch.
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

inline constexpr char COMBINATOR_SIBLINGS_LOCATION[] = "<combinator-siblings>";

std::optional<Schema> choice_siblings(const SchemaNode& node);
std::vector<Schema> conjoin_with_siblings(const std::vector<Schema>& branches, const std::optional<Schema>& siblings);
bool reference_leads_back(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key);

}  // namespace quarvel::import::json_schema
