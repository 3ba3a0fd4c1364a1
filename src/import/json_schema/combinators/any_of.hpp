// The anyOf lowering: a fixed sequence of special forms, each of which
// gives the result, fails, or declines, then the alternation of the lowered
// branches.
//
// Order: the recursion guard under "/additionalProperties"; the ordered
// discriminator (no siblings, not disabled by
// QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH); a required choice over the
// siblings' properties; any object (bare {type object} beside a branch that
// is any object); the branches conjoined with the siblings and reduced
// (compat pruning, or: plain open objects without a common property give any
// object, else subsumption pruning); the object forms (closed variants,
// objects beside primitives, discriminated objects, exclusive property
// choices); the fallback alternation.
//
// Forms that lower one object where the node and a branch leave other JSON
// kinds open add those kinds back, so the result is never narrower than the
// anyOf. A `not` beside the anyOf is refused with the `not` message: leaving
// it out would admit values the schema forbids.
//
// Profile: lists of 32 branches or more print
// "[quarvel/profile][json_schema_anyof] branches=N path=WORD elapsed_ms=T"
// when the result comes from the ordered discriminator, the closed variants
// or the fallback, and compile profiling is on.
//
// Errors are GrammarParse errors at the schema location; those of callees
// pass through unchanged.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_any_of(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node);
// Two or more object-typed branches beside at least one branch of other
// types: the object branches lowered together as closed variants, the
// others one by one.
std::optional<GrammarExpr> lower_object_typed_anyof(SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                                    bool object_only);

}  // namespace quarvel::import::json_schema
