// Fuzz target of the JSON Schema loader: any byte string is read as JSON,
// scanned, rewritten, counted and loaded (definitions, fragment ids,
// reference targets, root), or fails with a GrammarParse ConstraintError.
// Every string schema and every array of string items it loads is then
// lowered (patterns translated, split and turned into terminals, formats
// intersected, with splitting off and on), and every number spec for both
// types, which may fail with a GrammarParse ConstraintError only.
// Loaded locations must start at the root or a synthetic tag, and a rewritten
// document must hold no array-valued `oneOf` keyword at its top. Any other
// exception, a sanitizer report or a stack overflow is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vector>

#include "import/json_schema/array.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/number.hpp"
#include "import/json_schema/prepass.hpp"
#include "import/json_schema/preflight.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

#include "grammar_text_checks.hpp"

namespace {

using namespace quarvel::import::json_schema;
using quarvel::fuzz::require;

void check_location(const Schema& schema) {
  require(!schema.location.empty() && (schema.location.front() == '#' || schema.location.front() == '<'));
  require(schema.kind != SchemaKind::Node || schema.node);
}

// Every schema below `root`, visited with an explicit stack.
template <typename Visit>
void for_each_schema(const Schema& root, Visit&& visit) {
  std::vector<const Schema*> pending{&root};
  while (!pending.empty()) {
    const Schema* schema = pending.back();
    pending.pop_back();
    visit(*schema);
    if (!schema->is_node()) continue;
    const SchemaNode& node = *schema->node;
    for (const auto* list : {&node.any_of, &node.one_of, &node.all_of}) {
      for (const Schema& member : *list) pending.push_back(&member);
    }
    if (node.not_schema) pending.push_back(node.not_schema->get());
    if (node.array_spec) {
      for (const Schema& item : node.array_spec->prefix_items) pending.push_back(&item);
      if (node.array_spec->items) pending.push_back(node.array_spec->items.get());
    }
    if (node.object_spec) {
      for (const auto& entry : node.object_spec->properties) pending.push_back(&entry.second);
      for (const auto& entry : node.object_spec->pattern_properties) pending.push_back(&entry.second);
    }
  }
}

// An array whose items are strings only (no other kind reached below it).
bool string_item_array(const SchemaNode& node) {
  if (!node.array_spec || !node.array_spec->prefix_items.empty()) return false;
  const Schema& items = *node.array_spec->items;
  if (!items.is_node()) return false;
  const SchemaNode& item = *items.node;
  return item.string_spec && !item.object_spec && !item.array_spec && !item.number_spec && !item.not_schema &&
         !item.const_value && !item.enum_values && item.any_of.empty() && item.one_of.empty() && item.all_of.empty();
}

void lower_string_item_array(const ArraySpec& spec) {
  for (bool split : {false, true}) {
    SchemaLowerer lowerer;
    lowerer.options.split_complex_patterns = split;
    add_base_json_grammar(lowerer, {});
    try {
      lower_array(lowerer, spec);
    } catch (const quarvel::ConstraintError& error) {
      require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
    }
    require(lowerer.terminal_mode == TERMINAL_MODE_OTHER);
  }
}

void lower_string_schemas(const Schema& root) {
  for_each_schema(root, [](const Schema& schema) {
    if (schema.is_node() && string_item_array(*schema.node)) lower_string_item_array(*schema.node->array_spec);
    if (!schema.is_node() || !schema.node->string_spec) return;
    const StringSpec& spec = *schema.node->string_spec;
    for (bool split : {false, true}) {
      SchemaLowerer lowerer;
      lowerer.options.split_complex_patterns = split;
      add_base_json_grammar(lowerer, {});
      try {
        lower_constrained_string(lowerer, spec);
        lower_string_schema(lowerer, spec);
      } catch (const quarvel::ConstraintError& error) {
        require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
      }
      require(lowerer.terminal_mode == TERMINAL_MODE_OTHER);
    }
  });
}

// Number specs lower for both types to an expression or a GrammarParse refusal.
void lower_number_schemas(const Schema& root) {
  for_each_schema(root, [](const Schema& schema) {
    if (!schema.is_node() || !schema.node->number_spec) return;
    for (bool integer : {false, true}) {
      NumberSpec spec = *schema.node->number_spec;
      spec.integer_only = integer;
      for (bool compat : {false, true}) {
        try {
          lower_number(spec, compat);
        } catch (const quarvel::ConstraintError& error) {
          require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
        }
      }
    }
  });
}

void load_and_check(std::string_view text) {
  try {
    JsonValue document = parse_json_document(text);
    SchemaFeatures features;
    scan_schema_features(document, true, features);
    JsonValue rewritten = coerce_one_of_to_any_of(document);
    require(!(rewritten.is_object() && rewritten.contains("oneOf") && rewritten["oneOf"].is_array()));
    SchemaSizeCounts counts;
    count_schema_nodes(rewritten, counts);
    require(counts.nodes >= counts.objects + counts.arrays);
    check_schema_size(rewritten);
    for (const JsonValue* working : {&document, &rewritten}) {
      LoadedDocument loaded = load_document(*working, features);
      check_location(loaded.root);
      for (const auto& entry : loaded.definitions) check_location(entry.second);
      lower_string_schemas(loaded.root);
      lower_number_schemas(loaded.root);
      for (const auto& entry : loaded.definitions) {
        lower_string_schemas(entry.second);
        lower_number_schemas(entry.second);
      }
      Schema copy = loaded.root;
      require(copy.location == loaded.root.location && copy.kind == loaded.root.kind);
    }
  } catch (const quarvel::ConstraintError& error) {
    require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
