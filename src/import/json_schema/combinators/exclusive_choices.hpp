// Two anyOf shapes over object branches that lower as one object in which a
// few properties exclude each other, instead of as a choice between whole
// objects.
//
// - `mutually_exclusive_property_pair`: two branches, each declaring one
//   property and forbidding (through `not` {required [..]}) the other's.
// - `exclusive_variant_object`: closed branches that agree on their common
//   members and add at most one member each.
//
// Both read the anyOf node and answer none when its shape does not match;
// neither fails. The answer admits exactly the objects the anyOf admits:
// every member is optional and at most one exclusive member may appear, so
// `exactly_one` is never set (an object with none of the exclusive members
// satisfies every branch here). Branch specs carrying any other object
// keyword (counts, `propertyNames`, dependencies) decline, since the one
// merged object could not keep them per branch.
//
// Caller: the anyOf dispatch, after the object-variant forms declined.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "import/json_schema/load.hpp"

namespace quarvel::import::json_schema {

struct ExclusivePropertyChoice {
  ObjectSpec spec;
  std::set<std::string> exclusive_names;
  bool exactly_one = false;
};

std::optional<ExclusivePropertyChoice> mutually_exclusive_property_pair(const SchemaNode& node);
std::optional<ExclusivePropertyChoice> exclusive_variant_object(const SchemaNode& node);

}  // namespace quarvel::import::json_schema
