// Key grammars of the members that are not declared properties: the keys of
// one `patternProperties` entry and the keys of `additionalProperties`.
//
// Every expression here matches one JSON object key, quotes included, and
// the key separator ": ". One rule holds throughout: a generated key
// terminal never admits the literal key of a shared key literal (a property
// or required name of some open or pattern-carrying object of the
// document); such keys are offered as literal keys in alternatives of their
// own, so that no two terminals of the document overlap on them.
//
// - `compile_pattern_properties_regex`: a pattern compiled once per import
//   (the cache is shared with isolated contexts and locked for one lookup,
//   compile and test) and tested anywhere in a key. A refused pattern fails
//   with "invalid patternProperties regex <pattern>: <reason>" at every use.
// - `lower_pattern_property_keys`: the keys one pattern admits minus the
//   object's declared names it matches.
// - `lower_additional_key_colon`: every key minus the declared names and the
//   keys of the object's own patterns, built on the one document-wide
//   terminal JSON_ADDITIONAL_KEY_COLON_SHARED plus per-object add-backs (the
//   switch `share_ap_addback_enabled` and the count of shared key literals
//   choose the add-back form).
//
// Names are memoised per context (see `KeyGrammarCaches`); errors are never
// memoised, and rules added before an error stay.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/key_lists.hpp"

namespace quarvel::import::json_schema {

inline constexpr char SIZE_LIMIT_MARKER[] = "Compiled regex exceeds size limit";

bool compile_pattern_properties_regex(SharedKeyCache& cache, const std::string& pattern, std::string_view key);
std::vector<std::string> literal_names_matching_pattern(SchemaLowerer& lowerer, const std::string& pattern);
GrammarExpr pattern_key_colon_terminal(SchemaLowerer& lowerer, const std::string& pattern);
std::optional<GrammarExpr> pattern_overlap_literals(SchemaLowerer& lowerer, const std::string& pattern);
GrammarExpr lower_pattern_property_keys(SchemaLowerer& lowerer, const std::string& pattern, const NameSet& fixed_names);

GrammarExpr shared_additional_key_colon(SchemaLowerer& lowerer);
GrammarExpr shared_excluded_key_colon(SchemaLowerer& lowerer);
GrammarExpr addback_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                         const std::vector<std::string>& own_patterns);
GrammarExpr local_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                       const std::vector<std::string>& own_patterns);
GrammarExpr lower_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                       const std::vector<std::string>& own_patterns);
GrammarExpr unconstrained_key_colon(const SchemaLowerer& lowerer);

}  // namespace quarvel::import::json_schema
