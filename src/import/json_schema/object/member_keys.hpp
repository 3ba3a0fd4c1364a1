// Keys of object members, and the split of a value expression around one
// referenced name.
//
// - `lower_member_key`: the key of a member whose value opens with the byte
//   `c` ("{" or "["), that byte swallowed into the key: with literal
//   terminals split, the literal key and a one-byte literal; otherwise one
//   regular expression of exactly ", "? + the JSON text of the name + ": " +
//   c, every character escaped for the regex engine. A prefix other than ""
//   and ", " stays a literal in front.
// - `remove_ref_alternative`: the expression (consumed) without its
//   top-level references to `name`, looking at the expression itself and at
//   the alternatives of a top-level alternation only.
#pragma once

#include <string_view>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_member_key(const SchemaLowerer& lowerer, std::string_view prefix, std::string_view name, char c);

struct RefRemoval {
  enum class Outcome : std::uint8_t { Rest, AllRemoved, NotPresent };
  Outcome outcome = Outcome::NotPresent;
  GrammarExpr rest;  // Outcome::Rest only

  bool present() const { return outcome != Outcome::NotPresent; }
};

RefRemoval remove_ref_alternative(GrammarExpr expr, std::string_view name);

}  // namespace quarvel::import::json_schema
