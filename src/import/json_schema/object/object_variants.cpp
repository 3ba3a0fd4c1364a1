/*
 * Lowers an `anyOf` of object schemas as one combined body instead of one alternative per branch.
 * Two entry points share the pattern: check the list, describe each branch as a variant, then hand
 * the variants to a body builder. The closed one takes only branches that forbid additional
 * properties and have no patterns; the discriminated one also carries patterns and additional
 * values. An empty result means the method does not apply, and one branch that cannot be described
 * is enough for that. References are followed through `through_ref`, which records them in the
 * lowerer's `expansion_guard` while a branch is being described.
 */
#include "import/json_schema/object/object_variants.hpp"

#include <algorithm>
#include <chrono>

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/anyof_object_body.hpp"
#include "import/json_schema/object/discriminated_anyof.hpp"
#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/members.hpp"
#include "import/json_schema/object/required_sets.hpp"
#include "import/json_schema/object/schema_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

// References are followed while their depth is at most this; the next one
// met makes the branch not applicable.
constexpr std::size_t MAX_FOLLOWED_REF_DEPTH = 3;
constexpr std::size_t PROFILED_BRANCHES = 32;

using platform::ms_since;

// The branch count is tested first, so lists under 32 branches do not read the settings.
bool profiling_on(std::size_t branches) {
  return branches >= PROFILED_BRANCHES && (platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
                                           platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY"));
}

// Running sums over the properties of every branch; one object is passed through the whole
// collection.
struct CollectTiming {
  double value_ms = 0;
  double key_ms = 0;
  double copy_ms = 0;
};

// Keeps a followed reference key in `refs_in_progress` for one scope.
class RefInProgress {
 public:
  RefInProgress(SchemaLowerer& lowerer, std::string key) : lowerer_(lowerer), key_(std::move(key)) {
    lowerer_.expansion_guard.insert(key_);
  }
  // Runs on exceptions too, so a failed lowering does not leave the key behind.
  ~RefInProgress() { lowerer_.expansion_guard.erase(key_); }
  // A copy would erase the key at its own end while the first holder still relies on it.
  RefInProgress(const RefInProgress&) = delete;
  RefInProgress& operator=(const RefInProgress&) = delete;

 private:
  SchemaLowerer& lowerer_;
  std::string key_;
};

// Follows a `$ref` branch into `describe`, bounded by the reference depth
// and by the keys already being followed.
template <typename Describe>
auto through_ref(SchemaLowerer& lowerer, const Schema& branch, std::size_t depth, Describe&& describe)
    -> decltype(describe(branch, depth)) {
  // Callers start at depth 0, so depths 0 to 3 are followed: a chain of four references is
  // resolved, and a fifth gives nothing.
  if (depth > MAX_FOLLOWED_REF_DEPTH) return std::nullopt;
  std::string key = parse_local_ref(branch.ref);
  const Schema& target = resolve_local_ref(lowerer, branch.ref);
  // Has to come before `RefInProgress` is built. A second holder of the same key would erase it on
  // leaving, while the outer scope is still following it.
  if (lowerer.expansion_guard.contains(key)) return std::nullopt;
  RefInProgress in_progress(lowerer, std::move(key));
  // `describe` runs while `in_progress` is alive, so values lowered inside it see the key in the
  // guard.
  return describe(target, depth + 1);
}

// A node that constrains objects only. A `not`, or object keywords the
// variant bodies do not read, leave the branch to the general lowering,
// which refuses or enforces them instead of ignoring them.
bool object_only_node(const SchemaNode& node) {
  return !node.const_value && !node.enum_values && !node.array_spec && !node.string_spec && !node.number_spec &&
         !node.not_schema && node.any_of.empty() && node.one_of.empty() && types_absent_or_all(node, JsonType::Object);
}

// Asked of the merged constraints, so a keyword that an `allOf` member brings in also rules the
// branch out.
bool variant_reads_every_keyword(const ObjectSpec& spec) {
  return spec.dependent_required.empty() && !spec.property_names && spec.min_properties == 0 && !spec.max_properties;
}

bool all_of_may_carry_object(const SchemaNode& node) {
  if (!node.object_spec) return true;
  const ObjectSpec& spec = *node.object_spec;
  return spec.properties.empty() && spec.required_set.empty() && spec.required.empty() &&
         spec.pattern_properties.empty() && spec.additional_properties.kind == AdditionalPropertiesKind::Allowed;
}

// A branch that names no type admits non-objects as well, because object keywords ignore them. An
// object type inside `allOf` takes that away. A reference in `allOf` also makes the answer false,
// since its target's type is not looked at here.
bool untyped_branch(const SchemaNode& node) {
  if (node.types) return false;
  if (node.all_of.empty()) return true;
  return !any_schema_typed_object(node.all_of) &&
         std::none_of(node.all_of.begin(), node.all_of.end(), [](const Schema& m) { return m.is_ref(); });
}

// The object constraints a branch node is described by: its own, or those
// merged from its `allOf`.
std::optional<ObjectSpec> branch_object_constraints(SchemaLowerer& lowerer, const SchemaNode& node, bool closed_fold) {
  if (node.all_of.empty()) {
    if (!node.object_spec) return std::nullopt;
    return *node.object_spec;
  }
  if (!all_of_may_carry_object(node)) return std::nullopt;
  // The names run crosswise: `closed_object_variant` passes false and gets the plain merge, while
  // `object_variant` passes true and gets the closed fold.
  return closed_fold ? fold_closed_object_all_of(node.all_of) : merge_allof_object_members(lowerer, node.all_of);
}

// Describes one branch whose declared properties are the only ones it allows. `timing` is null
// when no profile is wanted, and is handed on unchanged through references.
std::optional<ClosedVariant> closed_object_variant(SchemaLowerer& lowerer, const Schema& branch, std::size_t depth,
                                                   CollectTiming* timing) {
  if (branch.is_ref()) {
    return through_ref(lowerer, branch, depth, [&](const Schema& target, std::size_t next) {
      return closed_object_variant(lowerer, target, next, timing);
    });
  }
  if (!branch.is_node() || !object_only_node(*branch.node)) return std::nullopt;
  const SchemaNode& node = *branch.node;
  std::optional<ObjectSpec> spec = branch_object_constraints(lowerer, node, false);
  if (!spec || !variant_reads_every_keyword(*spec)) return std::nullopt;
  // A required name without a declaration has no schema in `properties` to build a member from, so
  // such a branch is declined along with open and patterned ones.
  if (spec->additional_properties.kind != AdditionalPropertiesKind::Forbidden || !spec->pattern_properties.empty() ||
      has_undeclared_required_name(*spec)) {
    return std::nullopt;
  }
  ClosedVariant variant;
  for (const auto& [name, schema] : spec->properties) {
    VariantMember member;
    auto clock = Clock::now();
    member.value = lower_schema(lowerer, schema);
    if (timing) timing->value_ms += ms_since(clock);
    clock = Clock::now();
    member.value_key = schema_value_key(schema);
    if (timing) timing->key_ms += ms_since(clock);
    clock = Clock::now();
    member.schema = schema;
    if (timing) timing->copy_ms += ms_since(clock);
    member.name = name;
    member.required = spec->required_set.contains(name);
    variant.members.push_back(std::move(member));
  }
  variant.untyped = untyped_branch(node);
  return variant;
}

// The more general description: declared properties are joined with the patterns that match them,
// and the patterns and additional values are kept beside the members.
std::optional<ObjectVariant> object_variant(SchemaLowerer& lowerer, const Schema& branch, std::size_t depth) {
  if (branch.is_ref()) {
    return through_ref(lowerer, branch, depth, [&](const Schema& target, std::size_t next) {
      return object_variant(lowerer, target, next);
    });
  }
  if (!branch.is_node() || !object_only_node(*branch.node)) return std::nullopt;
  const SchemaNode& node = *branch.node;
  std::optional<ObjectSpec> given = branch_object_constraints(lowerer, node, true);
  if (!given || !variant_reads_every_keyword(*given)) return std::nullopt;
  EffectiveObjectSpec effective = lower_required_sets(*lowerer.shared_key_cache, *given);
  // `spec` is a reference obtained from `effective`, which therefore has to stay alive to the end
  // of the function.
  const ObjectSpec& spec = effective.get();
  ObjectVariant variant;
  // The names are gathered in full before the pattern keys below are lowered, because each of
  // those gets the whole set.
  for (const auto& entry : spec.properties) variant.property_names.insert(entry.first);
  for (const auto& [name, schema] : spec.properties) {
    // Applies the same join as `effective_schema` does for single objects. A property of type
    // integer that matches a pattern with {minimum: 0} is described as an integer of at least 0.
    Schema governed = schema;
    for (const auto& [pattern, pattern_schema] : spec.pattern_properties) {
      if (compile_pattern_properties_regex(*lowerer.shared_key_cache, pattern, name)) {
        Schema typed = typed_pattern_schema(governed, pattern_schema);
        governed = merge_property_schemas(std::move(governed), std::move(typed));
      }
    }
    VariantMember member;
    // Key and value both come from the joined schema, and must be taken before it is moved into
    // the member.
    member.value_key = schema_value_key(governed);
    member.value = lower_schema(lowerer, governed);
    member.schema = std::move(governed);
    member.name = name;
    member.required = spec.required_set.contains(name);
    variant.members.push_back(std::move(member));
  }
  for (const auto& [pattern, pattern_schema] : spec.pattern_properties) {
    GrammarExpr key = lower_pattern_property_keys(lowerer, pattern, variant.property_names);
    // One entry per pattern, key then value, in the order of `pattern_list`, so equal positions in
    // the two lists belong to the same pattern.
    variant.pattern_members.push_back(grammar::seq_expr({std::move(key), lower_schema(lowerer, pattern_schema)}));
  }
  variant.pattern_list = spec.pattern_properties;
  switch (spec.additional_properties.kind) {
    case AdditionalPropertiesKind::Allowed: variant.additional = ref_expr("json_value"); break;
    // Adds nothing, so `additional` keeps the state it was constructed with.
    case AdditionalPropertiesKind::Forbidden: break;
    case AdditionalPropertiesKind::Schema:
      variant.additional = lower_schema(lowerer, *spec.additional_properties.schema);
      break;
  }
  variant.untyped = untyped_branch(node);
  return variant;
}

// `body_ms` is timed by the caller around the body builder alone, while the elapsed time counts
// from `start` and so includes the checks before collection.
void print_closed_profile(std::size_t branches, std::size_t variants, bool outcome, double collect_ms,
                          const CollectTiming& timing, double body_ms, Clock::time_point start) {
  platform::profile_line(
      "json_schema_closed_anyof",
      "branches=" + std::to_string(branches) + " variants=" + std::to_string(variants) +
          " outcome=" + (outcome ? "true" : "false") + " collect_ms=" + platform::format_ms(collect_ms) +
          " property_lower_ms=" + platform::format_ms(timing.value_ms) + " identity_ms=" +
          platform::format_ms(timing.key_ms) + " schema_clone_ms=" + platform::format_ms(timing.copy_ms) +
          " nfa_build_ms=" + platform::format_ms(body_ms) + " elapsed_ms=" + platform::format_ms(ms_since(start)));
}

}  // namespace

std::optional<ObjectSpec> merge_allof_object_members(SchemaLowerer& lowerer, const std::vector<Schema>& members) {
  std::optional<ObjectSpec> folded;
  for (const Schema& member : members) {
    // One member without object constraints abandons the merge, so that what it says is not
    // silently lost. The first spec is copied and later ones are merged into it in list order; an
    // empty list gives no result.
    const ObjectSpec* spec = object_spec_of(member.is_ref() ? resolve_local_ref(lowerer, member.ref) : member);
    if (!spec) return std::nullopt;
    if (folded) {
      merge_object_spec_into(*folded, *spec);
    } else {
      folded = *spec;
    }
  }
  return folded;
}

std::optional<GrammarExpr> lower_object_anyof_closed_variants(SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                                              bool object_only) {
  const auto start = Clock::now();
  const bool profiling = profiling_on(branches.size());
  if (branches.size() < 2) return std::nullopt;
  // Comes before any branch is described, so a repeated recursive reference is turned away before
  // its properties are lowered.
  if (repeated_ref_is_recursive(lowerer, branches)) return std::nullopt;
  // A successful ordered discriminator ends the work here: no variants are collected and no
  // profile line is printed.
  if (auto ordered = lower_ordered_discriminator(lowerer, branches)) return ordered;
  CollectTiming timing;
  const auto collect_start = Clock::now();
  std::vector<ClosedVariant> variants;
  for (const Schema& branch : branches) {
    auto variant = closed_object_variant(lowerer, branch, 0, profiling ? &timing : nullptr);
    if (!variant) return std::nullopt;
    variants.push_back(std::move(*variant));
  }
  const double collect_ms = ms_since(collect_start);
  const auto body_start = Clock::now();
  // One untyped branch is enough: if the first requires an object and the second names no type, a
  // number satisfies the second and so the whole `anyOf`. `object_only` overrides this for callers
  // that want objects alone.
  const bool accept_non_objects =
      !object_only && std::any_of(variants.begin(), variants.end(), [](const ClosedVariant& v) { return v.untyped; });
  std::optional<GrammarExpr> body = lower_anyof_object_body(lowerer, variants, accept_non_objects);
  // Reached only when every branch could be described; a body that was then not built is still
  // reported, with outcome=false.
  if (profiling) {
    print_closed_profile(branches.size(), variants.size(), body.has_value(), collect_ms, timing, ms_since(body_start),
                         start);
  }
  return body;
}

std::optional<GrammarExpr> lower_object_anyof_discriminated(SchemaLowerer& lowerer,
                                                            const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  if (repeated_ref_is_recursive(lowerer, branches)) return std::nullopt;
  std::vector<ObjectVariant> variants;
  for (const Schema& branch : branches) {
    auto variant = object_variant(lowerer, branch, 0);
    if (!variant) return std::nullopt;
    variants.push_back(std::move(*variant));
  }
  // There is no `object_only` here, so the untyped branches alone decide.
  const bool accept_non_objects =
      std::any_of(variants.begin(), variants.end(), [](const ObjectVariant& v) { return v.untyped; });
  return lower_discriminator_anyof(lowerer, variants, accept_non_objects);
}

bool repeated_ref_is_recursive(SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  std::set<std::string> seen;
  for (const Schema& branch : branches) {
    if (!branch.is_ref()) continue;
    std::string key = parse_local_ref(branch.ref);
    // The first use of a key is only recorded. For references A, B, A the third is examined, and
    // the answer is true if A's target leads back to A. A recursive reference used once does not
    // count.
    if (seen.insert(key).second) continue;
    const Schema& target = resolve_local_ref(lowerer, branch.ref);
    std::set<std::string> visited;
    if (ref_reaches_key(lowerer, target, key, visited)) return true;
  }
  return false;
}

// Gives a short identity to the two kinds of schema that can be compared by text: references and
// single-string enums. The prefixes keep the two apart. References are keyed as written, so two
// spellings of one target get different keys.
std::optional<std::string> schema_value_key(const Schema& schema) {
  if (schema.is_ref()) return "ref:" + schema.ref;
  if (!schema.is_node()) return std::nullopt;
  const SchemaNode& node = *schema.node;
  // An enum of ["a"] goes on to get a key; ["a", "b"] or [1] gets none.
  if (!node.enum_values || node.enum_values->size() != 1 || !node.enum_values->front().is_string()) return std::nullopt;
  // A spec that is present but holds only defaults restricts nothing, so it does not prevent a
  // key.
  const bool constrained = (node.object_spec && !object_spec_is_default(*node.object_spec)) ||
                           (node.array_spec && !array_spec_is_default(*node.array_spec)) ||
                           (node.string_spec && !string_spec_is_default(*node.string_spec)) ||
                           (node.number_spec && !number_spec_is_default(*node.number_spec));
  if (node.const_value || constrained || node.not_schema || !node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty() ||
      !types_absent_or_all(node, JsonType::String)) {
    return std::nullopt;
  }
  return "string:" + node.enum_values->front().dump();
}

// Looks down through nested `allOf` lists only. A reference counts as not typed, which is why
// `untyped_branch` tests for references separately; an empty list gives false.
bool any_schema_typed_object(const std::vector<Schema>& schemas) {
  return std::any_of(schemas.begin(), schemas.end(), [](const Schema& schema) {
    if (!schema.is_node()) return false;
    const SchemaNode& node = *schema.node;
    if (types_all(node, JsonType::Object)) return true;
    return any_schema_typed_object(node.all_of);
  });
}

}  // namespace quarvel::import::json_schema
