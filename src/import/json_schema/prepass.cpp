#include "import/json_schema/prepass.hpp"

#include <algorithm>
#include <vector>

namespace quarvel::import::json_schema {
namespace {

enum class MemberClass { Copied, SchemaMap, SchemaList, SingleSchema };

MemberClass member_class(std::string_view name) {
  if (name == "enum" || name == "const" || name == "default" || name == "examples") return MemberClass::Copied;
  if (name == "$defs" || name == "definitions" || name == "properties" || name == "patternProperties" ||
      name == "dependencies" || name == "dependentSchemas")
    return MemberClass::SchemaMap;
  if (name == "allOf" || name == "anyOf" || name == "prefixItems") return MemberClass::SchemaList;
  return MemberClass::SingleSchema;
}

// The members come from one object, so their names are distinct already:
// they go to the end without the search for an equal name that the
// document's own insertion makes (quadratic in a large `properties` map).
void append_member(JsonValue& object, const std::string& name, JsonValue value) {
  JsonValue::object_t::Container& members = *object.get_ptr<JsonValue::object_t*>();
  members.emplace_back(name, std::move(value));
}

// An object with room for `count` members. A member list that grows copies
// every member it holds, subtree and all (a pair with a const name has no
// move that cannot throw), so the rewrite makes its room first.
JsonValue object_with_room(std::size_t count) {
  JsonValue object = JsonValue::object();
  object.get_ptr<JsonValue::object_t*>()->reserve(count);
  return object;
}

JsonValue rewrite_array(const JsonValue& array) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& element : array) out.push_back(coerce_one_of_to_any_of(element));
  return out;
}

JsonValue rewrite_member(std::string_view name, const JsonValue& value) {
  switch (member_class(name)) {
    case MemberClass::Copied: return value;
    case MemberClass::SchemaMap: {
      if (!value.is_object()) return value;
      JsonValue out = object_with_room(value.size());
      for (const auto& [key, member] : value.items()) append_member(out, key, coerce_one_of_to_any_of(member));
      return out;
    }
    case MemberClass::SchemaList: return value.is_array() ? rewrite_array(value) : value;
    case MemberClass::SingleSchema:
      if (value.is_object()) return coerce_one_of_to_any_of(value);
      return value.is_array() ? rewrite_array(value) : value;
  }
  return value;
}

void scan_object_members(const JsonValue& object, bool is_root, SchemaFeatures& features) {
  if (object.contains("oneOf")) features.uses_one_of = true;
  if (object.contains("$defs") || object.contains("definitions")) features.has_definitions = true;
  if (auto ref = object.find("$ref"); ref != object.end() && ref->is_string())
    features.ref_targets.insert(ref->get<std::string>());
  auto id = object.find("$id");
  if (id == object.end()) id = object.find("id");
  if (id != object.end() && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    if (!text.empty() && (text.front() == '#' || (is_root && text.back() == '#'))) features.has_fragment_ids = true;
  }
}

void walk_open_object(const ObjectSpec& spec, std::set<std::string>& names, std::set<std::string>& patterns) {
  bool open = spec.additional_properties.kind != AdditionalPropertiesKind::Forbidden || !spec.pattern_properties.empty();
  if (open) names.insert(spec.required_set.begin(), spec.required_set.end());
  for (const auto& [name, schema] : spec.properties) {
    if (open) names.insert(name);
    collect_open_object_keys(schema, names, patterns);
  }
  if (open) {
    for (const auto& [pattern, schema] : spec.pattern_properties) {
      patterns.insert(pattern);
      collect_open_object_keys(schema, names, patterns);
    }
  }
  if (spec.additional_properties.kind == AdditionalPropertiesKind::Schema)
    collect_open_object_keys(*spec.additional_properties.schema, names, patterns);
}

}  // namespace

void scan_schema_features(const JsonValue& value, bool is_root, SchemaFeatures& features) {
  // An explicit stack: the scan reads every value of the document, `enum`
  // and `default` contents included.
  std::vector<std::pair<const JsonValue*, bool>> pending{{&value, is_root}};
  while (!pending.empty()) {
    auto [current, root] = pending.back();
    pending.pop_back();
    if (current->is_object()) scan_object_members(*current, root, features);
    if (current->is_object() || current->is_array()) {
      // Pushed in reverse so that members are visited in document order.
      std::size_t first = pending.size();
      for (const JsonValue& member : *current) pending.emplace_back(&member, false);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
}

JsonValue single_member_object(std::string_view name, JsonValue value) {
  JsonValue object = JsonValue::object();
  object[std::string(name)] = std::move(value);
  return object;
}

JsonValue coerce_one_of_to_any_of(const JsonValue& value) {
  if (!value.is_object()) return value;
  // `oneOf` leaves its place, and at most one member comes in for it.
  JsonValue out = object_with_room(value.size());
  const JsonValue* one_of = nullptr;
  for (const auto& [name, member] : value.items()) {
    if (name == "oneOf") {
      one_of = &member;
      continue;
    }
    append_member(out, name, rewrite_member(name, member));
  }
  if (!one_of) return out;
  if (!one_of->is_array()) {
    out["oneOf"] = *one_of;
    return out;
  }
  JsonValue alternatives = rewrite_array(*one_of);
  if (!out.contains("anyOf")) {
    out["anyOf"] = std::move(alternatives);
  } else if (auto all_of = out.find("allOf"); all_of != out.end() && all_of->is_array()) {
    all_of->push_back(single_member_object("anyOf", std::move(alternatives)));
  } else {
    // Replaces a non-array `allOf` in its place, or appends one.
    out["allOf"] = JsonValue::array({single_member_object("anyOf", std::move(alternatives))});
  }
  return out;
}

void collect_open_object_keys(const Schema& schema, std::set<std::string>& names, std::set<std::string>& patterns) {
  if (!schema.is_node()) return;
  const SchemaNode& node = *schema.node;
  if (node.object_spec) walk_open_object(*node.object_spec, names, patterns);
  if (node.array_spec) {
    collect_open_object_keys(*node.array_spec->items, names, patterns);
    for (const Schema& item : node.array_spec->prefix_items) collect_open_object_keys(item, names, patterns);
  }
  for (const auto* list : {&node.any_of, &node.one_of, &node.all_of}) {
    for (const Schema& member : *list) collect_open_object_keys(member, names, patterns);
  }
}

}  // namespace quarvel::import::json_schema
