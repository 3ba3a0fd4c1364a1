// Property dependencies of a closed object with fixed properties: an
// automaton over the members in schema order that remembers exactly which
// members it has read (one layer per member, one slot per subset of the
// members before it) and accepts at the end only the subsets that hold
// every required member and, for each member read, every member it depends
// on. A dependency on a name that is no fixed property forbids its trigger;
// a trigger that is no fixed property is ignored.
//
// The subsets are spelled out, so the member count is limited to
// `MAX_DEPENDENT_PROPERTIES`: 2 x (2^13 - 1) layer states at most.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/members.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::size_t MAX_DEPENDENT_PROPERTIES = 12;

GrammarExpr lower_property_dependencies(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                        const std::map<std::string, std::set<std::string>>& dependent_required);

}  // namespace quarvel::import::json_schema
