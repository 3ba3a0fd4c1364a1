// Element-wise steps over the member lists of `allOf`, `anyOf` and `oneOf`
// and one fold over grammar expressions.
//
// - `intersect_all`: the left fold of Intersect, starting from `start`.
// - `lower_value_types`: the node lowered once per type of the list, in list
//   order (`lower_types_step` is its step).
// - `merge_pure_all_of_members`: a member holding only an `allOf` is replaced
//   by the merge of that list when one applies.
// - `distributed_all_of_branch` / `distribute_all_of_over_any_of`: the
//   member list with the choice member at one position replaced by one of its
//   branches, as a node at "<distributed-allOf-anyOf>" holding only that
//   `allOf`: [A, anyOf [B1, B2], C] gives allOf [A, B1, C] and allOf [A, B2, C].
// - `unwrap_single_branch_member` / `unwrap_single_branch_schemas`: a member
//   that is only a one-branch `anyOf` or `oneOf` (an object type beside it at
//   most) becomes a copy of that branch.
//
// Lists keep their order. A rewrite never drops a keyword that constrains
// values: members carrying anything beside the rewritten keyword stay as
// they are.
//
// Callers: the combinator lowerings, reference inlining.
#pragma once

#include <cstddef>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr char DISTRIBUTED_ALL_OF_LOCATION[] = "<distributed-allOf-anyOf>";

GrammarExpr intersect_all(GrammarExpr start, std::vector<GrammarExpr> list);
// An object expression beside every value of the other JSON kinds.
GrammarExpr with_non_object_kinds(GrammarExpr object);
void lower_types_step(SchemaLowerer& lowerer, JsonType type, const SchemaNode& node, std::vector<GrammarExpr>& out);
std::vector<GrammarExpr> lower_value_types(SchemaLowerer& lowerer, const std::vector<JsonType>& types,
                                           const SchemaNode& node);
std::vector<Schema> merge_pure_all_of_members(std::vector<Schema> members);
Schema distributed_all_of_branch(const std::vector<Schema>& members, std::size_t position, const Schema& branch);
std::vector<Schema> distribute_all_of_over_any_of(const std::vector<Schema>& members, std::size_t position,
                                                  std::vector<Schema> branches);
Schema unwrap_single_branch_member(Schema member);
std::vector<Schema> unwrap_single_branch_schemas(std::vector<Schema> members);

}  // namespace quarvel::import::json_schema
