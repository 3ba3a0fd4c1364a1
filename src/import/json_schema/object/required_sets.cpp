/*
 * Gives each required name without a declaration a value schema and appends it as a property to a
 * copy of the object spec. The schema lookup reads the untouched input while only the copy grows.
 */
#include "import/json_schema/object/required_sets.hpp"

#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/schema_helpers.hpp"

namespace quarvel::import::json_schema {
namespace {

Schema required_value_schema(SharedKeyCache& cache, const ObjectSpec& spec, const std::string& name) {
  std::optional<Schema> schema;
  for (const auto& [pattern, pattern_schema] : spec.pattern_properties) {
    if (!compile_pattern_properties_regex(cache, pattern, name)) continue;
    // Several matching patterns nest to the left: A, B and C become allOf [allOf [A, B], C].
    schema = schema ? merge_property_schemas(std::move(*schema), pattern_schema) : pattern_schema;
  }
  // A pattern match settles the schema, so the additional-properties rule counts only when no
  // pattern matched.
  if (schema) return std::move(*schema);
  switch (spec.additional_properties.kind) {
    case AdditionalPropertiesKind::Allowed: return any_schema("<required:" + name + ">");
    case AdditionalPropertiesKind::Forbidden: return never_schema("<required:" + name + ":unsatisfiable>");
    case AdditionalPropertiesKind::Schema: break;
  }
  return *spec.additional_properties.schema;
}

}  // namespace

EffectiveObjectSpec lower_required_sets(SharedKeyCache& cache, const ObjectSpec& spec) {
  // No copy is made here, and the caller's spec must outlive the result.
  if (!has_undeclared_required_name(spec)) return {&spec, std::nullopt};
  ObjectSpec copy = spec;
  std::set<std::string> declared;
  for (const auto& entry : spec.properties) declared.insert(entry.first);
  std::vector<std::string> candidates = spec.required;
  std::set<std::string> listed(spec.required.begin(), spec.required.end());
  for (const std::string& name : spec.required_set) {
    if (!listed.contains(name)) candidates.push_back(name);
  }
  for (const std::string& name : candidates) {
    // The insert skips both declared names and repeats: required b, a, b with a declared appends b
    // once.
    if (!declared.insert(name).second) continue;
    copy.properties.emplace_back(name, required_value_schema(cache, spec, name));
  }
  return {nullptr, std::move(copy)};
}

}  // namespace quarvel::import::json_schema
