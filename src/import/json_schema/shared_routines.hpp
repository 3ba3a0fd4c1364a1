// Small routines that the loader and the combinator and object lowerings
// share, beside `schema_error` and `node_is_unconstrained` (load.hpp).
// None of them fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

inline constexpr char MERGED_ALL_OF_OBJECT_LIKE_LOCATION[] = "<merged-allOf-object-like>";

// A Node with `types` [Object] and nothing else.
Schema merged_object_like_schema();
// The combinator side's name for it.
inline Schema merged_object_type_node() { return merged_object_like_schema(); }
// The JSON text of the empty string, used when writing a literal fails.
std::string empty_json_string_text();
std::string invalid_format_regex_error(const StringSpec& spec, std::string_view regex_error);
// Walking both lists in step from `start`: whether some pair of names differs.
bool names_differ_pairwise(const std::vector<std::pair<std::string, Schema>>& a,
                           const std::vector<std::pair<std::string, Schema>>& b, std::size_t start);
// Whether some name of the sequence is the name of no entry (an empty list:
// whether the sequence has any name at all).
bool some_name_not_listed(const std::vector<std::string>& names,
                          const std::vector<std::pair<std::string, Schema>>& properties);

}  // namespace quarvel::import::json_schema
