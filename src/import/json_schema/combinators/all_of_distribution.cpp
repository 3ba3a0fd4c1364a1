/*
 * Rewrites a conjunction in which one member offers a choice into a choice of conjunctions, one
 * per branch. Both distributing functions walk the member list, follow references until each piece
 * is object-like, and answer none as soon as a piece does not fit, so the caller gets a choice
 * with every branch in it or no choice. The plain form puts each branch in the place of the choice
 * member. The nested form joins each branch with the other members and the choice member's own
 * object part, then tests the pieces with `Agreement` and a trial merge.
 */
#include "import/json_schema/combinators/all_of_distribution.hpp"

#include <map>

#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/list_helpers.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"

namespace quarvel::import::json_schema {
namespace {

// The branches of a member that offers a choice and constrains nothing
// itself beyond an object type.
const std::vector<Schema>* pure_choice_branches(const Schema& member, bool& from_one_of) {
  if (!member.is_node()) return nullptr;
  const SchemaNode& node = *member.node;
  bool object_constraints = node.object_spec && !object_spec_is_default(*node.object_spec);
  if (!types_absent_or_all(node, JsonType::Object) || node.const_value || node.enum_values || object_constraints ||
      node.array_spec || node.string_spec || node.number_spec || !node.all_of.empty() || node.not_schema) {
    return nullptr;
  }
  // Equal means that both lists are empty, so there is no choice, or that both are filled, so two
  // choices must hold at once; one list of branches can stand for neither.
  if (node.any_of.empty() == node.one_of.empty()) return nullptr;
  from_one_of = node.any_of.empty();
  return from_one_of ? &node.one_of : &node.any_of;
}

// A branch keeps the object type its choice member declared.
Schema typed_like(const Schema& member, Schema branch) {
  // The choice member disappears in the distribution, so a type it declared has to move into its
  // branches. `member.node` is read unchecked because the only caller passes members that
  // `pure_choice_branches` accepted.
  if (!member.node->types) return branch;
  std::optional<Schema> typed = as_object_typed(branch);
  return typed ? std::move(*typed) : branch;
}

bool others_object_like(const SchemaLowerer& lowerer, const std::vector<Schema>& members, std::size_t skip) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != skip && !object_like_through_refs(lowerer, members[i])) return false;
  }
  return true;
}

// Whether the pieces of one distributed branch say the same about every
// property they share and about additional properties.
class Agreement {
 public:
  // Stateful: each call compares one piece with all pieces added before it, so one instance serves
  // one branch and is dropped at the first false.
  bool add(const Schema& element) {
    std::optional<Schema> normal = object_like_normal_form(element);
    if (!normal || !normal->is_node()) return false;
    // A bare object type names no property and says nothing about additional ones, so it cannot
    // disagree.
    if (!normal->node->object_spec) return true;
    const ObjectSpec& spec = *normal->node->object_spec;
    if (!spec.pattern_properties.empty() || !spec.dependent_required.empty() || spec.property_names) return false;
    if (!additional_agrees(spec.additional_properties)) return false;
    for (const auto& [name, schema] : spec.properties) {
      // `emplace` keeps the schema seen first; a later piece with the same name must match it.
      // With `a` a string in one piece and a number in the next, the branch is refused.
      auto [it, fresh] = properties_.emplace(name, schema);
      if (!fresh && !schema_eq(it->second, schema)) return false;
    }
    return true;
  }

 private:
  bool additional_agrees(const AdditionalProperties& additional) {
    // The first piece with an object spec sets the rule, and later ones must repeat it: a piece
    // that forbids additional properties does not agree with one that allows them.
    if (!additional_) {
      additional_ = additional;
      return true;
    }
    if (additional_->kind != additional.kind) return false;
    return additional.kind != AdditionalPropertiesKind::Schema || schema_eq(*additional_->schema, *additional.schema);
  }

  std::optional<AdditionalProperties> additional_;
  std::map<std::string, Schema> properties_;
};

std::optional<Schema> nested_branch(const std::vector<Schema>& others, const Schema& sibling, Schema branch) {
  SchemaNode node;
  node.all_of = others;
  node.all_of.push_back(sibling);
  node.all_of.push_back(std::move(branch));
  Agreement agreement;
  for (const Schema& element : node.all_of) {
    if (!agreement.add(element)) return std::nullopt;
  }
  // A trial only: the merged schema is thrown away and the branch keeps its `allOf` list. Closed
  // pieces that contradict each other still count as merged, since the merge answers them with a
  // schema that admits no object.
  if (!merge_object_like_all_of(node.all_of)) return std::nullopt;
  return schema_with_node(DISTRIBUTED_NESTED_CHOICE_LOCATION, std::move(node));
}

}  // namespace

// Returns a copy of the first schema on the reference chain that has an object-like normal form,
// not the normal form itself. The test runs before the limit is checked, so a target behind four
// references is found and one behind five is not; the limit also ends a cycle of references.
std::optional<Schema> resolve_object_like(const SchemaLowerer& lowerer, const Schema& schema) {
  const Schema* current = &schema;
  for (int lookups = 0;; ++lookups) {
    if (object_like_normal_form(*current)) return *current;
    if (lookups == OBJECT_LIKE_REF_LOOKUPS || !current->is_ref()) return std::nullopt;
    current = &resolve_local_ref(lowerer, current->ref);
  }
}

bool object_like_through_refs(const SchemaLowerer& lowerer, const Schema& schema) {
  return resolve_object_like(lowerer, schema).has_value();
}

std::optional<DistributedChoice> distribute_all_of_over_choice(const SchemaLowerer& lowerer,
                                                               const std::vector<Schema>& members) {
  std::optional<std::size_t> position;
  DistributedChoice choice;
  std::vector<Schema> resolved;
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool from_one_of = false;
    const std::vector<Schema>* branches = pure_choice_branches(members[i], from_one_of);
    if (!branches) continue;
    // A second choice member would need the product of both branch lists, so the distribution is
    // declined.
    if (position) return std::nullopt;
    position = i;
    choice.from_one_of = from_one_of;
    for (const Schema& branch : *branches) {
      std::optional<Schema> object_like = resolve_object_like(lowerer, branch);
      if (!object_like) return std::nullopt;
      resolved.push_back(typed_like(members[i], std::move(*object_like)));
    }
  }
  // Checked after the loop because the choice member, which is exempt from the test, must be known
  // first.
  if (!position || !others_object_like(lowerer, members, *position)) return std::nullopt;
  for (const Schema& branch : resolved) choice.branches.push_back(distributed_all_of_branch(members, *position, branch));
  return choice;
}

std::optional<DistributedChoice> distribute_all_of_over_nested_object_choice(const SchemaLowerer& lowerer,
                                                                             const std::vector<Schema>& members) {
  std::optional<NestedObjectChoice> split;
  std::vector<Schema> others;
  for (const Schema& member : members) {
    std::optional<NestedObjectChoice> own = member.is_node() ? split_nested_object_choice(member) : std::nullopt;
    if (own) {
      // As in the plain form, only one member may bring a choice.
      if (split) return std::nullopt;
      split = std::move(own);
      continue;
    }
    std::optional<Schema> object_like = resolve_object_like(lowerer, member);
    if (!object_like) return std::nullopt;
    // Stored in resolved form, because `nested_branch` compares the pieces property by property
    // and a bare reference shows none.
    others.push_back(std::move(*object_like));
  }
  if (!split) return std::nullopt;
  DistributedChoice choice{split->from_one_of, {}};
  for (const Schema& branch : *split->branches) {
    std::optional<Schema> object_like = resolve_object_like(lowerer, branch);
    // One branch that does not fit gives up the whole distribution; leaving it out would lose the
    // values that only it admits.
    if (!object_like) return std::nullopt;
    std::optional<Schema> distributed = nested_branch(others, split->sibling, std::move(*object_like));
    if (!distributed) return std::nullopt;
    choice.branches.push_back(std::move(*distributed));
  }
  return choice;
}

}  // namespace quarvel::import::json_schema
