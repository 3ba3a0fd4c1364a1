#include "import/json_schema/object/object_variants.hpp"

namespace quarvel::import::json_schema {

std::optional<GrammarExpr> lower_ordered_discriminator(SchemaLowerer&, const std::vector<Schema>&) {
  return std::nullopt;
}

}  // namespace quarvel::import::json_schema
