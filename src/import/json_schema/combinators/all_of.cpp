#include "import/json_schema/combinators/all_of.hpp"

#include <algorithm>

#include "import/json_schema/combinators/all_of_distribution.hpp"
#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/list_helpers.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/enum_const.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/lower_object.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "import/json_schema/value_validation.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// Step A: an `allOf` of one reference to an object schema, beside nothing
// but an object type, is that reference's rule.
std::optional<GrammarExpr> single_reference(SchemaLowerer& lowerer, const SchemaNode& node) {
  if (node.all_of.size() != 1 || !node.all_of.front().is_ref()) return std::nullopt;
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      !node.any_of.empty() || !node.one_of.empty() || !types_absent_or_all(node, JsonType::Object) ||
      (node.object_spec && !object_spec_is_default(*node.object_spec))) {
    return std::nullopt;
  }
  const std::string& text = node.all_of.front().ref;
  const Schema* target = nullptr;
  try {
    target = &resolve_local_ref(lowerer, text);
  } catch (const ConstraintError&) {
    return std::nullopt;  // the general path reports it where it matters
  }
  if (!object_spec_of(*target)) return std::nullopt;
  return lower_ref(lowerer, text);
}

// The node itself (-1) or the index of the `allOf` member whose `const` or
// `enum` lists the values; none when no list is there.
std::optional<std::ptrdiff_t> value_list_position(const SchemaNode& node) {
  if (node.const_value || node.enum_values) return -1;
  for (std::size_t i = 0; i < node.all_of.size(); ++i) {
    const Schema& member = node.all_of[i];
    if (member.is_node() && (member.node->const_value || member.node->enum_values)) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return std::nullopt;
}

// A `const` or an `enum` on the node or on one of its `allOf` members lists
// every value the conjunction can admit: it admits exactly the listed values
// that the whole node admits. The validator decides each value against every
// keyword (`not` and the exclusive reading of `oneOf` included), so this is
// exact where lowering the members one by one would unite them or meet a
// keyword the grammar cannot say. Each value is checked against the node
// without its own list's entries (a value of the list is in it), so that n
// values do not cost n comparisons each.
std::optional<GrammarExpr> listed_values(SchemaLowerer& lowerer, const SchemaNode& node) {
  const std::optional<std::ptrdiff_t> position = value_list_position(node);
  if (!position) return std::nullopt;
  SchemaNode checked = node;
  SchemaNode& lister = *position < 0 ? checked : *checked.all_of[static_cast<std::size_t>(*position)].node;
  std::vector<JsonValue> values;
  if (lister.const_value) {
    values.push_back(*lister.const_value);
  } else {
    values = std::move(*lister.enum_values);
    lister.enum_values.reset();
  }
  SchemaNode kept;
  kept.enum_values.emplace();
  for (JsonValue& value : values) {
    ValueCheckState state;
    if (value_satisfies_node(lowerer, value, checked, state, true)) kept.enum_values->push_back(std::move(value));
  }
  return lower_enum(lowerer, kept);
}

Schema list_member(std::vector<Schema> SchemaNode::*list, const SchemaNode& node) {
  SchemaNode only;
  only.*list = node.*list;
  return schema_with_node(ALL_OF_SIBLINGS_LOCATION, std::move(only));
}

std::vector<Schema> member_list(const SchemaNode& node) {
  std::vector<Schema> members = node.all_of;
  if (std::optional<Schema> siblings = combinator_siblings(node)) {
    siblings->location = ALL_OF_SIBLINGS_LOCATION;
    members.push_back(std::move(*siblings));
  }
  if (!node.any_of.empty()) members.push_back(list_member(&SchemaNode::any_of, node));
  if (!node.one_of.empty()) members.push_back(list_member(&SchemaNode::one_of, node));
  return members;
}

void normalize_each(SchemaLowerer& lowerer, std::vector<Schema>& members) {
  for (Schema& member : members) member = normalize_all_of_member(lowerer, member);
}

bool declares_only_objects(const Schema& member) {
  return member.is_node() && types_all(*member.node, JsonType::Object);
}

// Step 3: a bare object type beside one other member retypes that member.
std::optional<GrammarExpr> bare_object_pair(SchemaLowerer& lowerer, const std::vector<Schema>& members) {
  if (members.size() != 2) return std::nullopt;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!is_bare_object_type(members[i])) continue;
    if (std::optional<Schema> typed = as_object_typed(members[1 - i])) return lower_schema(lowerer, *typed);
  }
  return std::nullopt;
}

// Step 5: bare object types add nothing beside a member typed object.
std::optional<GrammarExpr> drop_bare_object_types(SchemaLowerer& lowerer, std::vector<Schema>& members,
                                                  const std::optional<TypeSet>& types) {
  if (members.size() < 2 || std::none_of(members.begin(), members.end(), declares_only_objects)) return std::nullopt;
  // Declared types with nothing in common admit no value; narrowed to the
  // empty list, the member left would read as untyped and admit every one.
  if (types && types->empty()) return grammar::choice_expr({});
  std::erase_if(members, [](const Schema& m) { return is_bare_object_type(m); });
  if (members.empty()) return ref_expr("json_object");
  if (members.size() != 1) return std::nullopt;
  if (types) narrow_member_types(members.front(), *types);
  return lower_schema(lowerer, members.front());
}

void narrow_all(std::vector<Schema>& members, const TypeSet& types) {
  for (Schema& member : members) narrow_member_types(member, types);
}

// The object forms below lower objects alone. Members that all leave the
// JSON type open (references followed) admit every value of another kind,
// so those kinds are added back; one typed member is enough to exclude them.
class ObjectResult {
 public:
  ObjectResult(const SchemaLowerer& lowerer, const std::vector<Schema>& members)
      : other_kinds_open_(std::none_of(members.begin(), members.end(), [&](const Schema& member) {
          const Schema* target = follow_refs(lowerer, member);
          return !target || (target->is_node() && target->node->types);
        })) {}

  GrammarExpr operator()(GrammarExpr object) const {
    return other_kinds_open_ ? with_non_object_kinds(std::move(object)) : object;
  }
  std::optional<GrammarExpr> operator()(std::optional<GrammarExpr> object) const {
    if (!object) return object;
    return (*this)(std::move(*object));
  }

 private:
  bool other_kinds_open_;
};

std::optional<GrammarExpr> merged_kinds(SchemaLowerer& lowerer, const std::vector<Schema>& members,
                                        const ObjectResult& object) {
  for (auto* merge : {merge_string_like_all_of, merge_object_like_all_of, merge_array_like_all_of}) {
    if (std::optional<Schema> merged = merge(members)) return lower_schema(lowerer, *merged);
  }
  if (std::optional<ObjectSpec> folded = fold_closed_object_all_of(members)) {
    return object(lower_object(lowerer, *folded, nullptr, nullptr));
  }
  if (std::optional<ObjectSpec> merged = merge_object_members_through_refs(lowerer, members)) {
    return object(lower_object(lowerer, *merged, nullptr, nullptr));
  }
  return std::nullopt;
}

std::optional<GrammarExpr> object_choice_forms(SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  if (auto result = lower_object_anyof_closed_variants(lowerer, branches, true)) return result;
  return lower_object_anyof_discriminated(lowerer, branches);
}

GrammarExpr branch_alternation(SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  std::vector<GrammarExpr> alternatives;
  for (const Schema& branch : branches) alternatives.push_back(lower_schema(lowerer, branch));
  return json_schema::choice_expr(std::move(alternatives));
}

// Step 13.
std::optional<GrammarExpr> nested_choice(SchemaLowerer& lowerer, const std::optional<DistributedChoice>& choice) {
  if (!choice) return std::nullopt;
  if (!choice->from_one_of) return object_choice_forms(lowerer, choice->branches);
  if (!branches_share_discriminator(choice->branches)) return std::nullopt;
  return lower_object_anyof_discriminated(lowerer, choice->branches);
}

// Step 15.
std::optional<GrammarExpr> pure_choice(SchemaLowerer& lowerer, const std::vector<Schema>& members,
                                       const ObjectResult& object) {
  std::optional<DistributedChoice> choice = distribute_all_of_over_choice(lowerer, members);
  if (!choice) return std::nullopt;
  if (choice->from_one_of) {
    if (std::optional<ObjectSpec> merged = merge_same_shape_object_branches(lowerer, choice->branches)) {
      return object(lower_object(lowerer, *merged, nullptr, nullptr));
    }
  } else if (auto result = object_choice_forms(lowerer, choice->branches)) {
    return object(std::move(*result));
  }
  return branch_alternation(lowerer, choice->branches);
}

// A member at the location of a reference target is a prepared copy of that
// target: inlined, expanded or narrowed to types the other members impose,
// it admits within the conjunction what the target admits. It lowers to the
// reference's rule, so that what inlining copied is not lowered again, a
// level deeper each time, at every place it was copied to.
GrammarExpr lower_member(SchemaLowerer& lowerer, const Schema& member) {
  if (!member.is_ref() && lowerer.ref_table.contains(member.location)) return lower_ref(lowerer, member.location);
  return lower_schema(lowerer, member);
}

// Step 16.
GrammarExpr residual(SchemaLowerer& lowerer, const std::vector<Schema>& members) {
  std::vector<GrammarExpr> lowered;
  for (const Schema& member : members) lowered.push_back(lower_member(lowerer, member));
  if (std::all_of(lowered.begin(), lowered.end(), uses_only_base_terminals)) {
    GrammarExpr first = std::move(lowered.front());
    lowered.erase(lowered.begin());
    return intersect_all(std::move(first), std::move(lowered));
  }
  return json_schema::choice_expr(std::move(lowered));
}

GrammarExpr general_path(SchemaLowerer& lowerer, const SchemaNode& node) {
  std::vector<Schema> members = member_list(node);
  normalize_each(lowerer, members);
  if (auto result = bare_object_pair(lowerer, members)) return std::move(*result);
  std::optional<TypeSet> types = intersect_declared_types(members);
  if (auto result = drop_bare_object_types(lowerer, members, types)) return std::move(*result);

  members = flatten_all_of(std::move(members));
  normalize_each(lowerer, members);
  members = unwrap_single_branch_schemas(std::move(members));
  normalize_each(lowerer, members);
  std::optional<std::vector<Schema>> pruned = prune_members_by_type_intersection(std::move(members));
  if (!pruned) return grammar::choice_expr({});
  members = drop_redundant_string_types(std::move(*pruned));
  if (std::optional<TypeSet> again = intersect_declared_types(members)) types = std::move(again);
  if (types) {
    narrow_all(members, *types);
    members = drop_redundant_string_types(std::move(members));
  }
  if (members.empty()) return ref_expr("json_value");
  members = combine_required_choice_groups(std::move(members));

  ObjectResult object(lowerer, members);
  if (auto result = merged_kinds(lowerer, members, object)) return std::move(*result);
  std::optional<DistributedChoice> nested = distribute_all_of_over_nested_object_choice(lowerer, members);
  if (auto result = object(nested_choice(lowerer, nested))) return std::move(*result);
  if (std::optional<RequiredChoiceMerge> merged = merge_required_choice_members(lowerer, members)) {
    return object(lower_object(lowerer, merged->spec, &merged->names, nullptr));
  }
  if (auto result = pure_choice(lowerer, members, object)) return std::move(*result);
  // The distributed branches say exactly what the members say together,
  // where the alternation of the members would admit what any one admits.
  if (nested) return branch_alternation(lowerer, nested->branches);
  return residual(lowerer, members);
}

}  // namespace

GrammarExpr lower_all_of(SchemaLowerer& lowerer, const Schema&, const SchemaNode& node) {
  if (auto result = single_reference(lowerer, node)) return std::move(*result);
  if (auto result = listed_values(lowerer, node)) return std::move(*result);
  return general_path(lowerer, node);
}

}  // namespace quarvel::import::json_schema
