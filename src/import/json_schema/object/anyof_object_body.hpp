// One object body for an `anyOf` over closed object variants: a single
// automaton over member symbols that reads the member sequence of any one
// variant, instead of a choice between whole objects.
//
// The language of the body: a possibly empty list of members separated by
// the item separator, taken from one variant in that variant's member order,
// optional members skippable, required ones not. The empty object is read
// exactly when some variant has no required member.
//
// Two constructions: the merged one, tried first when the first variant
// shares a member (same name, equal value) with every other variant, walks
// all variants together and reads a shared member once; the per-variant one
// walks each variant on its own. Each stops beyond `ANYOF_OBJECT_BODY_MAX_KEYS`
// construction keys; when both do, or the list is empty, the answer is none
// and the caller lowers the `anyOf` its own way. Lists whose variant indices
// or member positions do not fit the 16-bit construction keys are answered
// none as well, before any work.
//
// The rule is named "json_anyof_object_body_<n>"; nothing else is added.
// Called by the object-variant entries (object_variants.hpp) and shared with
// the discriminated body (discriminated_anyof.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/automaton_helpers.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::size_t ANYOF_OBJECT_BODY_MAX_KEYS = 4096;
// Construction keys hold variant indices and member positions as u16.
inline constexpr std::size_t ANYOF_OBJECT_BODY_MAX_VARIANTS = 65535;
inline constexpr std::size_t ANYOF_OBJECT_BODY_MAX_MEMBERS = 65535;

// One declared property of a variant, in schema order.
struct VariantMember {
  std::string name;
  Schema schema;
  // Two members whose keys are both present and equal have equal values.
  std::optional<std::string> value_key;
  GrammarExpr value;
  bool required = false;
};

struct ClosedVariant {
  std::vector<VariantMember> members;
  bool untyped = false;
};

bool variant_values_equal(const VariantMember& a, const VariantMember& b);
// Indices of the members reachable from `position`: up to and including the
// first required one.
std::vector<std::size_t> reachable_members(const std::vector<VariantMember>& members, std::size_t position);
bool required_at_or_after(const std::vector<VariantMember>& members, std::size_t position);

std::optional<GrammarExpr> lower_anyof_object_body(SchemaLowerer& lowerer, const std::vector<ClosedVariant>& variants,
                                                   bool accept_non_objects);

// The braces around the finished, minimized automaton added as rule
// "json_anyof_object_body_<n>", and the non-object values beside it when
// `accept_non_objects` is set. Start state 0, accepting state 1.
GrammarExpr emit_anyof_object_body(SchemaLowerer& lowerer, ExprNFABuilder builder, bool accept_non_objects);

}  // namespace quarvel::import::json_schema
