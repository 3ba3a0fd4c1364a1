#include "import/json_schema/object/schema_helpers.hpp"

#include <algorithm>

#include "import/json_schema/shared_routines.hpp"

namespace quarvel::import::json_schema {
namespace {

template <class T, class Eq>
bool optional_eq(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

bool boxed_eq(const Boxed<Schema>& a, const Boxed<Schema>& b) {
  if (static_cast<bool>(a) != static_cast<bool>(b)) return false;
  return !a || same_schema(*a, *b);
}

bool list_eq(const std::vector<Schema>& a, const std::vector<Schema>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Schema& x, const Schema& y) { return same_schema(x, y); });
}

bool keyed_eq(const std::vector<std::pair<std::string, Schema>>& a, const std::vector<std::pair<std::string, Schema>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && same_schema(x.second, y.second); });
}

bool object_eq(const ObjectSpec& a, const ObjectSpec& b) {
  const auto& ap = a.additional_properties;
  const auto& bp = b.additional_properties;
  return a.max_properties == b.max_properties && ap.kind == bp.kind &&
         (ap.kind != AdditionalPropertiesKind::Schema || boxed_eq(ap.schema, bp.schema)) &&
         a.required_set == b.required_set && a.dependent_required == b.dependent_required &&
         a.min_properties == b.min_properties && keyed_eq(a.properties, b.properties) &&
         keyed_eq(a.pattern_properties, b.pattern_properties) &&
         optional_eq(a.property_names, b.property_names, boxed_eq);
}

bool array_eq(const ArraySpec& a, const ArraySpec& b) {
  return a.max_items == b.max_items && list_eq(a.prefix_items, b.prefix_items) && boxed_eq(a.items, b.items) &&
         a.min_items == b.min_items;
}

bool string_eq(const StringSpec& a, const StringSpec& b) {
  return a.max_length == b.max_length && a.min_length == b.min_length && a.pattern == b.pattern && a.format == b.format;
}

bool number_eq(const NumberSpec& a, const NumberSpec& b) {
  return a.minimum == b.minimum && a.maximum == b.maximum && a.multiple_of == b.multiple_of &&
         a.exclusive_minimum == b.exclusive_minimum && a.exclusive_maximum == b.exclusive_maximum &&
         a.format == b.format;
}

bool node_eq(const SchemaNode& a, const SchemaNode& b) {
  auto same = [](const auto& x, const auto& y) { return x == y; };
  return a.types == b.types && optional_eq(a.const_value, b.const_value, same) &&
         optional_eq(a.enum_values, b.enum_values, same) && optional_eq(a.object_spec, b.object_spec, object_eq) &&
         optional_eq(a.array_spec, b.array_spec, array_eq) && optional_eq(a.string_spec, b.string_spec, string_eq) &&
         optional_eq(a.number_spec, b.number_spec, number_eq) && list_eq(a.any_of, b.any_of) &&
         list_eq(a.one_of, b.one_of) && list_eq(a.all_of, b.all_of) && optional_eq(a.not_schema, b.not_schema, boxed_eq);
}

}  // namespace

Schema merge_property_schemas(Schema first, Schema second) {
  SchemaNode node;
  node.all_of.push_back(std::move(first));
  node.all_of.push_back(std::move(second));
  return schema_with_node(MERGED_ALL_OF_PROPERTY_LOCATION, std::move(node));
}

const ObjectSpec* pure_object_spec(const Schema& schema) {
  if (!schema.is_node()) return nullptr;
  const SchemaNode& node = *schema.node;
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      node.not_schema) {
    return nullptr;
  }
  if (!node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty()) return nullptr;
  if (node.types && std::any_of(node.types->begin(), node.types->end(), [](JsonType t) { return t != JsonType::Object; })) {
    return nullptr;
  }
  return node.object_spec ? &*node.object_spec : nullptr;
}

bool same_schema(const Schema& a, const Schema& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case SchemaKind::Any:
    case SchemaKind::Never: return true;
    case SchemaKind::Ref: return a.ref == b.ref;
    case SchemaKind::Node: return node_eq(*a.node, *b.node);
  }
  return false;
}

bool has_undeclared_required_name(const ObjectSpec& spec) {
  if (some_name_not_listed(spec.required, spec.properties)) return true;
  std::vector<std::string> set_names(spec.required_set.begin(), spec.required_set.end());
  return some_name_not_listed(set_names, spec.properties);
}

}  // namespace quarvel::import::json_schema
