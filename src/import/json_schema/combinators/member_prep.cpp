/*
 * Prepares the members of a combinator before they are merged or lowered: it flattens nested
 * lists, separates a node's value keywords from its combinators, compares declared types and joins
 * branches with their sibling constraints. Type information flows from the members into one common
 * set, which then serves to filter members or to narrow them. Functions taking a list by value
 * edit and return it, whereas the narrowing ones change the node in place.
 */
#include "import/json_schema/combinators/member_prep.hpp"

#include <algorithm>

#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"

namespace quarvel::import::json_schema {
namespace {

// Moves the members out of the list it is given, descending depth first, so [A, allOf [B, allOf
// [C]], D] becomes [A, B, C, D] and the source is left with moved-from entries.
void flatten_into(std::vector<Schema>& out, std::vector<Schema>& members) {
  for (Schema& member : members) {
    if (holds_only_all_of(member)) {
      flatten_into(out, member.node->all_of);
    } else {
      out.push_back(std::move(member));
    }
  }
}

int spec_count(const SchemaNode& node) {
  return static_cast<int>(node.object_spec.has_value()) + static_cast<int>(node.array_spec.has_value()) +
         static_cast<int>(node.string_spec.has_value()) + static_cast<int>(node.number_spec.has_value());
}

// Looks at the first spec present only, so it needs a node with exactly one. Without any spec it
// would answer as if there were a number spec.
bool spec_admitted(const SchemaNode& node, const TypeSet& types) {
  if (node.object_spec) return types.contains(JsonType::Object);
  if (node.array_spec) return types.contains(JsonType::Array);
  if (node.string_spec) return types.contains(JsonType::String);
  return types.contains(JsonType::Number) || types.contains(JsonType::Integer);
}

// An untyped node with nothing but specs (and perhaps a `not`): the kind of
// member the types of its siblings can make irrelevant.
const SchemaNode* specs_only_node(const Schema& member) {
  if (!member.is_node()) return nullptr;
  const SchemaNode& node = *member.node;
  if (node.types || node.const_value || node.enum_values || has_combinators(node)) return nullptr;
  return &node;
}

}  // namespace

// The count is tested before `spec_admitted` because that function can judge a single spec only; a
// member with several specs is kept whole.
bool allof_member_survives_types(const Schema& member, const TypeSet& allowed) {
  const SchemaNode* node = specs_only_node(member);
  return !node || spec_count(*node) != 1 || spec_admitted(*node, allowed);
}

// The combinator lists and `not` are left out. A copy that kept the combinator would send
// `lower_schema` back into the same combinator lowering instead of on to the value keywords.
SchemaNode value_keywords_node(const SchemaNode& node) {
  SchemaNode copy;
  copy.types = node.types;
  copy.const_value = node.const_value;
  copy.enum_values = node.enum_values;
  copy.object_spec = node.object_spec;
  copy.array_spec = node.array_spec;
  copy.string_spec = node.string_spec;
  copy.number_spec = node.number_spec;
  return copy;
}

// None tells the caller that nothing stands beside the combinator, which spares it an extra member
// without content.
std::optional<Schema> combinator_siblings(const SchemaNode& node) {
  if (value_keywords_empty(node)) return std::nullopt;
  return schema_with_node(COMBINATOR_SIBLINGS_LOCATION, value_keywords_node(node));
}

std::vector<Schema> flatten_all_of(std::vector<Schema> members) {
  std::vector<Schema> out;
  out.reserve(members.size());
  flatten_into(out, members);
  return out;
}

std::vector<Schema> drop_redundant_string_types(std::vector<Schema> members) {
  bool constrained_string = std::any_of(members.begin(), members.end(), [](const Schema& m) {
    return m.is_node() && !is_bare_string_type(m) && (m.node->string_spec || types_include(*m.node, JsonType::String));
  });
  if (!constrained_string) return members;
  std::erase_if(members, [](const Schema& m) { return is_bare_string_type(m); });
  return members;
}

// None means that no member declares types; an empty set means that types are declared but the
// lists have none in common. Callers must keep the two apart. References and untyped members do
// not take part.
std::optional<TypeSet> intersect_declared_types(const std::vector<Schema>& members) {
  std::optional<TypeSet> common;
  for (const Schema& member : members) {
    if (!member.is_node() || !member.node->types) continue;
    TypeSet own(member.node->types->begin(), member.node->types->end());
    if (!common) {
      common = std::move(own);
    } else {
      std::erase_if(*common, [&](JsonType t) { return !own.contains(t); });
    }
  }
  return common;
}

std::optional<std::vector<Schema>> prune_members_by_type_intersection(std::vector<Schema> members) {
  std::optional<TypeSet> types = intersect_declared_types(members);
  // Without declared types there is nothing to judge members by, so the list is returned as it
  // came.
  if (!types) return members;
  if (types->empty()) return std::nullopt;
  // A member without any spec constrains nothing the others do not.
  std::erase_if(members, [&](const Schema& m) {
    const SchemaNode* node = specs_only_node(m);
    return node && (spec_count(*node) == 0 || !allof_member_survives_types(m, *types));
  });
  return members;
}

// A spec speaks only about its own kind of value, so once that kind is excluded by the types it
// has no effect. Untyped nodes are left alone, since all kinds are still possible there.
void prune_specs_by_types(SchemaNode& node) {
  if (!node.types) return;
  if (!types_include(node, JsonType::Object)) node.object_spec.reset();
  if (!types_include(node, JsonType::Array)) node.array_spec.reset();
  if (!types_include(node, JsonType::String)) node.string_spec.reset();
  // A number spec constrains integers as well, so either of the two types keeps it.
  if (!types_include(node, JsonType::Number) && !types_include(node, JsonType::Integer)) node.number_spec.reset();
}

void narrow_member_types(Schema& member, const TypeSet& types) {
  if (!member.is_node()) return;
  SchemaNode& node = *member.node;
  if (node.types) {
    std::erase_if(*node.types, [&](JsonType t) { return !types.contains(t); });
  } else {
    // An untyped member admits every kind, so narrowing it means taking over the whole set.
    node.types = std::vector<JsonType>(types.begin(), types.end());
  }
  // Must follow the type update, because it reads the narrowed list to decide which specs still
  // matter.
  prune_specs_by_types(node);
}

// Splits an object node with one choice beside its own object keywords into those keywords, as a
// schema of their own, and the list of branches. The sibling is a copy, but the branch list is a
// pointer into `schema`, which must outlive the answer.
std::optional<NestedObjectChoice> split_nested_object_choice(const Schema& schema) {
  if (!schema.is_node()) return std::nullopt;
  const SchemaNode& node = *schema.node;
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      !node.all_of.empty() || node.not_schema || !types_absent_or_all(node, JsonType::Object) || !node.object_spec) {
    return std::nullopt;
  }
  const ObjectSpec& spec = *node.object_spec;
  if (!spec.pattern_properties.empty() || !spec.dependent_required.empty() || spec.property_names) return std::nullopt;
  // Equal answers mean that both combinators are present or neither is; exactly one is required.
  if (node.any_of.empty() == node.one_of.empty()) return std::nullopt;
  SchemaNode sibling;
  sibling.object_spec = spec;
  sibling.types = node.types;
  // The flag is true for oneOf, and it matches the list chosen beside it because both test the
  // same emptiness.
  NestedObjectChoice choice{schema_with_node(NESTED_OBJECT_CHOICE_SIBLING_LOCATION, std::move(sibling)),
                            node.any_of.empty(), node.any_of.empty() ? &node.one_of : &node.any_of};
  return choice;
}

// Result i belongs to branch i. Absent siblings are passed on as none, so
// `merge_optional_property_schema` decides that case.
std::vector<Schema> conjoin_branches_with_siblings(const std::vector<Schema>& branches,
                                                   const std::optional<Schema>& siblings) {
  std::vector<Schema> out;
  out.reserve(branches.size());
  for (const Schema& branch : branches) out.push_back(merge_optional_property_schema(branch, siblings));
  return out;
}

}  // namespace quarvel::import::json_schema
