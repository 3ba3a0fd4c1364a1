/*
 * Recognises two anyOf shapes and rewrites each as one object spec plus a set of names of which at
 * most one may occur. Both entry points first check that the anyOf node itself adds no value
 * constraint, then reduce each branch to its object spec through strict filters, and build the
 * merged spec only when every branch passes. The helpers return pointers into the node being read,
 * so that node must outlive the matching; the answer holds copies. Declining is the normal outcome
 * for other shapes, and no partial result escapes.
 */
#include "import/json_schema/combinators/exclusive_choices.hpp"

#include <algorithm>
#include <vector>

#include "import/json_schema/combinators/schema_eq.hpp"

namespace quarvel::import::json_schema {
namespace {

// The anyOf node's own keywords beside its combinators and `not` say
// nothing: an object spec or a value keyword there would have to hold for
// the merged object too.
bool siblings_allow_merge(const SchemaNode& node) {
  // `type` object alone gives the node a spec of defaults.
  bool object_spec_empty = !node.object_spec || object_spec_is_default(*node.object_spec);
  return !node.const_value && !node.enum_values && object_spec_empty && !node.array_spec && !node.string_spec &&
         !node.number_spec && types_absent_or_all(node, JsonType::Object);
}

// Keywords of an object spec that one merged object could not keep for one
// branch alone.
bool no_counting_keywords(const ObjectSpec& spec) {
  return spec.dependent_required.empty() && !spec.property_names && spec.min_properties == 0 && !spec.max_properties &&
         spec.pattern_properties.empty() && spec.required_set.empty();
}

// A `not` on the branch is deliberately let through here; each caller has to deal with it, one by
// reading the forbidden name and the other by declining.
const ObjectSpec* object_only_branch_spec(const Schema& branch) {
  if (!branch.is_node()) return nullptr;
  const SchemaNode& node = *branch.node;
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      has_combinators(node) || !types_absent_or_all(node, JsonType::Object) || !node.object_spec) {
    return nullptr;
  }
  return &*node.object_spec;
}

// The name Q of a `not` {required [Q]} that says nothing else.
std::optional<std::string> forbidden_name(const SchemaNode& branch) {
  // No `not` at all declines as well, because without a forbidden name the two members could
  // appear together.
  if (!branch.not_schema) return std::nullopt;
  const Schema& negated = **branch.not_schema;
  const ObjectSpec* spec = object_spec_of(negated);
  // Declared properties inside the `not` would narrow what it forbids.
  if (!spec || !spec->properties.empty()) return std::nullopt;
  return excluded_required_name(negated);
}

// `member` points into the branch it was read from, while `forbidden` is an owned copy.
struct OneMemberBranch {
  const std::pair<std::string, Schema>* member;
  std::string forbidden;
};

// Extra entries must be allowed: the merged pair keeps the default open object, which could not
// express a closed branch.
std::optional<OneMemberBranch> one_member_branch(const Schema& branch) {
  const ObjectSpec* spec = object_only_branch_spec(branch);
  if (!spec || spec->properties.size() != 1 || !no_counting_keywords(*spec) ||
      spec->additional_properties.kind != AdditionalPropertiesKind::Allowed) {
    return std::nullopt;
  }
  std::optional<std::string> forbidden = forbidden_name(*branch.node);
  // A branch that forbids the property it declares could never hold that property, so it is not
  // one side of an exclusive pair.
  if (!forbidden || *forbidden == spec->properties.front().first) return std::nullopt;
  return OneMemberBranch{&spec->properties.front(), std::move(*forbidden)};
}

// The spec must be closed because a name unknown to a branch then rules that branch out; this is
// what makes members of different branches exclude each other.
const ObjectSpec* closed_branch_spec(const Schema& branch) {
  const ObjectSpec* spec = object_only_branch_spec(branch);
  if (!spec || branch.node->not_schema || spec->additional_properties.kind != AdditionalPropertiesKind::Forbidden ||
      !no_counting_keywords(*spec) || spec->properties.empty()) {
    return nullptr;
  }
  return spec;
}

const Schema* property_schema(const ObjectSpec& spec, const std::string& name) {
  for (const auto& [key, schema] : spec.properties) {
    if (key == name) return &schema;
  }
  return nullptr;
}

// Needs at least one spec, since it starts from the names of the first and removes those that some
// spec lacks. For {a, b} and {a, c} it leaves {a}.
std::set<std::string> common_names(const std::vector<const ObjectSpec*>& specs) {
  std::set<std::string> common;
  for (const auto& entry : specs.front()->properties) common.insert(entry.first);
  for (const ObjectSpec* spec : specs) {
    std::erase_if(common, [&](const std::string& name) { return property_schema(*spec, name) == nullptr; });
  }
  return common;
}

}  // namespace

// Example: {properties {a}, not required [b]} and {properties {b}, not required [a]} give one open
// object with properties a and b and exclusive names {a, b}. An object holding both fails both
// branches, and one holding only a is checked against a's schema.
std::optional<ExclusivePropertyChoice> mutually_exclusive_property_pair(const SchemaNode& node) {
  if (!siblings_allow_merge(node) || node.any_of.size() != 2) return std::nullopt;
  std::optional<OneMemberBranch> first = one_member_branch(node.any_of[0]);
  std::optional<OneMemberBranch> second = one_member_branch(node.any_of[1]);
  if (!first || !second) return std::nullopt;
  const std::string& p1 = first->member->first;
  const std::string& p2 = second->member->first;
  // Each branch must forbid exactly the other branch's property.
  if (p1 == p2 || first->forbidden != p2 || second->forbidden != p1) return std::nullopt;
  ExclusivePropertyChoice choice;
  choice.spec.properties = {*first->member, *second->member};
  choice.exclusive_names = {p1, p2};
  return choice;
}

// Example: closed branches {a, b}, {a, c} and {a} give a closed object with properties a, b, c and
// exclusive names {b, c}. The common members come first, in the order of the first branch,
// followed by the own members in branch order.
std::optional<ExclusivePropertyChoice> exclusive_variant_object(const SchemaNode& node) {
  if (!siblings_allow_merge(node) || node.any_of.size() < 2) return std::nullopt;
  std::vector<const ObjectSpec*> specs;
  for (const Schema& branch : node.any_of) {
    const ObjectSpec* spec = closed_branch_spec(branch);
    if (!spec) return std::nullopt;
    specs.push_back(spec);
  }
  std::set<std::string> common = common_names(specs);
  for (const std::string& name : common) {
    const Schema& first = *property_schema(*specs.front(), name);
    for (const ObjectSpec* spec : specs) {
      // A shared member keeps a single schema in the merged object, so differing schemas for it
      // would tie its value to the branch chosen, which the result cannot express. The lookups
      // cannot return null, as the name is common to all specs.
      if (!schema_kinds_equal(first, *property_schema(*spec, name))) return std::nullopt;
    }
  }
  ExclusivePropertyChoice choice;
  choice.spec.additional_properties.kind = AdditionalPropertiesKind::Forbidden;
  for (const auto& entry : specs.front()->properties) {
    if (common.contains(entry.first)) choice.spec.properties.push_back(entry);
  }
  bool some_own = false;
  for (const ObjectSpec* spec : specs) {
    const std::pair<std::string, Schema>* own = nullptr;
    for (const auto& entry : spec->properties) {
      if (common.contains(entry.first)) continue;
      // Two own members in one branch may appear together, but a flat set of exclusive names would
      // forbid that.
      if (own) return std::nullopt;
      own = &entry;
    }
    // A branch made of common members only adds nothing, because leaving out all exclusive members
    // is already admitted.
    if (!own) continue;
    // The same name can be an own member of two branches when a third lacks it, as x in {a, x},
    // {a, x}, {a}. Its schemas have not been compared, so the merge declines.
    if (!choice.exclusive_names.insert(own->first).second) return std::nullopt;
    choice.spec.properties.push_back(*own);
    some_own = true;
  }
  // With no own member the branches all have the same names, and there is nothing exclusive to
  // express.
  if (!some_own) return std::nullopt;
  return choice;
}

}  // namespace quarvel::import::json_schema
