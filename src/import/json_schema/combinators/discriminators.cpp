/*
 * Decides when the object branches of a choice can be folded into one object spec, or told apart
 * by a required string constant. For folding, variant_object_spec reduces a branch to its spec,
 * merge_variants compares the specs property by property, and merge_column turns one property's
 * schemas into one; the last two call each other for nested objects. The discriminator test takes
 * its own path through discriminated_branch_spec and does not follow references. A branch that
 * does not fit gives an empty optional, null or false, and the caller then has to keep the
 * branches apart.
 */
#include "import/json_schema/combinators/discriminators.hpp"

#include <set>

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"

namespace quarvel::import::json_schema {
namespace {

// No value keyword, no array, string or number spec, no `not`.
bool only_object_keywords(const SchemaNode& node) {
  return !node.const_value && !node.enum_values && !node.array_spec && !node.string_spec && !node.number_spec &&
         !node.not_schema;
}

// The pointer leads into `spec` and is valid only as long as that spec is alive and its property
// list unchanged.
const Schema* declared(const ObjectSpec& spec, const std::string& name) {
  for (const auto& [key, schema] : spec.properties) {
    if (key == name) return &schema;
  }
  return nullptr;
}

bool required(const ObjectSpec& spec, const std::string& name) { return spec.required_set.contains(name); }

Schema string_enum_schema(const std::string& location, std::vector<std::string> values) {
  SchemaNode node;
  node.types = std::vector<JsonType>{JsonType::String};
  std::vector<JsonValue> entries;
  for (std::string& value : values) entries.emplace_back(std::move(value));
  node.enum_values = std::move(entries);
  return schema_with_node(location, std::move(node));
}

Schema object_schema(const std::string& location, ObjectSpec spec) {
  SchemaNode node;
  node.types = std::vector<JsonType>{JsonType::Object};
  node.object_spec = std::move(spec);
  return schema_with_node(location, std::move(node));
}

Schema any_of_schema(const std::string& location, std::vector<Schema> branches) {
  SchemaNode node;
  node.any_of = std::move(branches);
  return schema_with_node(location, std::move(node));
}

// Distinct pinned string constants of one column, or none.
std::optional<std::vector<std::string>> distinct_constants(const std::vector<const Schema*>& column) {
  std::vector<std::string> values;
  std::set<std::string> seen;
  for (const Schema* schema : column) {
    std::optional<std::string> value = pinned_string_constant(*schema);
    // A repeated constant declines as well: the column "a", "b", "a" gives none, though two of its
    // values differ.
    if (!value || !seen.insert(*value).second) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// `differing` counts the places where the variants vary: 0 for equal schemas, 1 for a new enum or
// anyOf, and for a nested object the count of its own merge.
struct ColumnMerge {
  Schema schema;
  int differing = 0;
};

// Declared ahead because merge_column calls it for nested objects while it calls merge_column for
// each property.
std::optional<MergedVariant> merge_variants(const std::vector<const ObjectSpec*>& specs, bool allow_constant_enum,
                                            bool any_of_column);

// Tries the tightest result first: the common schema, then a string enum, then a merged nested
// object, and last an anyOf if the caller permits one. The column must not be empty, and the
// result takes the location of its first schema.
std::optional<ColumnMerge> merge_column(const std::vector<const Schema*>& column, bool enum_allowed,
                                        bool any_of_column) {
  const Schema& first = *column.front();
  bool all_equal = true;
  for (const Schema* schema : column) all_equal = all_equal && schema_kinds_equal(first, *schema);
  if (all_equal) return ColumnMerge{first, 0};
  if (enum_allowed) {
    if (auto values = distinct_constants(column)) return ColumnMerge{string_enum_schema(first.location, *values), 1};
  }
  std::vector<ObjectSpec> nested;
  for (const Schema* schema : column) {
    // Stopping early leaves `nested` shorter than the column, which the size test below reads as a
    // decline of the nested merge.
    std::optional<ObjectSpec> spec = variant_object_spec(*schema);
    if (!spec) break;
    nested.push_back(std::move(*spec));
  }
  if (nested.size() == column.size()) {
    // Collected only once `nested` is complete, since a growing vector could move the specs the
    // pointers lead to.
    std::vector<const ObjectSpec*> views;
    for (const ObjectSpec& spec : nested) views.push_back(&spec);
    // The anyOf fallback is switched off for nested objects, so only a property of the outermost
    // object can become an anyOf. The enum permission is passed down, so a nested constant needs
    // every enclosing property to be required too.
    if (auto merged = merge_variants(views, enum_allowed, false)) {
      return ColumnMerge{object_schema(first.location, std::move(merged->spec)), merged->differing};
    }
  }
  if (!any_of_column) return std::nullopt;
  std::vector<Schema> branches;
  for (const Schema* schema : column) branches.push_back(*schema);
  return ColumnMerge{any_of_schema(first.location, std::move(branches)), 1};
}

// Merges specs of one shape if they vary in at most one place. Two varying places would lose the
// link between them: {kind: a, mode: x} and {kind: b, mode: y} merged into two enums would also
// admit a with y. `specs` must not be empty.
std::optional<MergedVariant> merge_variants(const std::vector<const ObjectSpec*>& specs, bool allow_constant_enum,
                                            bool any_of_column) {
  const ObjectSpec& head = *specs.front();
  for (const ObjectSpec* spec : specs) {
    if (!required_within_properties(*spec) || !object_spec_same_shape(head, *spec)) return std::nullopt;
  }
  // Everything but the properties, such as the required set and the additional properties, is
  // taken over from the first spec, relying on the shape test above.
  MergedVariant merged{head, 0};
  merged.spec.properties.clear();
  for (std::size_t position = 0; position < head.properties.size(); ++position) {
    const std::string& name = head.properties[position].first;
    std::vector<const Schema*> column;
    // The other specs are indexed by the first one's positions, so the shape test must guarantee
    // property lists that match in length and order.
    for (const ObjectSpec* spec : specs) column.push_back(&spec->properties[position].second);
    // Constants of an optional property are not joined into an enum; such a column can still merge
    // in the other ways.
    std::optional<ColumnMerge> part = merge_column(column, allow_constant_enum && required(head, name), any_of_column);
    if (!part) return std::nullopt;
    merged.differing += part->differing;
    if (merged.differing > 1) return std::nullopt;
    merged.spec.properties.emplace_back(name, std::move(part->schema));
  }
  return merged;
}

// The object spec of a branch for the discriminator test: object-only, or
// an `allOf` with nothing beside it that merges into an object-only node.
const ObjectSpec* object_choice_spec(const Schema& branch) {
  if (!branch.is_node()) return nullptr;
  const SchemaNode& node = *branch.node;
  if (node.const_value || node.enum_values || has_combinators(node) || !types_absent_or_all(node, JsonType::Object) ||
      !node.object_spec) {
    return nullptr;
  }
  return &*node.object_spec;
}

// Only `allOf` (and possibly `anyOf`, `oneOf`, `not`): the sibling copy
// says nothing.
bool only_combinators(const SchemaNode& node) {
  return !node.types && !node.const_value && !node.enum_values && !node.object_spec && !node.array_spec &&
         !node.string_spec && !node.number_spec;
}

// The merges leave a member's `not` out.
bool member_has_not(const std::vector<Schema>& members) {
  for (const Schema& member : members) {
    if (member.is_node() && member.node->not_schema) return true;
  }
  return false;
}

// Returns a copy, since the merged schema is local and a pointer into it would dangle.
std::optional<ObjectSpec> discriminated_branch_spec(const Schema& branch) {
  if (const ObjectSpec* spec = object_choice_spec(branch)) return *spec;
  if (!branch.is_node() || branch.node->all_of.empty() || !only_combinators(*branch.node) ||
      member_has_not(branch.node->all_of)) {
    return std::nullopt;
  }
  std::optional<Schema> merged = merge_object_like_all_of(branch.node->all_of);
  if (!merged) return std::nullopt;
  // The merge can also answer with a Never schema for contradicting members; that one has no
  // object spec and ends in none.
  if (const ObjectSpec* spec = object_choice_spec(*merged)) return *spec;
  return std::nullopt;
}

// Object specs of every branch (references followed), or none.
std::optional<std::vector<ObjectSpec>> variant_specs(const SchemaLowerer& lowerer,
                                                     const std::vector<Schema>& branches) {
  std::vector<ObjectSpec> specs;
  for (const Schema& branch : branches) {
    const Schema* target = follow_refs(lowerer, branch);
    // Null means a reference cycle, which leaves no schema to compare.
    if (!target) return std::nullopt;
    std::optional<ObjectSpec> spec = variant_object_spec(*target);
    if (!spec) return std::nullopt;
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// The views borrow from `specs`, which must outlive them and must not grow meanwhile.
std::vector<const ObjectSpec*> views_of(const std::vector<ObjectSpec>& specs) {
  std::vector<const ObjectSpec*> views;
  for (const ObjectSpec& spec : specs) views.push_back(&spec);
  return views;
}

}  // namespace

// Follows a chain of references to the first schema that is not one. A chain that comes back to a
// reference already seen, such as a to b to a, gives null instead of looping.
const Schema* follow_refs(const SchemaLowerer& lowerer, const Schema& schema) {
  const Schema* current = &schema;
  std::set<std::string> seen;
  while (current->is_ref()) {
    if (!seen.insert(current->ref).second) return nullptr;
    current = &resolve_local_ref(lowerer, current->ref);
  }
  return current;
}

// Holds when the properties and the required set carry the object's constraints apart from its
// additional properties. Required {id} with only `name` declared gives false. The merges depend on
// this, as they compare declared properties and would not notice a required name without one.
bool required_within_properties(const ObjectSpec& spec) {
  if (!spec.dependent_required.empty() || !spec.pattern_properties.empty() || spec.property_names ||
      spec.min_properties != 0 || spec.max_properties) {
    return false;
  }
  for (const std::string& name : spec.required_set) {
    if (!declared(spec, name)) return false;
  }
  return true;
}

// Demands exactly one required property with a single string constant. With both type: "a" and
// version: "1" required the choice would be ambiguous, so the answer is none; optional constants
// are ignored.
std::optional<Discriminator> object_discriminator(const ObjectSpec& spec) {
  if (!required_within_properties(spec)) return std::nullopt;
  std::optional<Discriminator> found;
  for (const auto& [name, schema] : spec.properties) {
    if (!required(spec, name)) continue;
    std::optional<std::string> value = single_string_constant(schema);
    if (!value) continue;
    if (found) return std::nullopt;
    found = Discriminator{name, std::move(*value)};
  }
  return found;
}

// True when each branch has its discriminator under the same name and no value occurs twice.
// Branches with kind "a" and kind "b" pass; "a" and "a" do not, as the value would no longer
// select one branch. An empty list gives false.
bool branches_share_discriminator(const std::vector<Schema>& branches) {
  if (branches.empty()) return false;
  std::optional<std::string> name;
  std::set<std::string> values;
  for (const Schema& branch : branches) {
    std::optional<ObjectSpec> spec = discriminated_branch_spec(branch);
    if (!spec) return false;
    std::optional<Discriminator> found = object_discriminator(*spec);
    if (!found) return false;
    if (name && *name != found->name) return false;
    name = found->name;
    if (!values.insert(found->value).second) return false;
  }
  return true;
}

std::optional<ObjectSpec> variant_object_spec(const Schema& schema) {
  if (!schema.is_node()) return std::nullopt;
  const SchemaNode& node = *schema.node;
  if (!only_object_keywords(node) || !node.any_of.empty() || !node.one_of.empty()) return std::nullopt;
  if (!node.all_of.empty()) {
    // The fold below sees only the members, so an object spec beside the allOf would be lost, as
    // would a member's `not`.
    if (node.object_spec || member_has_not(node.all_of)) return std::nullopt;
    std::optional<ObjectSpec> folded = fold_closed_object_all_of(node.all_of);
    if (!folded || !required_within_properties(*folded)) return std::nullopt;
    return folded;
  }
  if (!types_absent_or_all(node, JsonType::Object) || !node.object_spec ||
      !required_within_properties(*node.object_spec)) {
    return std::nullopt;
  }
  return *node.object_spec;
}

// Accepts variants that do not differ at all as well as those differing in one place; the caller
// can tell them apart by `differing`.
std::optional<MergedVariant> merge_closed_variants(const std::vector<const ObjectSpec*>& specs,
                                                   bool allow_constant_enum) {
  if (specs.empty()) return std::nullopt;
  return merge_variants(specs, allow_constant_enum, false);
}

// Requires two or more open objects that constrain nothing but the schemas of declared properties,
// with no property declared by all of them. Branches declaring {a} and {b} pass, while {a, b} and
// {a} fail because a is in both.
bool pure_object_branches(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  std::vector<std::set<std::string>> names;
  std::set<std::string> all_names;
  for (const Schema& branch : branches) {
    if (!branch.is_node()) return false;
    const SchemaNode& node = *branch.node;
    if (!only_object_keywords(node) || has_combinators(node) || !types_absent_or_all(node, JsonType::Object) ||
        !node.object_spec) {
      return false;
    }
    const ObjectSpec& spec = *node.object_spec;
    if (spec.additional_properties.kind != AdditionalPropertiesKind::Allowed || !spec.required_set.empty() ||
        !spec.dependent_required.empty() || spec.property_names || spec.min_properties != 0 || spec.max_properties ||
        !spec.pattern_properties.empty()) {
      return false;
    }
    std::set<std::string>& own = names.emplace_back();
    for (const auto& entry : spec.properties) {
      own.insert(entry.first);
      all_names.insert(entry.first);
    }
  }
  for (const std::string& name : all_names) {
    bool everywhere = true;
    for (const auto& own : names) everywhere = everywhere && own.contains(name);
    if (everywhere) return false;
  }
  return true;
}

// Follows references and succeeds only if exactly one place differs: {kind: "a", id} and {kind:
// "b", id}, with kind required, become one object whose kind is the enum of "a" and "b". Identical
// variants decline too.
std::optional<ObjectSpec> merge_closed_variant_branches(const SchemaLowerer& lowerer,
                                                        const std::vector<Schema>& branches) {
  if (branches.empty()) return std::nullopt;
  std::optional<std::vector<ObjectSpec>> specs = variant_specs(lowerer, branches);
  if (!specs) return std::nullopt;
  std::optional<MergedVariant> merged = merge_variants(views_of(*specs), true, false);
  if (!merged || merged->differing != 1) return std::nullopt;
  return std::move(merged->spec);
}

// Goes further than merge_closed_variant_branches by letting one property become an anyOf: {v:
// string} and {v: integer} give one object where v is either. Branches made only of an allOf are
// merged into plain objects first.
std::optional<ObjectSpec> merge_same_shape_object_branches(const SchemaLowerer& lowerer,
                                                           const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  std::vector<Schema> rewritten;
  for (const Schema& branch : branches) rewritten.push_back(merge_all_of_only_branch(branch));
  std::optional<std::vector<ObjectSpec>> specs = variant_specs(lowerer, rewritten);
  if (!specs) return std::nullopt;
  std::optional<MergedVariant> merged = merge_variants(views_of(*specs), true, true);
  if (!merged || merged->differing != 1) return std::nullopt;
  return std::move(merged->spec);
}

// Returns the branch unchanged whenever the merge does not apply or declines, so callers can use
// the result without a check.
Schema merge_all_of_only_branch(const Schema& branch) {
  if (!branch.is_node()) return branch;
  const SchemaNode& node = *branch.node;
  // The merge would leave out the branch's own choices and `not`, and those
  // of its members: such a branch stays as it is.
  if (node.all_of.empty() || !only_combinators(node) || !node.any_of.empty() || !node.one_of.empty() ||
      node.not_schema) {
    return branch;
  }
  if (member_has_not(node.all_of)) return branch;
  std::optional<Schema> merged = merge_object_like_all_of(node.all_of);
  return merged ? std::move(*merged) : branch;
}

}  // namespace quarvel::import::json_schema
