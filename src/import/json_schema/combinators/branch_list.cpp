/*
 * Searches a schema graph for one reference key. reference_leads_back pops a schema, follows it if
 * it is a reference, and otherwise lets push_nested add its direct children; the set of followed
 * targets makes cycles end.
 */
#include "import/json_schema/combinators/branch_list.hpp"

#include <set>

#include "import/json_schema/combinators/dispatch.hpp"

namespace quarvel::import::json_schema {
namespace {

void push_nested(const Schema& schema, std::vector<const Schema*>& work) {
  if (!schema.is_node()) return;
  const SchemaNode& node = *schema.node;
  for (const auto* list : {&node.all_of, &node.any_of, &node.one_of}) {
    for (const Schema& member : *list) work.push_back(&member);
  }
  if (node.not_schema) work.push_back(node.not_schema->get());
  if (node.object_spec) {
    const ObjectSpec& spec = *node.object_spec;
    for (const auto& entry : spec.properties) work.push_back(&entry.second);
    for (const auto& entry : spec.pattern_properties) work.push_back(&entry.second);
    if (spec.additional_properties.kind == AdditionalPropertiesKind::Schema) {
      work.push_back(spec.additional_properties.schema.get());
    }
    if (spec.property_names) work.push_back(spec.property_names->get());
  }
  if (node.array_spec) {
    for (const Schema& item : node.array_spec->prefix_items) work.push_back(&item);
    // Pushed without a null test and dereferenced when popped, so an array spec must have its
    // items schema set.
    work.push_back(node.array_spec->items.get());
  }
}

}  // namespace

bool reference_leads_back(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key) {
  std::vector<const Schema*> work{&schema};
  std::set<std::string> visited;
  while (!work.empty()) {
    const Schema* current = work.back();
    work.pop_back();
    if (current->is_ref()) {
      std::string text = parse_local_ref(current->ref);
      // Compared with the parsed text, so `key` must have the form parse_local_ref gives.
      if (text == key) return true;
      // If a refers to b and b to a, a search for c follows each once and returns false.
      if (visited.insert(text).second) work.push_back(&resolve_local_ref(lowerer, text));
      continue;
    }
    push_nested(*current, work);
  }
  return false;
}

}  // namespace quarvel::import::json_schema
