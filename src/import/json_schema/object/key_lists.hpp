// Lists of key expressions and key regular expressions that the object key
// grammars are assembled from, and the add-back switch.
//
// A key expression is `lower_literal_key` of one name with an empty prefix:
// the quoted name and the key separator. Name sets are ascending by bytes;
// name lists keep their order.
//
// `share_ap_addback_enabled` reads QUARVEL_JSON_SCHEMA_SHARE_AP_ADDBACK at
// every call (so two imports may differ): unset or not UTF-8 is on; trimmed
// of white space and ASCII lower-cased, "", "0", "no", "off" and "false" are
// off; anything else is on.
//
// `pattern_key_colon_regex` (also `key_colon_regex`): a quote, the pattern
// translated over JSON-escaped key content, a quote, ": ". Its one failure
// is the translation's error, passed on.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {

using NameSet = std::set<std::string>;

bool share_ap_addback_enabled();
bool share_ap_addback_word(const std::optional<std::string>& value);
std::string pattern_key_colon_regex(const SchemaLowerer& lowerer, std::string_view pattern);
std::vector<GrammarExpr> literal_keys_excluding(const SchemaLowerer& lowerer, const std::vector<std::string>& names,
                                                const NameSet* excluded);
std::vector<GrammarExpr> literal_keys_of_common_names(const SchemaLowerer& lowerer, const NameSet& names,
                                                      const NameSet* other);
std::vector<GrammarExpr> literal_keys_of_set(const SchemaLowerer& lowerer, const NameSet& names);
std::vector<GrammarExpr> char_content_exprs(std::string_view text);

}  // namespace quarvel::import::json_schema
