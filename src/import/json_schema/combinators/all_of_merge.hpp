// The merges that turn the members of an `allOf` into one schema of one JSON
// kind, so that the conjunction is lowered as that schema instead of member
// by member.
//
// Each merge reads the whole member list and either answers or declines
// (none); it never fails. Members are not resolved: a `$ref` member, and the
// schemas true and false, make every merge decline. Members that contradict
// each other give a schema of kind Never rather than a decline:
//   "<merged-allOf-string-like:empty-length>"           maxLength < minLength
//   "<merged-allOf-object-like:closed-required-conflict>"  a closed spec
//       that lacks a property another closed spec requires.
// Results sit at "<merged-allOf-string-like>", "<merged-allOf-object-like>"
// and "<merged-allOf-array-like>", holding only the merged spec and their
// type. The merges leave out `not` of object- and array-like members, the
// other-kind specs of a member normalized to an object, and the type entries
// other than string of string-like members; what they leave out the merged
// schema does not enforce.
//
// `merge_all_of_members` is the three kind merges in turn (string, object,
// array), the first answer winning.
//
// Callers: the allOf lowering, the distribution over object choices, the
// discriminator and variant merges, reference inlining.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

inline constexpr char MERGED_ALL_OF_STRING_LIKE_LOCATION[] = "<merged-allOf-string-like>";
inline constexpr char MERGED_ALL_OF_EMPTY_LENGTH_LOCATION[] = "<merged-allOf-string-like:empty-length>";
inline constexpr char MERGED_ALL_OF_CLOSED_CONFLICT_LOCATION[] = "<merged-allOf-object-like:closed-required-conflict>";
inline constexpr char MERGED_ALL_OF_ARRAY_LIKE_LOCATION[] = "<merged-allOf-array-like>";

std::optional<Schema> merge_string_like_all_of(const std::vector<Schema>& members);
std::optional<Schema> merge_object_like_all_of(const std::vector<Schema>& members);
std::optional<Schema> merge_array_like_all_of(const std::vector<Schema>& members);
std::optional<ObjectSpec> fold_closed_object_all_of(const std::vector<Schema>& members);
std::optional<Schema> object_like_normal_form(const Schema& member);
const ObjectSpec* closed_object_spec(const Schema& member);
std::optional<Schema> merge_all_of_members(const std::vector<Schema>& members);

}  // namespace quarvel::import::json_schema
