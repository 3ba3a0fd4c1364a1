// The object dispatcher: the `GrammarExpr` of the JSON objects one
// `ObjectSpec` admits, braces included.
//
// In order: required names that are not declared become declared properties;
// `propertyNames` is accepted only as a string pattern (and only without
// `patternProperties`); an object without keywords is `json_object`;
// contradictory property counts match nothing; every declared property
// becomes a member; the entries that are no declared property come from
// `patternProperties` and `additionalProperties` (a closed object of entries
// alone is offered to the pattern maps first); then one object form is
// chosen by the shape: separated body, open prefix rules, required prefix,
// closed prefix rules, fixed-object or counter automaton, entry automaton,
// or the property-dependency automaton.
//
// Declared members are admitted in schema order only. `minProperties` and
// `maxProperties` act only through the flags they set (only the required
// members, at most / at least one optional member) and on objects made of
// entries alone.
//
// The group arguments come from a factored `anyOf` of object branches: a
// set of names of which at least one must appear, and an exclusive group.
//
// Failures are GrammarParse errors with the texts of the dispatcher; those
// of called lowerings pass through.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/members.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_object(SchemaLowerer& lowerer, const ObjectSpec& spec, const std::set<std::string>* at_least_one_names,
                         const ExclusiveGroup* exclusive);
GrammarExpr bounded_entry_repetition(const GrammarExpr& entry, std::uint64_t min_properties,
                                     std::optional<std::uint64_t> max_properties);
GrammarExpr additional_key_expr(SchemaLowerer& lowerer, const std::set<std::string>& fixed_names,
                                const std::vector<std::string>& patterns,
                                const std::optional<std::string>& property_names_pattern);
bool has_long_string_property(const std::vector<std::pair<std::string, Schema>>& properties);

}  // namespace quarvel::import::json_schema
