/*
 * Lowers an anyOf to one grammar expression by trying special forms in turn; an empty optional
 * from a form hands the node on to the next. The early forms read the node as written. After that
 * the sibling keywords are conjoined into a branch list, which is expanded and pruned, and the
 * later forms work on that list, except exclusive_choice, which goes back to the node. Expansion
 * has to come before pruning and the object tests, because pure_object_branches and object_typed
 * reject a branch that is still a reference.
 */
#include "import/json_schema/combinators/any_of.hpp"

#include <chrono>
#include <set>
#include <string>

#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/list_helpers.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/exclusive_choices.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/combinators/subsumption.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/lower_object.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr std::string_view NOT_MESSAGE = "not is only supported for mutually exclusive object-property anyOf branches";
constexpr std::string_view RECURSIVE_ADDITIONAL =
    "recursive additionalProperties anyOf schemas are unsupported";
constexpr std::string_view ADDITIONAL_SUFFIX = "/additionalProperties";

// Times one lowering from construction to `done`, which hands back the expression it was given so
// that it can wrap a return statement. A result returned without `done` prints nothing.
class AnyOfProfile {
 public:
  explicit AnyOfProfile(std::size_t branches)
      : branches_(branches), on_(branches >= ANYOF_PROFILE_MIN_BRANCHES && compile_profiling_requested()) {}
  GrammarExpr done(std::string_view path, GrammarExpr result) const {
    if (on_) {
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
      platform::profile_line("json_schema_anyof", "branches=" + std::to_string(branches_) + " path=" +
                                                      std::string(path) + " elapsed_ms=" + platform::format_ms(ms));
    }
    return result;
  }

 private:
  std::size_t branches_;
  bool on_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Each branch that is itself a reference is searched from its target for the same key, so the key
// is both start and goal. An example is a node whose extra properties are again nodes of that
// kind. A reference nested deeper inside a branch does not start a search here.
void guard_recursive_additional(const SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node) {
  if (schema.location.size() <= 20 || !schema.location.ends_with(ADDITIONAL_SUFFIX)) return;
  for (const Schema& branch : node.any_of) {
    if (!branch.is_ref()) continue;
    std::string key = parse_local_ref(branch.ref);
    std::set<std::string> visited;
    if (ref_reaches_key(lowerer, resolve_local_ref(lowerer, key), key, visited)) {
      fail_schema(schema.location, RECURSIVE_ADDITIONAL);
    }
  }
}

// A branch that leaves every non-object value open when the node does too.
bool leaves_other_kinds_open(const SchemaNode& node) {
  if (node.types) return false;
  // A reference branch counts as closed, as its target is not looked up. A branch such as
  // {required: [a]} has no type, so strings and numbers pass it and the answer is true.
  for (const Schema& branch : node.any_of) {
    if (branch.kind == SchemaKind::Any) return true;
    if (branch.is_node() && !branch.node->types && !branch.node->const_value && !branch.node->enum_values &&
        !branch.node->not_schema && !has_combinators(*branch.node)) {
      return true;
    }
  }
  return false;
}

// An object form of the anyOf, with the other JSON kinds added back when
// the anyOf admits them.
GrammarExpr object_form(const SchemaNode& node, GrammarExpr object) {
  return leaves_other_kinds_open(node) ? with_non_object_kinds(std::move(object)) : object;
}

// Leaves just the keywords beside the choices, so that required_choice_over_properties can test
// and lower them as a plain object.
SchemaNode without_choices(const SchemaNode& node) {
  SchemaNode copy = node;
  copy.any_of.clear();
  copy.one_of.clear();
  copy.all_of.clear();
  copy.not_schema.reset();
  return copy;
}

// Handles an object whose anyOf only asks for one of several declared properties. With properties
// a and b and the branches {required: [a]} and {required: [b]}, the names {a, b} go to
// lower_object together with the object's own spec. A branch that names an undeclared property, or
// one an earlier branch already named, makes the form decline.
std::optional<GrammarExpr> required_choice_over_properties(SchemaLowerer& lowerer, const SchemaNode& node) {
  if (node.any_of.size() < 2) return std::nullopt;
  SchemaNode copy = without_choices(node);
  if (copy.const_value || copy.enum_values || copy.array_spec || copy.string_spec || copy.number_spec ||
      !types_absent_or_all(copy, JsonType::Object) || !copy.object_spec ||
      !copy.object_spec->pattern_properties.empty() || copy.object_spec->properties.empty()) {
    return std::nullopt;
  }
  std::set<std::string> declared;
  for (const auto& entry : copy.object_spec->properties) declared.insert(entry.first);
  std::set<std::string> names;
  for (const Schema& branch : node.any_of) {
    std::optional<std::string> name = single_required_name(branch);
    if (!name || (branch.is_node() && branch.node->not_schema) || !declared.contains(*name) ||
        !names.insert(*name).second) {
      return std::nullopt;
    }
  }
  return object_form(node, lower_object(lowerer, *copy.object_spec, &names, nullptr));
}

// The variant object is looked for only when no property pair is found. Either way the choice
// supplies both the spec to lower and the names of the exclusive group.
std::optional<GrammarExpr> exclusive_choice(SchemaLowerer& lowerer, const SchemaNode& node) {
  std::optional<ExclusivePropertyChoice> choice = mutually_exclusive_property_pair(node);
  if (!choice) choice = exclusive_variant_object(node);
  if (!choice) return std::nullopt;
  ExclusiveGroup group{choice->exclusive_names, choice->exactly_one};
  return object_form(node, lower_object(lowerer, choice->spec, nullptr, &group));
}

GrammarExpr lower_alternation(SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  std::vector<GrammarExpr> alternatives;
  for (const Schema& branch : branches) alternatives.push_back(lower_schema(lowerer, branch));
  return json_schema::choice_expr(std::move(alternatives));
}

// An empty type list is neither object_typed nor primitive_typed, and neither is one that mixes
// object with another type. Both cases make lower_object_typed_anyof decline.
bool object_typed(const Schema& branch) {
  return branch.is_node() && branch.node->types && !branch.node->types->empty() &&
         types_all(*branch.node, JsonType::Object);
}

// Arrays count as primitive here: the test is only that object is absent from a non-empty type
// list, so [array, null] passes.
bool primitive_typed(const Schema& branch) {
  if (!branch.is_node() || !branch.node->types || branch.node->types->empty()) return false;
  const auto& types = *branch.node->types;
  return std::find(types.begin(), types.end(), JsonType::Object) == types.end();
}

}  // namespace

// Sorts the branches into two groups and declines at the first that fits neither. The object
// expression leads the choice whatever the input order: string, object A, object B, null becomes a
// choice of objects, string, null.
std::optional<GrammarExpr> lower_object_typed_anyof(SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                                    bool object_only) {
  std::vector<Schema> objects;
  std::vector<const Schema*> primitives;
  for (const Schema& branch : branches) {
    if (primitive_typed(branch)) {
      primitives.push_back(&branch);
    } else if (object_typed(branch)) {
      objects.push_back(branch);
    } else {
      return std::nullopt;
    }
  }
  // In lower_any_of a list without primitives has already been offered to the closed variants, so
  // trying it again would gain nothing.
  if (primitives.empty() || objects.size() < 2) return std::nullopt;
  std::optional<GrammarExpr> object = lower_object_anyof_closed_variants(lowerer, objects, object_only);
  if (!object) return std::nullopt;
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(*object));
  for (const Schema* branch : primitives) alternatives.push_back(lower_schema(lowerer, *branch));
  return json_schema::choice_expr(std::move(alternatives));
}

GrammarExpr lower_any_of(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node) {
  if (node.not_schema) fail_schema(schema.location, NOT_MESSAGE);
  // Started before the recursion guard, so the elapsed time covers the reference walk as well.
  AnyOfProfile profile(node.any_of.size());
  guard_recursive_additional(lowerer, schema, node);
  std::optional<Schema> siblings = combinator_siblings(node);

  // The discriminator form is given the branches alone and would not see any siblings, so it is
  // tried only when there are none.
  if (!siblings && !platform::setting_present_fresh("QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH")) {
    if (auto result = lower_ordered_discriminator(lowerer, node.any_of)) {
      return profile.done("direct_ordered_discriminator", std::move(*result));
    }
  }
  if (auto result = required_choice_over_properties(lowerer, node)) return std::move(*result);
  if (auto spec = merge_single_anyof_siblings(lowerer, node)) return lower_object(lowerer, *spec, nullptr, nullptr);
  // The siblings ask for nothing beyond type object and one branch accepts any object, so the
  // other branches cannot change the result.
  if (siblings && is_bare_object_type(*siblings) && has_unconstrained_object_branch(lowerer, node.any_of)) {
    return ref_expr("json_object");
  }

  // From here each branch carries the siblings' constraints, so the forms that work on this list
  // need not apply them again.
  std::vector<Schema> branches = conjoin_branches_with_siblings(node.any_of, siblings);
  // Set by the node's own type list or, after expansion, by the types of all branches; expansion
  // never turns a true value back to false.
  bool object_only = node.types && types_all(node, JsonType::Object);
  if (std::any_of(branches.begin(), branches.end(), [](const Schema& branch) { return mentions_ref(branch); })) {
    branches = expand_branch_refs(lowerer, std::move(branches));
    // Objects alone only when every expanded branch says so: a reference to
    // an untyped object schema admits the other JSON kinds too.
    object_only = object_only || std::all_of(branches.begin(), branches.end(), object_typed);
  }

  // The two ways of pruning exclude each other: under pellucidor_compat neither the pure object
  // test nor subsumption runs.
  if (lowerer.options.pellucidor_compat) {
    branches = compat_anyof_branches(lowerer, std::move(branches));
  } else if (pure_object_branches(branches)) {
    return object_form(node, ref_expr("json_object"));
  } else {
    branches = subsume_anyof_branches(lowerer, std::move(branches));
  }

  if (auto result = lower_object_anyof_closed_variants(lowerer, branches, object_only)) {
    return profile.done("closed_object_variants", std::move(*result));
  }
  if (auto result = lower_object_typed_anyof(lowerer, branches, object_only)) return std::move(*result);
  if (auto result = lower_object_anyof_discriminated(lowerer, branches)) return std::move(*result);
  // Works on the node as written, so expansion and pruning have no bearing on whether it matches.
  if (auto result = exclusive_choice(lowerer, node)) return std::move(*result);
  return profile.done("fallback", lower_alternation(lowerer, branches));
}

}  // namespace quarvel::import::json_schema
