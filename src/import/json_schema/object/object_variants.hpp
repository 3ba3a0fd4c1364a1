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
//
// A branch is described through up to four references (the keys being
// followed kept in `refs_in_progress`); a reference target repeated in two
// branches that leads back to itself declines the list. Branches with a
// `not`, property counts, dependencies or `propertyNames` decline too: the
// variant bodies do not read those keywords, the general lowering does.
// The closed-variant entry tries the ordered discriminator first. From 32
// branches, with compile profiling asked for, the closed-variant entry
// prints its "json_schema_closed_anyof" line and the ordered discriminator
// its "ordered_discriminator" and "ordered_discriminator_slowest_payloads"
// lines. The ordered discriminator lowers its payloads through
// isolated_payloads.hpp, so its rule names depend on the thread count from
// 64 reference-free payloads on; the accepted documents do not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> lower_object_anyof_closed_variants(SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                                              bool object_only);
std::optional<GrammarExpr> lower_object_anyof_discriminated(SchemaLowerer& lowerer,
                                                            const std::vector<Schema>& branches);
std::optional<GrammarExpr> lower_ordered_discriminator(SchemaLowerer& lowerer, const std::vector<Schema>& branches);

// A `$ref` target that appears in two branches and leads back to itself.
bool repeated_ref_is_recursive(SchemaLowerer& lowerer, const std::vector<Schema>& branches);
// The object constraints of an `allOf` of object-only members (references
// followed once), folded in member order; none when a member is not one.
std::optional<ObjectSpec> merge_allof_object_members(SchemaLowerer& lowerer, const std::vector<Schema>& members);
// "ref:" + target for a reference, "string:" + the JSON text for a lone
// string constant; two equal keys mean two equal value schemas.
std::optional<std::string> schema_value_key(const Schema& schema);
bool any_schema_typed_object(const std::vector<Schema>& schemas);

}  // namespace quarvel::import::json_schema
