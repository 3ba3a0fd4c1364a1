// anyOf over object branches lowered as one object body instead of a choice
// between whole objects.
//
// Each entry answers nothing (not applicable) as soon as the branch list is
// not of its kind; the caller then goes on with its next strategy. Errors
// are thrown as GrammarParse errors, as everywhere in the lowering.
//
// - `lower_object_anyof_closed_variants`: every branch a closed object
//   (`additionalProperties` false, no `patternProperties`); `object_only`
//   says the caller's node admits objects alone.
// - `lower_object_anyof_discriminated`: object branches that may be open.
// - `lower_ordered_discriminator`: every branch the same small closed object,
//   a fixed string discriminator and a payload that differs per branch.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> lower_object_anyof_closed_variants(SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                                              bool object_only);
std::optional<GrammarExpr> lower_object_anyof_discriminated(SchemaLowerer& lowerer,
                                                            const std::vector<Schema>& branches);
std::optional<GrammarExpr> lower_ordered_discriminator(SchemaLowerer& lowerer, const std::vector<Schema>& branches);

}  // namespace quarvel::import::json_schema
