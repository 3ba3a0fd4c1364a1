// One object body for an `anyOf` over object variants that may be open:
// declared members, pattern-property members and additional members.
//
// `lower_discriminator_anyof` takes one of two forms:
// - the fast path, when every variant is an open object of exactly two
//   required members, the same names in the same order, the first a
//   one-element string `enum` that differs per variant: an alternation keyed
//   by that string, then any further members whose keys are not the first
//   variant's names (rule "json_discriminator_anyof_object_body_<n>"). Its
//   member order is fixed. Switched off by the presence of
//   QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH (read at every call), by
//   `accept_non_objects` and by a single variant.
// - the open-variant automaton (rule "json_anyof_object_body_<n>"): per
//   variant its declared members in schema order, optional ones skippable,
//   then any pattern-property members, then any additional members. A
//   catch-all variant (open, nothing required) tracks its one required
//   counterpart and gives up acceptance where that variant accepts the same
//   members, so that an object is read by one path only; the union of the
//   variants' languages is unchanged by the tracking.
// The automaton stops beyond `ANYOF_OBJECT_BODY_MAX_KEYS` construction keys,
// and lists that do not fit its 16-bit keys are not tried: the answer is
// then none, as for an empty list. Errors of the additional-key grammar are
// thrown unchanged.
//
// Called by `lower_object_anyof_discriminated` (object_variants.hpp).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import/json_schema/object/anyof_object_body.hpp"

namespace quarvel::import::json_schema {

struct ObjectVariant {
  std::vector<VariantMember> members;
  // Per `patternProperties` entry: its key grammar followed by its value.
  std::vector<GrammarExpr> pattern_members;
  // The entries themselves (their patterns are excluded from additional keys).
  std::vector<std::pair<std::string, Schema>> pattern_list;
  // None for `additionalProperties` false, json_value when absent.
  std::optional<GrammarExpr> additional;
  std::set<std::string> property_names;
  bool untyped = false;
};

// Open: no pattern entries and any value for additional members.
bool is_open_variant(const ObjectVariant& variant);
// The one open variant with required string-like members that an open
// variant without required members is tracked against; none unless exactly
// one qualifies.
std::optional<std::size_t> sole_required_open_counterpart(const std::vector<ObjectVariant>& variants, std::size_t index);

std::optional<GrammarExpr> lower_discriminator_anyof(SchemaLowerer& lowerer, const std::vector<ObjectVariant>& variants,
                                                     bool accept_non_objects);

}  // namespace quarvel::import::json_schema
