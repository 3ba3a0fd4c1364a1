/*
 * Lowers a `oneOf` node by trying compact object forms first and falling back to one alternative
 * per branch. `lower_one_of` starts with a check that primitive branches overlap neither each
 * other nor the targets of references; `ExclusionWalk` answers the second question and says no
 * when it cannot tell. The node's other keywords are then conjoined into the branches. Merges of
 * the whole branch list come before the discriminated form, which rebuilds every branch as a base
 * and a variant, and an attempt whose shape does not fit answers none and hands over to the next.
 */
#include "import/json_schema/combinators/one_of.hpp"

#include <cmath>
#include <set>
#include <string>

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/lower_object.hpp"
#include "import/json_schema/object/object_variants.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr std::string_view ONE_OF_NOT_MESSAGE = "not is only supported for mutually exclusive object-property anyOf branches";
constexpr std::string_view REF_NOT_DISJOINT =
    "oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches";
constexpr std::string_view INLINE_NOT_DISJOINT =
    "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint";

// Reaching either bound makes the answer `false`: the first limits the references open on one
// chain, the second the schemas visited by one `ExclusionWalk`.
constexpr std::size_t EXCLUSION_MAX_DEPTH = 128;
constexpr std::size_t EXCLUSION_MAX_STEPS = 4096;

bool is_primitive_family(JsonType type) {
  return type == JsonType::Boolean || type == JsonType::String || type == JsonType::Number ||
         type == JsonType::Integer;
}

// The kinds of a JSON value among the primitive families. A float of
// integral value is an integer to a validator, so it counts as one.
bool value_of_family(const JsonValue& value, JsonType family) {
  switch (family) {
    case JsonType::Boolean: return value.is_boolean();
    case JsonType::String: return value.is_string();
    case JsonType::Number: return value.is_number();
    case JsonType::Integer:
      if (value.is_number_integer()) return true;
      if (value.is_number_float()) {
        // 2.0 passes and 2.5 does not. The finiteness test is needed because an infinity equals
        // its own floor.
        double number = value.get<double>();
        return std::isfinite(number) && std::floor(number) == number;
      }
      return false;
    default: return false;
  }
}

// Number and integer overlap in both directions: a node typed integer still admits some numbers,
// and one typed number admits the integers.
bool types_admit_family(const std::vector<JsonType>& types, JsonType family) {
  for (JsonType type : types) {
    if (type == family) return true;
    bool numeric = family == JsonType::Number || family == JsonType::Integer;
    if (numeric && (type == JsonType::Number || type == JsonType::Integer)) return true;
  }
  return false;
}

// Proves that a schema admits no value of `family`. `true` is a proof, while `false` also covers
// everything undecided, so a caller that demands exclusion errs towards refusing the schema.
// `in_progress` holds the references open on the current chain; `steps` counts over the whole walk
// and is not reset between branches.
struct ExclusionWalk {
  const SchemaLowerer& lowerer;
  JsonType family;
  std::set<std::string> in_progress;
  std::size_t steps = 0;

  bool all_exclude(const std::vector<Schema>& list) {
    for (const Schema& member : list) {
      if (!excludes(member)) return false;
    }
    return true;
  }

  bool excludes_node(const SchemaNode& node) {
    // The tests run from the most decisive keyword down. A `const` settles the question alone,
    // because no other value can match the node.
    if (node.const_value) return !value_of_family(*node.const_value, family);
    if (node.enum_values) {
      // An `enum` without a value of the family is proof enough, but one that has such a value is
      // not the final answer: `enum` ["a", 1] with `types` [integer] still excludes String through
      // the types below.
      bool any = false;
      for (const JsonValue& value : *node.enum_values) any = any || value_of_family(value, family);
      if (!any) return true;
    }
    if (node.types) return !types_admit_family(*node.types, family);
    // One excluding member suffices here, since a value must satisfy all of them; a choice needs
    // every branch to exclude the family.
    for (const Schema& member : node.all_of) {
      if (excludes(member)) return true;
    }
    if (!node.any_of.empty()) return all_exclude(node.any_of);
    if (!node.one_of.empty()) return all_exclude(node.one_of);
    return false;
  }

  bool excludes(const Schema& schema) {
    if (++steps > EXCLUSION_MAX_STEPS) return false;
    switch (schema.kind) {
      case SchemaKind::Never: return true;
      case SchemaKind::Any: return false;
      case SchemaKind::Node: return excludes_node(*schema.node);
      case SchemaKind::Ref: break;
    }
    // A reference already open on this chain is a cycle and proves nothing, so it answers `false`
    // just as the depth bound does.
    if (in_progress.size() >= EXCLUSION_MAX_DEPTH || !in_progress.insert(schema.ref).second) return false;
    bool answer = excludes(resolve_local_ref(lowerer, schema.ref));
    // Closing the reference lets a sibling branch follow the same target again; left in the set, a
    // definition used twice would look like a cycle.
    in_progress.erase(schema.ref);
    return answer;
  }
};

// The primitive family of an inline branch, or none.
std::optional<JsonType> primitive_inline_family(const Schema& branch) {
  if (!branch.is_node()) return std::nullopt;
  const SchemaNode& node = *branch.node;
  // With one of these keywords the branch is more than a plain primitive, so it is given no
  // family.
  if (node.object_spec || node.array_spec || has_combinators(node) || node.not_schema) return std::nullopt;
  if (node.types && node.types->size() == 1 && is_primitive_family(node.types->front())) return node.types->front();
  if (node.const_value) {
    const JsonValue& value = *node.const_value;
    if (value.is_boolean()) return JsonType::Boolean;
    if (value.is_string()) return JsonType::String;
    // The float test has to precede the general number test. A `const` of 2.0 becomes Number here
    // and 2 becomes Integer, which `check_primitives_beside_refs` treats as overlapping anyway.
    if (value.is_number_float()) return JsonType::Number;
    if (value.is_number()) return JsonType::Integer;
  }
  return std::nullopt;
}

// A branch of one structured kind: it takes no primitive family.
bool structured_inline_branch(const Schema& branch) {
  if (!branch.is_node() || !branch.node->types) return false;
  return types_all(*branch.node, JsonType::Object) || types_all(*branch.node, JsonType::Array) ||
         types_all(*branch.node, JsonType::Null);
}

bool numeric(JsonType type) { return type == JsonType::Number || type == JsonType::Integer; }

// Applies only when the list holds a reference and a primitive branch together. It either returns
// silently or fails the import; it changes nothing.
void check_primitives_beside_refs(const SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  if (branches.size() < 2) return;
  bool has_ref = false;
  for (const Schema& branch : branches) has_ref = has_ref || branch.is_ref();
  if (!has_ref) return;
  std::vector<std::pair<JsonType, const Schema*>> families;
  for (const Schema& branch : branches) {
    if (branch.is_ref()) continue;
    if (auto family = primitive_inline_family(branch)) {
      families.emplace_back(*family, &branch);
    } else if (!structured_inline_branch(branch)) {
      // An inline branch that is neither primitive nor of one structured kind, such as an `enum`
      // without types, switches the check off for the whole list.
      return;
    }
  }
  if (families.empty()) return;
  for (const Schema& branch : branches) {
    if (!branch.is_ref()) continue;
    const Schema& target = resolve_local_ref(lowerer, branch.ref);
    for (const auto& entry : families) {
      std::set<std::string> visited;
      if (!ref_target_disjoint_from_family(lowerer, target, entry.first, visited)) {
        fail_schema(branch.location, REF_NOT_DISJOINT);
      }
    }
  }
  // The later branch of a pair gets the error: for integer, number and a reference to an object,
  // the references pass and the failure is reported at the number branch.
  for (std::size_t i = 0; i < families.size(); ++i) {
    for (std::size_t j = i + 1; j < families.size(); ++j) {
      JsonType earlier = families[i].first;
      JsonType later = families[j].first;
      if ((numeric(earlier) && numeric(later)) || earlier == later) {
        fail_schema(families[j].second->location, INLINE_NOT_DISJOINT);
      }
    }
  }
}

constexpr char ONE_OF_VARIANT_LOCATION[] = "<branch-internal-oneOf-object-variant>";
constexpr int MAX_BRANCH_UNWRAPS = 4;

// Accepts a node whose whole meaning is the conjunction of two members: `types` may say object and
// an object spec may be all defaults, but another keyword would be lost when the members are taken
// out.
bool only_all_of_pair(const SchemaNode& node) {
  return types_absent_or_all(node, JsonType::Object) && !node.const_value && !node.enum_values && !node.not_schema &&
         (!node.object_spec || object_spec_is_default(*node.object_spec)) && !node.array_spec && !node.string_spec &&
         !node.number_spec && node.any_of.empty() && node.one_of.empty() && node.all_of.size() == 2;
}

bool unconstrained_object_schema(const Schema& schema) {
  return schema.is_node() && is_bare_object_type(schema) && !schema.node->not_schema;
}

// The object form of a schema after its references: an object-only node
// restated with `types` [object]; none for anything else.
std::optional<Schema> object_form_of(const SchemaLowerer& lowerer, const Schema& schema) {
  const Schema* target = follow_refs(lowerer, schema);
  if (!target || !object_spec_of(*target) || target->node->not_schema) return std::nullopt;
  // The types are set on a copy, so the schema of the document keeps its own.
  Schema copy = *target;
  copy.node->types = std::vector<JsonType>{JsonType::Object};
  return copy;
}

struct BaseAndVariant {
  Schema base;
  Schema variant;
};

// Finds the two-member `allOf` behind a branch and takes its first member as the base and its
// second as the variant; the order is significant, as only the variant is searched for a
// discriminator later.
std::optional<BaseAndVariant> base_and_variant(const SchemaLowerer& lowerer, const Schema& branch) {
  const Schema* current = &branch;
  // Following a reference and stepping past an unconstrained object member draw on the same
  // budget: four such steps are allowed and a fifth gives none.
  for (int unwraps = 0;; ++unwraps) {
    if (current->is_ref()) {
      if (unwraps >= MAX_BRANCH_UNWRAPS) return std::nullopt;
      current = &resolve_local_ref(lowerer, current->ref);
      continue;
    }
    if (!current->is_node() || !only_all_of_pair(*current->node)) return std::nullopt;
    const std::vector<Schema>& members = current->node->all_of;
    // A bare {type object} adds nothing to an object pair, so the search goes on inside the other
    // member.
    if (unconstrained_object_schema(members[0])) {
      current = &members[1];
    } else if (unconstrained_object_schema(members[1])) {
      current = &members[0];
    } else {
      break;
    }
    if (unwraps >= MAX_BRANCH_UNWRAPS) return std::nullopt;
  }
  const std::vector<Schema>& members = current->node->all_of;
  std::optional<Schema> base = object_form_of(lowerer, members[0]);
  std::optional<Schema> variant = object_form_of(lowerer, members[1]);
  if (!base || !variant) return std::nullopt;
  return BaseAndVariant{std::move(*base), std::move(*variant)};
}

// A merged variant object admits objects alone. That is the oneOf's answer
// for the other kinds when no branch admits them (all typed object) or two
// or more do (an untyped object schema admits every other value, so such a
// value matches them all); with exactly one untyped branch it would admit
// them, and the merge is not taken.
bool merged_object_keeps_other_kinds(const SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  // For {type object} beside an untyped schema with `properties` the count is 1: the number 5
  // matches the second branch alone and must be admitted, yet a merged object would refuse it.
  int untyped = 0;
  for (const Schema& branch : branches) {
    const Schema* target = follow_refs(lowerer, branch);
    if (target && target->is_node() && !target->node->types) ++untyped;
  }
  return untyped != 1;
}

}  // namespace

// Each question gets a fresh walk, so the step budget and the open references never carry over
// from one family or target to another.
bool target_excludes_family(const SchemaLowerer& lowerer, const Schema& schema, JsonType family) {
  ExclusionWalk walk{lowerer, family, {}, 0};
  return walk.excludes(schema);
}

std::optional<GrammarExpr> lower_oneof_discriminated_objects(SchemaLowerer& lowerer,
                                                             const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  std::vector<Schema> rebuilt;
  std::optional<Schema> first_base;
  std::optional<std::string> name;
  std::set<std::string> values;
  for (const Schema& branch : branches) {
    std::optional<BaseAndVariant> parts = base_and_variant(lowerer, branch);
    if (!parts) return std::nullopt;
    std::optional<Discriminator> found = object_discriminator(*parts->variant.node->object_spec);
    if (!found) return std::nullopt;
    // All branches must share one base, location aside, and name the same discriminating property;
    // the first branch sets both.
    if (first_base && (!schema_kinds_equal(*first_base, parts->base) || *name != found->name)) return std::nullopt;
    if (!first_base) {
      first_base = parts->base;
      name = found->name;
    }
    // A repeated value would let two variants claim the same object, so it rejects the form for
    // the whole list.
    if (!values.insert(found->value).second) return std::nullopt;
    // Only whether the merge succeeds matters here. It has to run before the next lines move the
    // base and the variant out of `parts`.
    if (!merge_all_of_members({parts->base, parts->variant})) return std::nullopt;
    SchemaNode node;
    node.all_of = {std::move(parts->base), std::move(parts->variant)};
    rebuilt.push_back(schema_with_node(ONE_OF_VARIANT_LOCATION, std::move(node)));
  }
  return lower_object_anyof_discriminated(lowerer, rebuilt);
}

GrammarExpr lower_one_of(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node) {
  if (node.not_schema) fail_schema(schema.location, ONE_OF_NOT_MESSAGE);
  // This looks at the list as written, because it searches for branches that are themselves
  // references or plain primitives, before sibling keywords are joined to them.
  check_primitives_beside_refs(lowerer, node.one_of);
  std::vector<Schema> branches = conjoin_branches_with_siblings(node.one_of, combinator_siblings(node));
  // One guard covers both merges, because each of them ends in a single object that admits no
  // other kind of value.
  if (merged_object_keeps_other_kinds(lowerer, branches)) {
    if (auto spec = merge_closed_variant_branches(lowerer, branches)) {
      return lower_object(lowerer, *spec, nullptr, nullptr);
    }
    if (auto spec = merge_same_shape_object_branches(lowerer, branches)) {
      return lower_object(lowerer, *spec, nullptr, nullptr);
    }
  }
  if (auto result = lower_oneof_discriminated_objects(lowerer, branches)) return std::move(*result);
  std::vector<GrammarExpr> alternatives;
  for (const Schema& branch : branches) alternatives.push_back(lower_schema(lowerer, branch));
  return json_schema::choice_expr(std::move(alternatives));
}

}  // namespace quarvel::import::json_schema
