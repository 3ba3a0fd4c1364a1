// Required names an object never declares become declared properties, so
// that the object lowerings only ever work on declared ones. The value
// schema of such a name is what JSON Schema gives it: the matching
// `patternProperties` schemas (joined in an `allOf` when several match),
// else the `additionalProperties` schema: any value when absent, no value
// ("<required:NAME:unsatisfiable>") when false.
//
// The result borrows the input when every required name is declared, and
// owns a copy with the new properties appended otherwise (required-list
// order, then the rest of the required set in byte order, each once).
// Errors: an invalid pattern, only when some name needs the patterns.
#pragma once

#include <optional>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

struct EffectiveObjectSpec {
  const ObjectSpec* borrowed = nullptr;
  std::optional<ObjectSpec> owned;
  const ObjectSpec& get() const { return owned ? *owned : *borrowed; }
};

EffectiveObjectSpec lower_required_sets(SharedKeyCache& cache, const ObjectSpec& spec);

}  // namespace quarvel::import::json_schema
