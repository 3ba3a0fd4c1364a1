// The fixed-object automaton: the body of a closed object with fixed
// properties and no group conditions, one rule (`json_closed_object_body_N`)
// whose body is a minimized `ExprNFA` over the members' key parts, their
// values and the item separator, read in schema order (optional members may
// be left out, required ones not), then any number of extra entries when one
// is given.
//
// Shape templates: an object without an extra entry is keyed by its
// required flags and the ids that a local symbol table gives its key,
// value and separator symbols (so equal keys and values show); an object of
// a shape seen before in this import reuses that automaton with its own
// symbol list instead of determinizing again.
//
// Statistics, when the context carries them (QUARVEL_PROFILE_COMPILE or
// QUARVEL_PROFILE_COMPILE_SUMMARY): calls, members, template hits and
// misses, and per (members, required) shape the time of each phase. With
// QUARVEL_PROFILE_FIXED_OBJECT_DETAIL exactly "1", a build of 0.5 ms or more
// prints one "fixed_object_slow" line.
//
// `intern_fixed_object_symbol`: equal expressions share one id; ids are
// dense from 0 in order of first appearance.
#pragma once

#include "platform/flat_hash.hpp"

#include <optional>
#include <vector>

#include "grammar/grammar_expr.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/members.hpp"

namespace quarvel::import::json_schema {

struct FixedObjectSymbolTable {
  std::vector<GrammarExpr> symbols;
  platform::FlatHashMap<std::uint64_t, std::vector<std::uint32_t>> labels;  // hash -> ids with that hash
};

std::uint32_t intern_fixed_object_symbol(FixedObjectSymbolTable& table, GrammarExpr expr);

GrammarExpr lower_fixed_object_automaton(SchemaLowerer& lowerer, const std::vector<ObjectMember>& members,
                                         const std::optional<GrammarExpr>& extra_entry);

}  // namespace quarvel::import::json_schema
