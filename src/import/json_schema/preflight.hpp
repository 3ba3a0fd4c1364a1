// The preflight of the JSON Schema import: refuses, before anything is
// loaded, documents too large to lower in reasonable time.
//
// `check_schema_size` reads QUARVEL_JSON_SCHEMA_ALLOW_LARGE and
// QUARVEL_JSON_SCHEMA_MAX_NODES afresh at every import (unlike the settings
// of the registry) and counts the raw document in one linear walk; the
// counters saturate and never wrap. A count equal to the limit passes.
// In compatibility mode the overlapping-`patternProperties` check runs first,
// before QUARVEL_JSON_SCHEMA_ALLOW_LARGE is looked at: every pair of patterns
// of one `patternProperties` object must name disjoint key sets, as the
// emptiness test of platform/regex/emptiness.hpp decides within
// `PATTERN_DISJOINTNESS_WORK_LIMIT` states; a pair it cannot decide fails as
// well. A `patternProperties` object anywhere with members named
// additionalProperties and type switches the check off for the document.
// Patterns are compiled in document order and the pairs tried in order
// (first pattern before second) only once every pattern has compiled.
// The pairs are quadratic in the patterns of one object, so one document's
// check also stops, undecided, once its pairs have cost
// `PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT` units (the states explored and the
// derivatives taken, plus `PATTERN_PAIR_BASE_COST` for each pair's set-up).
#pragma once

#include <cstdint>
#include <string_view>

#include "import/json_schema/json_value.hpp"
#include "platform/regex/emptiness.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::uint64_t DEFAULT_SCHEMA_NODE_LIMIT = 100000;
inline constexpr std::uint64_t PATTERN_DISJOINTNESS_WORK_LIMIT = 10000;
inline constexpr std::uint64_t PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT = 250000;
inline constexpr std::uint64_t PATTERN_PAIR_BASE_COST = 10;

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
// Takes the value of one `patternProperties` member. `work_left` is what
// remains of the document's work limit; the pairs tried take from it.
void check_pattern_pair_disjoint(const JsonValue& pattern_properties);
void check_pattern_pair_disjoint(const JsonValue& pattern_properties, std::uint64_t& work_left);
// The pattern after `expand_ecma_shorthand_classes`, added to `builder`; the
// error names the pattern as written.
platform::regex::ExpressionHandleResult compile_preflight_pattern(platform::regex::ExpressionBuilder& builder,
                                                                  std::string_view pattern);

}  // namespace quarvel::import::json_schema
