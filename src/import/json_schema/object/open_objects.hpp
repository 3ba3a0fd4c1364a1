// Open objects built from plain rules, no automaton: declared members in
// schema order, then any number of free entries (members that are not
// declared properties); free entries never come before or between declared
// members.
//
// - `lower_open_object_prefix`: no member required; one prefix rule per
//   possible last member (`json_open_object_prefix_N`, as in the closed
//   prefix form) and one rule for a non-empty run of free entries
//   (`json_open_object_free_nonempty_N`).
// - `lower_open_object_with_required_prefix`: the first `leading` members are
//   exactly the required ones; then any in-order selection of the optional
//   members, then free entries.
//
// Neither fails; a `leading` count outside 1..n is a broken invariant.
#pragma once

#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/members.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_open_object_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                     const GrammarExpr& free_entry);
GrammarExpr lower_open_object_with_required_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                                   std::size_t leading, const GrammarExpr& free_entry);

}  // namespace quarvel::import::json_schema
