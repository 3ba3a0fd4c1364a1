// The oneOf lowering, reached when the import keeps `oneOf` (the coercion
// to anyOf switched off).
//
// 1. Branches that mix references with small primitive branches (a single
//    primitive type, or a primitive `const`) are lowered as an alternation
//    only when no value can match two of them: the primitive kinds must be
//    pairwise disjoint (number and integer overlap) and every reference
//    target must exclude every kind present. Otherwise the import fails
//    with one of the two disjointness messages.
// 2. The node's other keywords are conjoined into every branch.
// 3. Object variants that differ in one property merge into one object
//    (differing required string constants become an enum; other differing
//    columns their anyOf); base-plus-variant branches go to the
//    discriminated object form.
// 4. Otherwise the alternation of the lowered branches.
//
// Exclusivity is enforced only by step 1: elsewhere a value matching two
// branches is admitted. A `not` beside the oneOf is refused with the `not`
// message.
//
// Errors are GrammarParse errors at the location of the branch concerned;
// those of callees pass through unchanged.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_one_of(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node);
std::optional<GrammarExpr> lower_oneof_discriminated_objects(SchemaLowerer& lowerer,
                                                             const std::vector<Schema>& branches);

// Whether the schema admits no value of the primitive family (Boolean,
// String, Number or Integer); references followed, each once per chain.
// Past its depth or work bound the answer is false (not shown).
bool target_excludes_family(const SchemaLowerer& lowerer, const Schema& schema, JsonType family);

}  // namespace quarvel::import::json_schema
