// The allOf lowering: the conjunction turned into one schema of one JSON
// kind where the merges allow it, into an object with a group of names of
// which one must appear, or into a choice of distributed `allOf`s; only what
// is left is lowered member by member.
//
// Members: the `allOf` list, then the node's other value keywords as one
// more member at "<allOf-siblings>", then its `anyOf` and its `oneOf`, each
// as a member of its own holding only that list (so a choice beside `allOf`
// is distributed or intersected, never dropped). A `not` beside `allOf`
// takes no part.
//
// A `const` or an `enum` on the node or on one of its `allOf` members comes
// first: the result is the listed values that the whole node admits, each
// decided by value validation against every keyword (`not` and one beside
// `allOf` included), lowered as an `enum` of them.
//
// What is left after every merge and distribution: when every lowered member
// refers only to the shared JSON terminals, their intersection; otherwise the
// alternation of the members, which admits every value some member admits.
//
// Errors are GrammarParse errors; those of callees pass through unchanged.
//
// Caller: `lower_schema`.
#pragma once

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_all_of(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node);

}  // namespace quarvel::import::json_schema
