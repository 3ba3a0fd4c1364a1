/*
 * Conjoins object constraints by folding spec after spec into one accumulator: the first is copied
 * and each later one is merged into it in place. Bounds, names and patterns combine field by
 * field, while a property that both sides declare goes through `merge_property`, which keeps one
 * operand where that is enough. What needs both operands reaches `conjoin`, which recognises the
 * node of an earlier fold by its location, so the accumulator has to stay the left operand
 * throughout.
 */
#include "import/json_schema/combinators/object_merge.hpp"

#include <algorithm>

#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/schema_helpers.hpp"

namespace quarvel::import::json_schema {
namespace {

// Location and shape are both tested: the location tells a node made by a fold from an `allOf` of
// the document, and the shape ensures that appending a member is the whole conjunction.
bool is_merged_property(const Schema& schema) {
  return schema.location == MERGED_ALL_OF_PROPERTY_LOCATION && holds_only_all_of(schema);
}

// `merge_property_schemas` in place, appending to a conjunction an earlier
// fold made.
void conjoin(Schema& mine, const Schema& theirs) {
  if (is_merged_property(mine)) {
    mine.node->all_of.push_back(theirs);
  } else {
    mine = merge_property_schemas(std::move(mine), theirs);
  }
}

// A side that admits every value gives way to the other. A bare object type
// gives way only to a schema that can be restated as an object schema: beside
// a string schema it still refuses every string.
void merge_property(Schema& mine, const Schema& theirs) {
  // When both sides admit everything, this first test keeps `mine` as it stands.
  if (accepts_every_value(theirs)) return;
  if (accepts_every_value(mine)) {
    mine = theirs;
    return;
  }
  // {type object} meeting an untyped schema with an object spec yields that schema with `types`
  // [object]; meeting a string schema, `as_object_typed` gives none and the pair falls through to
  // `conjoin`.
  if (is_bare_object_type(mine)) {
    if (std::optional<Schema> typed = as_object_typed(theirs)) {
      mine = std::move(*typed);
      return;
    }
  }
  if (is_bare_object_type(theirs)) {
    if (std::optional<Schema> typed = as_object_typed(mine)) {
      mine = std::move(*typed);
      return;
    }
  }
  conjoin(mine, theirs);
}

// The list and the set hold the same names, so the set answers for both.
void add_required_name(ObjectSpec& spec, const std::string& name) {
  if (spec.required_set.insert(name).second) spec.required.push_back(name);
}

// The stricter side wins, from Allowed over a schema to Forbidden; two schemas are conjoined.
void merge_additional(AdditionalProperties& acc, const AdditionalProperties& other) {
  using K = AdditionalPropertiesKind;
  if (acc.kind == K::Forbidden || other.kind == K::Allowed) return;
  if (other.kind == K::Forbidden) {
    acc = AdditionalProperties{K::Forbidden, {}};
  } else if (acc.kind == K::Allowed) {
    acc = other;
  } else {
    conjoin(*acc.schema, *other.schema);
  }
}

}  // namespace

ObjectSpec merge_object_specs(const ObjectSpec& acc, const ObjectSpec& other) {
  ObjectSpec merged = acc;
  merge_object_spec_into(merged, other);
  return merged;
}

void merge_object_spec_into(ObjectSpec& merged, const ObjectSpec& other) {
  merged.min_properties = std::max(merged.min_properties, other.min_properties);
  // An absent maximum is no bound: 5 with 3 gives 3, none with 3 gives 3, and 5 with none keeps 5.
  if (other.max_properties) {
    merged.max_properties = merged.max_properties ? std::min(*merged.max_properties, *other.max_properties)
                                                  : *other.max_properties;
  }
  // Both containers of `other` are read, so a name held in just one of them still reaches the list
  // and the set of `merged`.
  for (const std::string& name : other.required) add_required_name(merged, name);
  for (const std::string& name : other.required_set) add_required_name(merged, name);
  for (const auto& [key, names] : other.dependent_required) merged.dependent_required[key].insert(names.begin(), names.end());
  for (const auto& [name, schema] : other.properties) {
    auto found = std::find_if(merged.properties.begin(), merged.properties.end(),
                              [&key = name](const auto& entry) { return entry.first == key; });
    // A new name goes to the end, so the properties keep the order in which the fold first met
    // them.
    if (found == merged.properties.end()) {
      merged.properties.emplace_back(name, schema);
    } else {
      merge_property(found->second, schema);
    }
  }
  merged.pattern_properties.insert(merged.pattern_properties.end(), other.pattern_properties.begin(),
                                   other.pattern_properties.end());
  merge_additional(merged.additional_properties, other.additional_properties);
}

Schema merge_optional_property_schema(Schema schema, std::optional<Schema> other) {
  if (!other) return schema;
  if (is_bare_object_type(*other)) {
    if (std::optional<Schema> typed = as_object_typed(schema)) return std::move(*typed);
  }
  return merge_property_schemas(std::move(*other), std::move(schema));
}

std::optional<Schema> as_object_typed(const Schema& schema) {
  if (!schema.is_node()) return std::nullopt;
  const SchemaNode& node = *schema.node;
  if (node.const_value || node.enum_values || !types_absent_or_all(node, JsonType::Object)) return std::nullopt;
  if (!node.object_spec && !has_combinators(node)) return std::nullopt;
  // Typing an untyped node drops the non-object values it admits, so the result equals the
  // original only in conjunction with a {type object}, which is how both callers here use it.
  Schema typed = schema;
  typed.node->types = std::vector<JsonType>{JsonType::Object};
  return typed;
}

std::optional<ObjectSpec> merge_object_schemas(const std::vector<Schema>& schemas) {
  std::optional<ObjectSpec> merged;
  for (const Schema& schema : schemas) {
    const ObjectSpec* spec = object_spec_of(schema);
    // One schema without an object spec ends the whole fold, since its constraints would be
    // missing from the merged spec.
    if (!spec) return std::nullopt;
    if (!merged) {
      merged = *spec;
    } else {
      merge_object_spec_into(*merged, *spec);
    }
  }
  return merged;
}

}  // namespace quarvel::import::json_schema
