// Closed objects with fixed properties, in three forms. Every form admits
// the declared members in schema order only (an optional member may be left
// out, a required one never, and none may come before one listed earlier);
// extra entries, where a form has them, only follow the last declared
// member. The result is always "{" body "}"; the rules are added to the
// context.
//
// - `lower_closed_object_prefix`: one rule per possible last member
//   (`json_closed_object_prefix_N`), no automaton; for objects with a very
//   long string property.
// - `lower_closed_object_body`: without group flags the fixed-object
//   automaton; with them a counter automaton over whole members that tracks
//   whether a member was read, whether one of the at-least-one set was, and
//   whether one of the exclusive set was (at most one ever is).
// - `lower_closed_object_with_entries`: an automaton over the members
//   followed by any number of entries, each entry any alternative of one
//   entry expression; keys are read as the finer symbols of `key_symbols`.
//
// None of them fails.
#pragma once

#include <optional>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/members.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_closed_object_prefix(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members);
GrammarExpr lower_closed_object_body(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                     const std::optional<GrammarExpr>& extra_entry, bool require_at_least_one,
                                     bool exactly_one);
GrammarExpr lower_closed_object_with_entries(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                             const std::vector<GrammarExpr>& entries);

// The prefix rules P1..Pn shared with the open prefix form: rule Pk holds
// the member lists that end with member k-1. Returns their names in order.
std::vector<std::string> add_member_prefix_rules(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                                 const std::string& prefix);
// The finished automaton as rule `json_closed_object_body_N`, braced.
GrammarExpr emit_object_automaton(SchemaLowerer& lowerer, grammar::ExprNFABuilder builder);

}  // namespace quarvel::import::json_schema
