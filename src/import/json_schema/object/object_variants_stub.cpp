// Until the object-variant bodies are in this build every entry declines,
// so callers take their general strategies.
#include "import/json_schema/object/object_variants.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> lower_object_anyof_closed_variants(SchemaLowerer&, const std::vector<Schema>&, bool) {
  return std::nullopt;
}
std::optional<GrammarExpr> lower_object_anyof_discriminated(SchemaLowerer&, const std::vector<Schema>&) {
  return std::nullopt;
}
std::optional<GrammarExpr> lower_ordered_discriminator(SchemaLowerer&, const std::vector<Schema>&) {
  return std::nullopt;
}

}  // namespace quarvel::import::json_schema
