#include "import/json_schema/shared_routines.hpp"

#include "platform/flat_hash.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {

Schema merged_object_like_schema() {
  SchemaNode node;
  node.types = std::vector<JsonType>{JsonType::Object};
  return schema_with_node_at(MERGED_ALL_OF_OBJECT_LIKE_LOCATION, std::move(node));
}

std::string empty_json_string_text() { return "\"\""; }

std::string invalid_format_regex_error(const StringSpec& spec, std::string_view regex_error) {
  std::string text = "invalid recognized string format regex ";
  text += spec.format.value_or("");
  text += ": ";
  text += regex_error;
  return text;
}

bool names_differ_pairwise(const std::vector<std::pair<std::string, Schema>>& a,
                           const std::vector<std::pair<std::string, Schema>>& b, std::size_t start) {
  if (a.size() != b.size()) internal_stop("names_differ_pairwise on lists of different lengths");
  for (std::size_t i = start; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return true;
  }
  return false;
}

bool some_name_not_listed(const std::vector<std::string>& names,
                          const std::vector<std::pair<std::string, Schema>>& properties) {
  // A set keeps the test linear for wide objects.
  platform::FlatHashSet<std::string_view> listed;
  listed.reserve(properties.size());
  for (const auto& entry : properties) listed.insert(entry.first);
  for (const std::string& name : names) {
    if (!listed.contains(name)) return true;
  }
  return false;
}

}  // namespace quarvel::import::json_schema
