/*
 * Builds and inspects loaded schemas by their node fields alone, without touching a lowerer or any
 * grammar.
 */
#include "import/json_schema/object/schema_helpers.hpp"

#include <algorithm>

#include "import/json_schema/shared_routines.hpp"

namespace quarvel::import::json_schema {

Schema merge_property_schemas(Schema first, Schema second) {
  SchemaNode node;
  node.all_of.push_back(std::move(first));
  node.all_of.push_back(std::move(second));
  return schema_with_node(MERGED_ALL_OF_PROPERTY_LOCATION, std::move(node));
}

const ObjectSpec* pure_object_spec(const Schema& schema) {
  if (!schema.is_node()) return nullptr;
  const SchemaNode& node = *schema.node;
  // Any other kind of constraint disqualifies the node, because a caller taking only the object
  // part would drop it.
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      node.not_schema) {
    return nullptr;
  }
  if (!node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty()) return nullptr;
  if (node.types && std::any_of(node.types->begin(), node.types->end(), [](JsonType t) { return t != JsonType::Object; })) {
    return nullptr;
  }
  // The pointer leads into the schema's own node, so the schema has to stay alive while it is
  // used.
  return node.object_spec ? &*node.object_spec : nullptr;
}

bool has_undeclared_required_name(const ObjectSpec& spec) {
  if (some_name_not_listed(spec.required, spec.properties)) return true;
  // The set is copied into a vector only after the required list has turned up nothing.
  std::vector<std::string> set_names(spec.required_set.begin(), spec.required_set.end());
  return some_name_not_listed(set_names, spec.properties);
}

}  // namespace quarvel::import::json_schema
