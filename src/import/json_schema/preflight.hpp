// The preflight of the JSON Schema import: refuses, before anything is
// loaded, documents too large to lower in reasonable time.
//
// `check_schema_size` reads QUARVEL_JSON_SCHEMA_ALLOW_LARGE and
// QUARVEL_JSON_SCHEMA_MAX_NODES afresh at every import (unlike the settings
// of the registry) and counts the raw document in one linear walk; the
// counters saturate and never wrap. A count equal to the limit passes.
// In compatibility mode the overlapping-`patternProperties` check runs first
// (`preflight_pattern_properties`, a seam that passes until the derivative
// engine is wired in).
#pragma once

#include <cstdint>

#include "import/json_schema/json_value.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::uint64_t DEFAULT_SCHEMA_NODE_LIMIT = 100000;

struct SchemaSizeCounts {
  std::uint64_t nodes = 0;
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t refs = 0;
  std::uint64_t definitions = 0;
  std::uint64_t any_of_branches = 0;
  std::uint64_t one_of_branches = 0;
  std::uint64_t all_of_branches = 0;
};

// Throws a GrammarParse `ConstraintError` with the refusal text.
void check_schema_size(const JsonValue& document);
void count_schema_nodes(const JsonValue& document, SchemaSizeCounts& counts);
void preflight_pattern_properties(const JsonValue& document);
bool pattern_preflight_exempt(const JsonValue& document);

}  // namespace quarvel::import::json_schema
