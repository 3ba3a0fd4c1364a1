// Reshaping of combinator member and branch lists before the merges and the
// choice lowerings look at them: the keywords beside a combinator taken out
// as one schema, nested `allOf`s flattened, the declared types intersected
// and applied, members and specs that those types make irrelevant dropped,
// and an object node that carries one choice split into its object part and
// its branches.
//
// Every operation is a pure function of loaded schemas and never fails.
// Nothing here drops a constraint that could still refuse a value: a member
// is flattened into its list only when it holds an `allOf` and nothing else,
// and a member or spec is pruned only when the type intersection already
// refuses every value it could constrain.
//
// Callers: the allOf, anyOf and oneOf lowerings and the distribution of an
// `allOf` over object choices.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

inline constexpr char COMBINATOR_SIBLINGS_LOCATION[] = "<combinator-siblings>";
inline constexpr char NESTED_OBJECT_CHOICE_SIBLING_LOCATION[] = "<nested-object-choice-sibling>";

using TypeSet = std::set<JsonType>;

// A copy without `anyOf`, `oneOf`, `allOf` and `not`.
SchemaNode value_keywords_node(const SchemaNode& node);
std::optional<Schema> combinator_siblings(const SchemaNode& node);
std::vector<Schema> flatten_all_of(std::vector<Schema> members);
std::vector<Schema> drop_redundant_string_types(std::vector<Schema> members);
std::optional<TypeSet> intersect_declared_types(const std::vector<Schema>& members);
// None when the declared types have nothing in common.
std::optional<std::vector<Schema>> prune_members_by_type_intersection(std::vector<Schema> members);
// A member stays unless it is an untyped node without value keywords or
// combinators whose only constraint (or none) belongs to a JSON kind the
// allowed types rule out.
bool allof_member_survives_types(const Schema& member, const TypeSet& allowed);
void prune_specs_by_types(SchemaNode& node);
// A node member keeps only the types of `types` (an untyped one takes them
// all), then loses the specs of the types it no longer has.
void narrow_member_types(Schema& member, const TypeSet& types);

struct NestedObjectChoice {
  Schema sibling;  // at "<nested-object-choice-sibling>"
  bool from_one_of = false;
  const std::vector<Schema>* branches = nullptr;  // into the split schema
};
std::optional<NestedObjectChoice> split_nested_object_choice(const Schema& schema);
std::vector<Schema> conjoin_branches_with_siblings(const std::vector<Schema>& branches,
                                                   const std::optional<Schema>& siblings);

}  // namespace quarvel::import::json_schema
