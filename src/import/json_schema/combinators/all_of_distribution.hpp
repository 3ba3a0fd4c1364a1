// An `allOf` of object members one of which offers a choice of object
// branches, rewritten as a choice of `allOf`s, one per branch.
//
// - `distribute_all_of_over_choice`: the choice member holds an `anyOf` or a
//   `oneOf` and nothing else that constrains a value (an object type at
//   most); every branch takes its place in a copy of the member list, at
//   "<distributed-allOf-anyOf>".
// - `distribute_all_of_over_nested_object_choice`: the choice member is an
//   object node with its own object keywords beside the choice; every branch
//   is joined with the other members and with that object part, at
//   "<distributed-allOf-nested-object-choice>", after a check that the
//   pieces agree on `additionalProperties` and on every property they share.
//
// Both answer none when the shape is not met; the caller goes on with its
// other strategies. Every member other than the choice must be object-like
// (`object_like_normal_form`), following at most four references; a
// reference that does not resolve throws its error.
//
// Callers: the allOf lowering, reference inlining.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr char DISTRIBUTED_NESTED_CHOICE_LOCATION[] = "<distributed-allOf-nested-object-choice>";
inline constexpr int OBJECT_LIKE_REF_LOOKUPS = 4;

struct DistributedChoice {
  bool from_one_of = false;
  std::vector<Schema> branches;
};

bool object_like_through_refs(const SchemaLowerer& lowerer, const Schema& schema);
std::optional<Schema> resolve_object_like(const SchemaLowerer& lowerer, const Schema& schema);
std::optional<DistributedChoice> distribute_all_of_over_choice(const SchemaLowerer& lowerer,
                                                               const std::vector<Schema>& members);
std::optional<DistributedChoice> distribute_all_of_over_nested_object_choice(const SchemaLowerer& lowerer,
                                                                             const std::vector<Schema>& members);

}  // namespace quarvel::import::json_schema
