/*
 * Provides the list rewrites that combinator lowering applies before or while turning members into
 * grammar expressions. Lists are taken by value or rebuilt, so a caller that still needs its list
 * must pass a copy. The schema rewrites work on one member at a time and hand back the member
 * itself when its shape does not fit, while the expression helpers lower a node per type or
 * combine finished expressions.
 */
#include "import/json_schema/combinators/list_helpers.hpp"

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {

// An empty list gives `start` back unchanged; otherwise [b, c] folds to ((start & b) & c).
GrammarExpr intersect_all(GrammarExpr start, std::vector<GrammarExpr> list) {
  for (GrammarExpr& expr : list) start = grammar::intersect_expr(std::move(start), std::move(expr));
  return start;
}

// Needed where object keywords carry no type: they restrict objects only, so every other kind of
// value must remain possible.
GrammarExpr with_non_object_kinds(GrammarExpr object) {
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(object));
  // `json_object` is left out on purpose, since it would admit the objects that the given
  // expression excludes.
  for (const char* rule : {"json_array", "JSON_STRING", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
    alternatives.push_back(grammar::ref_expr(rule));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

void lower_types_step(SchemaLowerer& lowerer, JsonType type, const SchemaNode& node, std::vector<GrammarExpr>& out) {
  out.push_back(lower_typed_value(lowerer, node, type));
}

std::vector<GrammarExpr> lower_value_types(SchemaLowerer& lowerer, const std::vector<JsonType>& types,
                                           const SchemaNode& node) {
  std::vector<GrammarExpr> out;
  for (JsonType type : types) lower_types_step(lowerer, type, node, out);
  return out;
}

std::vector<Schema> merge_pure_all_of_members(std::vector<Schema> members) {
  for (Schema& member : members) {
    if (!holds_only_all_of(member)) continue;
    // When no merge applies the member keeps its `allOf`, so the constraint is still there for
    // later steps.
    if (std::optional<Schema> merged = merge_all_of_members(member.node->all_of)) member = std::move(*merged);
  }
  return members;
}

Schema distributed_all_of_branch(const std::vector<Schema>& members, std::size_t position, const Schema& branch) {
  SchemaNode node;
  node.all_of.reserve(members.size());
  // `position` must be a valid index: with one past the end no member would be replaced and the
  // branch would be lost.
  for (std::size_t i = 0; i < members.size(); ++i) node.all_of.push_back(i == position ? branch : members[i]);
  return schema_with_node(DISTRIBUTED_ALL_OF_LOCATION, std::move(node));
}

// Every result repeats all the other members, so the size grows with branches times members. No
// branches give an empty list.
std::vector<Schema> distribute_all_of_over_any_of(const std::vector<Schema>& members, std::size_t position,
                                                  std::vector<Schema> branches) {
  std::vector<Schema> out;
  out.reserve(branches.size());
  for (const Schema& branch : branches) out.push_back(distributed_all_of_branch(members, position, branch));
  return out;
}

// Unwraps one level only: a branch that is itself a one-branch choice comes back as it is.
Schema unwrap_single_branch_member(Schema member) {
  if (!member.is_node()) return member;
  SchemaNode& node = *member.node;
  // The `not` too must be absent: the branch alone would not enforce it.
  bool object_constraints = node.object_spec && !object_spec_is_default(*node.object_spec);
  if (!types_absent_or_all(node, JsonType::Object) || node.const_value || node.enum_values || object_constraints ||
      node.array_spec || node.string_spec || node.number_spec || !node.all_of.empty() || node.not_schema) {
    return member;
  }
  std::vector<Schema>* choice = nullptr;
  // The other combinator must be empty, because returning the branch alone would drop it. With a
  // single branch, anyOf and oneOf mean the same, so both are treated alike.
  if (node.any_of.size() == 1 && node.one_of.empty()) choice = &node.any_of;
  if (node.one_of.size() == 1 && node.any_of.empty()) choice = &node.one_of;
  if (!choice) return member;
  if (!node.types) return std::move(choice->front());
  // The object type beside the choice narrows the branch; a branch that
  // cannot carry that type keeps its member whole.
  if (node.types->empty()) return member;
  // For {type object, anyOf [B]} the result is B restricted to objects, as B alone might also
  // admit other kinds.
  std::optional<Schema> typed = as_object_typed(choice->front());
  return typed ? std::move(*typed) : member;
}

std::vector<Schema> unwrap_single_branch_schemas(std::vector<Schema> members) {
  for (Schema& member : members) member = unwrap_single_branch_member(std::move(member));
  return members;
}

}  // namespace quarvel::import::json_schema
