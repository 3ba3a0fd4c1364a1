/*
 * Folds the members of a conjunction into one schema when they all constrain the same JSON kind:
 * strings, objects or arrays. Each merge reads the members without changing them and answers none
 * when one does not fit, which leaves the caller free to try another form. A contradiction is a
 * result of its own, a schema without the kind that became impossible, and must not be confused
 * with none. For objects, `object_like_normal_form` and `merge_object_like_all_of` call each
 * other, so nested `allOf` lists are folded from the inside out.
 */
#include "import/json_schema/combinators/all_of_merge.hpp"

#include <algorithm>

#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/shared_routines.hpp"

namespace quarvel::import::json_schema {
namespace {

Schema typed_node_at(std::string location, JsonType type) {
  SchemaNode node;
  node.types = std::vector<JsonType>{type};
  return schema_with_node_at(std::move(location), std::move(node));
}

// For upper limits, where absent means unlimited: 5 and 3 give 3, 5 and none give 5, and two
// absent limits stay absent.
std::optional<std::uint64_t> smaller_present(const std::optional<std::uint64_t>& a,
                                             const std::optional<std::uint64_t>& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The first present text stays; a later one must be the same.
bool fold_same_text(std::optional<std::string>& merged, const std::optional<std::string>& member) {
  if (!member) return true;
  if (!merged) {
    merged = member;
    return true;
  }
  return *merged == *member;
}

// Narrows the length range to the overlap: 2 to 10 with 5 to 20 gives 5 to 10. The result may be
// an empty range, which the caller must test. On false `merged` is already partly changed and has
// to be discarded.
bool fold_string_spec(StringSpec& merged, const StringSpec& member) {
  merged.max_length = smaller_present(merged.max_length, member.max_length);
  merged.min_length = std::max(merged.min_length, member.min_length);
  return fold_same_text(merged.pattern, member.pattern) && fold_same_text(merged.format, member.format);
}

// A node that constrains one kind alone: no value keywords, no combinators,
// only the constraint record of `kind`'s family among the four.
bool only_spec_of(const SchemaNode& node, JsonType kind) {
  if (node.const_value || node.enum_values || has_combinators(node)) return false;
  return (kind == JsonType::Object || !node.object_spec) && (kind == JsonType::Array || !node.array_spec) &&
         (kind == JsonType::String || !node.string_spec) && (kind == JsonType::Number || !node.number_spec);
}

// Closed means that the declared properties are the only names an object may have; pattern
// properties would let in others.
bool object_spec_closed(const ObjectSpec& spec) {
  return spec.additional_properties.kind == AdditionalPropertiesKind::Forbidden && spec.pattern_properties.empty() &&
         !spec.property_names;
}

bool declares_property(const ObjectSpec& spec, const std::string& name) {
  return std::any_of(spec.properties.begin(), spec.properties.end(),
                     [&](const auto& entry) { return entry.first == name; });
}

bool requires_undeclared(const ObjectSpec& requiring, const ObjectSpec& declaring) {
  return std::any_of(requiring.required_set.begin(), requiring.required_set.end(),
                     [&](const std::string& name) { return !declares_property(declaring, name); });
}

// Two closed specs contradict each other when one requires a name the other does not declare: a
// closed spec requiring `a` beside a closed spec with only `b` leaves no object. Both directions
// are tested for each pair, so `j` can start after `i`.
bool closed_specs_conflict(const std::vector<ObjectSpec>& specs) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!object_spec_closed(specs[i])) continue;
    for (std::size_t j = i + 1; j < specs.size(); ++j) {
      if (object_spec_closed(specs[j]) &&
          (requires_undeclared(specs[i], specs[j]) || requires_undeclared(specs[j], specs[i]))) {
        return true;
      }
    }
  }
  return false;
}

// Needs at least one spec, since the first becomes the accumulator; both callers test for an empty
// list. The others are merged in member order.
ObjectSpec fold_specs(std::vector<ObjectSpec> specs) {
  ObjectSpec acc = std::move(specs.front());
  for (std::size_t i = 1; i < specs.size(); ++i) merge_object_spec_into(acc, specs[i]);
  return acc;
}

// The types every typed member admits, in the order of the first typed
// member; none when no member declares types.
std::optional<std::vector<JsonType>> common_declared_types(const std::vector<Schema>& members) {
  std::optional<std::vector<JsonType>> common;
  for (const Schema& member : members) {
    if (!member.is_node() || !member.node->types) continue;
    if (!common) {
      common = *member.node->types;
    } else {
      // Keeps the first member's order: [string, null] and then [null, string] gives [string,
      // null].
      std::erase_if(*common, [&](JsonType t) { return !types_include(*member.node, t); });
    }
  }
  return common;
}

}  // namespace

// The merged node admits exactly the types the typed members have in common
// (string among them), so a null that a [string, null] member admits stays
// admitted; untyped members leave every other kind of value alone.
std::optional<Schema> merge_string_like_all_of(const std::vector<Schema>& members) {
  StringSpec merged;
  bool contributed = false;
  for (const Schema& member : members) {
    if (!member.is_node()) return std::nullopt;
    const SchemaNode& node = *member.node;
    if (!only_spec_of(node, JsonType::String) || node.not_schema) return std::nullopt;
    if (node.types) {
      // A member whose types exclude strings makes this the wrong merge, and so does an untyped
      // member without string keywords.
      if (!types_include(node, JsonType::String)) return std::nullopt;
    } else if (!node.string_spec) {
      return std::nullopt;
    }
    if (node.string_spec && !fold_string_spec(merged, *node.string_spec)) return std::nullopt;
    contributed = true;
  }
  if (!contributed) return std::nullopt;
  std::optional<std::vector<JsonType>> types = common_declared_types(members);
  SchemaNode result;
  // For example, a minimum length of 5 from one member and a maximum of 3 from another.
  if (merged.max_length && *merged.max_length < merged.min_length) {
    // No string is left; values of the other common types still are.
    if (!types) return std::nullopt;
    // With [string, null] in common, null is left and the result admits just that; with string
    // alone, nothing is left.
    std::erase(*types, JsonType::String);
    if (types->empty()) return never_schema(MERGED_ALL_OF_EMPTY_LENGTH_LOCATION);
    result.types = std::move(types);
    return schema_with_node(MERGED_ALL_OF_EMPTY_LENGTH_LOCATION, std::move(result));
  }
  result.types = std::move(types);
  result.string_spec = std::move(merged);
  return schema_with_node(MERGED_ALL_OF_STRING_LIKE_LOCATION, std::move(result));
}

// Reduces a member to an optional object type and an optional object spec, or answers none. It
// accepts a node with an object spec, a bare object type, and a node that holds an `allOf` of such
// members, which is merged first.
std::optional<Schema> object_like_normal_form(const Schema& member) {
  if (!member.is_node()) return std::nullopt;
  const SchemaNode& node = *member.node;
  if (const ObjectSpec* spec = object_spec_of(member)) {
    SchemaNode normal;
    normal.object_spec = *spec;
    // The type is set only when the member declared one; adding it to an untyped member would shut
    // out the strings, numbers and other values it admits.
    if (node.types) normal.types = std::vector<JsonType>{JsonType::Object};
    return schema_with_node(member.location, std::move(normal));
  }
  if (is_bare_object_type(member)) return typed_node_at(member.location, JsonType::Object);
  if (!node.const_value && !node.enum_values && !node.object_spec && !node.array_spec && !node.string_spec &&
      !node.number_spec && node.any_of.empty() && node.one_of.empty() && !node.all_of.empty() &&
      types_absent_or_all(node, JsonType::Object)) {
    return merge_object_like_all_of(node.all_of);
  }
  return std::nullopt;
}

std::optional<Schema> merge_object_like_all_of(const std::vector<Schema>& members) {
  // A single member typed object excludes every other kind from the conjunction, so this flag
  // decides whether the results below carry the object type.
  bool typed = std::any_of(members.begin(), members.end(),
                           [](const Schema& m) { return m.is_node() && types_all(*m.node, JsonType::Object); });
  std::vector<ObjectSpec> specs;
  for (const Schema& member : members) {
    std::optional<Schema> normal = object_like_normal_form(member);
    // A nested `allOf` may have merged to a contradiction; such a result has no object-like shape,
    // so the outer merge declines it here or at the type test below.
    if (!normal || !normal->is_node()) return std::nullopt;
    const SchemaNode& node = *normal->node;
    if (!only_spec_of(node, JsonType::Object) || node.not_schema || !types_absent_or_all(node, JsonType::Object)) {
      return std::nullopt;
    }
    if (node.object_spec) specs.push_back(std::move(*normal->node->object_spec));
  }
  // Must come before `fold_specs`, which takes the specs over.
  if (closed_specs_conflict(specs)) {
    // No object satisfies both closed specs; untyped members still admit
    // every value of another kind.
    if (typed) return never_schema(MERGED_ALL_OF_CLOSED_CONFLICT_LOCATION);
    SchemaNode others;
    others.types = std::vector<JsonType>{JsonType::Null, JsonType::Boolean, JsonType::Array, JsonType::String,
                                         JsonType::Number};
    return schema_with_node(MERGED_ALL_OF_CLOSED_CONFLICT_LOCATION, std::move(others));
  }
  if (specs.empty()) {
    if (!typed) return std::nullopt;
    return merged_object_type_node();
  }
  SchemaNode merged;
  merged.object_spec = fold_specs(std::move(specs));
  if (typed) merged.types = std::vector<JsonType>{JsonType::Object};
  return schema_with_node_at(MERGED_ALL_OF_OBJECT_LIKE_LOCATION, std::move(merged));
}

// Splits the members into those that only bound the length and the one that describes the items.
// Bounds of at least 2 and at most 5 items beside a shape of at least 1 and at most 3 give 2 to 3.
std::optional<Schema> merge_array_like_all_of(const std::vector<Schema>& members) {
  std::optional<ArraySpec> bounds;
  const ArraySpec* shape = nullptr;
  for (const Schema& member : members) {
    if (!member.is_node()) return std::nullopt;
    const SchemaNode& node = *member.node;
    if (!only_spec_of(node, JsonType::Array) || !node.array_spec) return std::nullopt;
    if (node.types && !types_all(node, JsonType::Array)) return std::nullopt;
    const ArraySpec& spec = *node.array_spec;
    // Unrestricted items and no prefix: only the item counts of this member matter, and only they
    // are read from `bounds` later.
    if (spec.items->kind == SchemaKind::Any && spec.prefix_items.empty()) {
      if (!bounds) {
        bounds = spec;
      } else {
        bounds->min_items = std::max(bounds->min_items, spec.min_items);
        bounds->max_items = smaller_present(bounds->max_items, spec.max_items);
      }
      continue;
    }
    // Two item descriptions would have to be intersected, which this merge does not do. The shape
    // must be typed, since the result is typed array.
    if (!node.types || shape) return std::nullopt;
    shape = &spec;
  }
  // Bounds alone, or an empty member list, are declined.
  if (!shape) return std::nullopt;
  Schema result = typed_node_at(MERGED_ALL_OF_ARRAY_LIKE_LOCATION, JsonType::Array);
  ArraySpec merged = *shape;
  if (bounds) {
    merged.min_items = std::max(merged.min_items, bounds->min_items);
    merged.max_items = smaller_present(merged.max_items, bounds->max_items);
  }
  result.node->array_spec = std::move(merged);
  return result;
}

// Unlike `object_spec_closed`, this also asks for at least one declared property and no required
// names. Without required names `closed_specs_conflict` could not find a conflict, so
// `fold_closed_object_all_of` folds without calling it.
const ObjectSpec* closed_object_spec(const Schema& member) {
  const ObjectSpec* spec = object_spec_of(member);
  if (!spec || member.node->array_spec || member.node->string_spec || member.node->number_spec) return nullptr;
  bool closed = spec->additional_properties.kind == AdditionalPropertiesKind::Forbidden &&
                spec->required_set.empty() && spec->pattern_properties.empty() && !spec->properties.empty();
  return closed ? spec : nullptr;
}

std::optional<ObjectSpec> fold_closed_object_all_of(const std::vector<Schema>& members) {
  std::vector<ObjectSpec> specs;
  for (const Schema& member : members) {
    const ObjectSpec* spec = closed_object_spec(member);
    if (!spec) return std::nullopt;
    specs.push_back(*spec);
  }
  if (specs.empty()) return std::nullopt;
  return fold_specs(std::move(specs));
}

// The first merge that succeeds wins. An empty member list gives none, since each of the three
// declines it.
std::optional<Schema> merge_all_of_members(const std::vector<Schema>& members) {
  if (auto merged = merge_string_like_all_of(members)) return merged;
  if (auto merged = merge_object_like_all_of(members)) return merged;
  return merge_array_like_all_of(members);
}

}  // namespace quarvel::import::json_schema
