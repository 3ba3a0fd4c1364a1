// Fuzz target of the JSON Schema loader: any byte string is read as JSON,
// scanned, rewritten, counted and loaded (definitions, fragment ids,
// reference targets, root), or fails with a GrammarParse ConstraintError.
// The number specs of the root and the definitions are lowered too.
// Loaded locations must start at the root or a synthetic tag, and a rewritten
// document must hold no array-valued `oneOf` keyword at its top. Any other
// exception, a sanitizer report or a stack overflow is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/number.hpp"
#include "import/json_schema/prepass.hpp"
#include "import/json_schema/preflight.hpp"
#include "platform/errors.hpp"

#include "grammar_text_checks.hpp"

namespace {

using namespace quarvel::import::json_schema;
using quarvel::fuzz::require;

void check_location(const Schema& schema) {
  require(!schema.location.empty() && (schema.location.front() == '#' || schema.location.front() == '<'));
  require(schema.kind != SchemaKind::Node || schema.node);
}

// Number specs lower for both types to an expression or a GrammarParse refusal.
void lower_numbers(const Schema& schema) {
  if (schema.kind != SchemaKind::Node || !schema.node->number_spec) return;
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
      lower_numbers(loaded.root);
      for (const auto& entry : loaded.definitions) {
        check_location(entry.second);
        lower_numbers(entry.second);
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
