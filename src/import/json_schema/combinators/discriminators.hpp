// Object branches of anyOf and oneOf told apart by a discriminator (one
// required property holding a different string constant per branch), and
// the merging of object variants that differ in one property only.
//
// - `object_discriminator`: the one required, declared property of a spec
//   whose schema pins one string.
// - `branches_share_discriminator`: the branches are pairwise disjoint
//   through one discriminator name with distinct values.
// - `variant_object_spec`: the object spec of a branch that constrains
//   objects only (an `allOf` of closed objects folded first).
// - `merge_closed_variants`: specs of one shape that differ in at most one
//   property become one spec: differing required string constants become an
//   `enum`, differing object schemas merge recursively. The result admits
//   exactly the union of the variants, since every other member, the
//   required set and the extra-entry rule are the same in all of them.
// - `pure_object_branches`: two or more plain open objects that only
//   declare properties, none common to all (the caller lowers these as any
//   object: a deliberate widening).
// - `merge_closed_variant_branches` / `merge_same_shape_object_branches`:
//   the oneOf forms; the second also merges a differing column that is no
//   constant as the anyOf of its schemas.
// - `merge_all_of_only_branch`: a branch that holds only an `allOf` of
//   object-like members becomes their merge.
//
// Answers are none (not applicable) when the shape does not match; errors
// (unresolvable references) are thrown as GrammarParse errors. References
// are followed with a visited set, so a reference cycle declines instead of
// looping.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

struct Discriminator {
  std::string name;
  std::string value;
};

struct MergedVariant {
  ObjectSpec spec;
  int differing = 0;  // 0 or 1
};

bool required_within_properties(const ObjectSpec& spec);
std::optional<Discriminator> object_discriminator(const ObjectSpec& spec);
bool branches_share_discriminator(const std::vector<Schema>& branches);
std::optional<ObjectSpec> variant_object_spec(const Schema& schema);
std::optional<MergedVariant> merge_closed_variants(const std::vector<const ObjectSpec*>& specs,
                                                   bool allow_constant_enum);
bool pure_object_branches(const std::vector<Schema>& branches);

std::optional<ObjectSpec> merge_closed_variant_branches(const SchemaLowerer& lowerer,
                                                        const std::vector<Schema>& branches);
std::optional<ObjectSpec> merge_same_shape_object_branches(const SchemaLowerer& lowerer,
                                                           const std::vector<Schema>& branches);
Schema merge_all_of_only_branch(const Schema& branch);

// The schema a reference chain ends at; none for a cycle. Errors of
// `resolve_local_ref` are thrown.
const Schema* follow_refs(const SchemaLowerer& lowerer, const Schema& schema);

}  // namespace quarvel::import::json_schema
