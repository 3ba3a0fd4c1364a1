#include "import/json_schema/combinators/branch_list.hpp"

#include <set>

#include "import/json_schema/combinators/ref_inlining.hpp"

namespace quarvel::import::json_schema {
bool reference_leads_back(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key) {
  std::set<std::string> visited;
  return ref_reaches_key(lowerer, schema, key, visited);
}

}  // namespace quarvel::import::json_schema
