// References made visible to the combinator paths: copies of schemas in
// which a `$ref` that hides an object (a branch, an `allOf` member) is
// replaced by a prepared copy of its target, and the questions those paths
// ask through references.
//
// Recursion is never unrolled. A target that reaches its own reference again
// (`ref_reaches_key`) is replaced only by its distributed form (its `allOf`
// spread over its one choice member), else the reference stays; and while a
// target is being inlined, a reference to it met inside stays a reference.
// Inlining goes at most `MAX_REF_INLINING_DEPTH` targets deep, deeper
// references stay references, and it copies at most
// `MAX_INLINED_SCHEMA_NODES` schema nodes per import, beyond which it fails
// with a GrammarParse error naming the limit: a document whose definitions
// refer to each other many times over cannot make the copies grow without
// bound.
//
// Rewrites keep every constraint: a one-branch `anyOf`, an `allOf` target or
// a distributed form is taken in place of its schema only when nothing else
// stands beside it (no `not`, no other combinator).
//
// Errors of reference parsing and resolution are thrown unchanged. Every
// walk through references follows each reference key once (cycles answer
// "not shown") and runs on an explicit stack, so long reference chains do
// not exhaust a small thread stack.
//
// Callers: the allOf, anyOf and oneOf lowerings.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::size_t MAX_REF_INLINING_DEPTH = 16;
inline constexpr std::uint64_t MAX_INLINED_SCHEMA_NODES = 1'000'000;
inline constexpr char ALL_OF_SIBLINGS_LOCATION[] = "<allOf-siblings>";
inline constexpr char SINGLE_ANY_OF_SIBLINGS_LOCATION[] = "<single-anyOf-siblings>";
inline constexpr char COMBINED_REQUIRED_CHOICES_LOCATION[] = "<combined-required-choices>";
inline constexpr std::uint64_t MAX_REQUIRED_CHOICE_COMBINATIONS = 4096;

Schema normalize_all_of_member(SchemaLowerer& lowerer, const Schema& member);
// A reference member becomes `expand_ref_siblings` of it; any other member a
// copy of itself.
Schema expand_nested_all_of_member(SchemaLowerer& lowerer, const Schema& member);
Schema expand_ref_siblings(SchemaLowerer& lowerer, const std::string& text, const Schema& ref_schema);
// Whether a reference with `key` occurs in the schema or in what it
// reaches, following other references (each key once through `visited`).
bool ref_reaches_key(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key,
                     std::set<std::string>& visited);
// Whether the schema is shown to accept no value of the primitive `family`
// (Boolean, String, Number or Integer); integral numbers are integers. The
// walk of the oneOf checks (`target_excludes_family`) keeps its own set of
// references in progress; `visited` is left as it was given.
bool ref_target_disjoint_from_family(const SchemaLowerer& lowerer, const Schema& schema, JsonType family,
                                     std::set<std::string>& visited);
const ObjectSpec* branch_object_spec(const SchemaLowerer& lowerer, const Schema& branch);
std::optional<ObjectSpec> merge_object_members_through_refs(const SchemaLowerer& lowerer,
                                                            const std::vector<Schema>& members);
struct RequiredChoiceMerge {
  ObjectSpec spec;
  std::set<std::string> names;  // at least one of them must appear
};
std::optional<RequiredChoiceMerge> merge_required_choice_members(const SchemaLowerer& lowerer,
                                                                 const std::vector<Schema>& members);
// Two or more members that each require at least one name of their own
// group (an `anyOf` of one-name `required` lists) become one `anyOf` member,
// at "<combined-required-choices>", whose branches require one name of every
// group: the choice forms enforce one such member, and the product of the
// groups says what the members say together. Branches that require more
// than another are dropped. The product above
// `MAX_REQUIRED_CHOICE_COMBINATIONS` branches fails with a ValueError that
// names the limit, before any branch is built. Fewer than two groups: the
// members come back as they were.
std::vector<Schema> combine_required_choice_groups(std::vector<Schema> members);
// `normalize_all_of_member` over every branch, four times.
std::vector<Schema> expand_branch_refs(SchemaLowerer& lowerer, std::vector<Schema> branches);
std::optional<ObjectSpec> merge_single_anyof_siblings(const SchemaLowerer& lowerer, const SchemaNode& node);
bool has_unconstrained_object_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches);

// The same operations under the names the reference and branch Parts give them.
inline Schema inline_ref_target(SchemaLowerer& lowerer, const std::string& text, const Schema& ref_schema) {
  return expand_ref_siblings(lowerer, text, ref_schema);
}
inline bool schema_references_ref(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key,
                                  std::set<std::string>& visited) {
  return ref_reaches_key(lowerer, schema, key, visited);
}
inline bool schema_excludes_primitive(const SchemaLowerer& lowerer, const Schema& schema, JsonType kind,
                                      std::set<std::string>& visited) {
  return ref_target_disjoint_from_family(lowerer, schema, kind, visited);
}
inline std::vector<Schema> expand_anyof_branch_refs(SchemaLowerer& lowerer, std::vector<Schema> branches) {
  return expand_branch_refs(lowerer, std::move(branches));
}
inline std::optional<ObjectSpec> single_anyof_object_with_siblings(const SchemaLowerer& lowerer,
                                                                   const SchemaNode& node) {
  return merge_single_anyof_siblings(lowerer, node);
}
inline std::optional<ObjectSpec> merge_object_allof_with_ref(const SchemaLowerer& lowerer,
                                                             const std::vector<Schema>& members) {
  return merge_object_members_through_refs(lowerer, members);
}
inline std::optional<RequiredChoiceMerge> merge_object_allof_with_required_choice(const SchemaLowerer& lowerer,
                                                                                 const std::vector<Schema>& members) {
  return merge_required_choice_members(lowerer, members);
}

}  // namespace quarvel::import::json_schema
