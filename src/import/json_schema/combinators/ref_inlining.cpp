/*
 * Replaces references by copies of their targets, so that merges and choice lowerings can see the
 * keywords behind them, and combines object members that depend on such references.
 * `expand_ref_siblings` is the centre: it stops at keys already being inlined, keeps a recursive
 * target as a reference unless its choice can be spread out, and otherwise copies the simplest
 * form `inlined_form` finds. The lowerer carries the shared state: the stack of open keys, two
 * caches of answers per key, and a running count of copied nodes that ends the import at its
 * limit.
 */
#include "import/json_schema/combinators/ref_inlining.hpp"

#include <algorithm>

#include "import/json_schema/combinators/all_of_distribution.hpp"
#include "import/json_schema/combinators/all_of_merge.hpp"
#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/list_helpers.hpp"
#include "import/json_schema/combinators/member_prep.hpp"
#include "import/json_schema/combinators/object_merge.hpp"
#include "import/json_schema/combinators/one_of.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/object/schema_helpers.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr int EXPAND_BRANCH_PASSES = 4;

// The nested schemas a reference search looks into, pushed so that they are
// taken in their document order.
void push_children(const SchemaNode& node, std::vector<const Schema*>& stack) {
  std::vector<const Schema*> children;
  if (node.object_spec) {
    for (const auto& entry : node.object_spec->properties) children.push_back(&entry.second);
    for (const auto& entry : node.object_spec->pattern_properties) children.push_back(&entry.second);
    if (node.object_spec->additional_properties.kind == AdditionalPropertiesKind::Schema) {
      children.push_back(node.object_spec->additional_properties.schema.get());
    }
  }
  if (node.array_spec) {
    children.push_back(node.array_spec->items.get());
    for (const Schema& item : node.array_spec->prefix_items) children.push_back(&item);
  }
  for (const auto* list : {&node.any_of, &node.one_of, &node.all_of}) {
    for (const Schema& member : *list) children.push_back(&member);
  }
  if (node.not_schema) children.push_back(node.not_schema->get());
  // The stack is taken from its end, so the children go on in reverse to come off in order.
  stack.insert(stack.end(), children.rbegin(), children.rend());
}

// A reference counts as one node and is not followed, because a copy duplicates the reference and
// not its target; this also lets the count end on recursive documents.
std::uint64_t count_schema_nodes(const Schema& schema) {
  std::uint64_t count = 0;
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* current = stack.back();
    stack.pop_back();
    ++count;
    if (current->is_node()) {
      push_children(*current->node, stack);
      // `push_children` leaves `property_names` out, but a copy includes it, so it is added here.
      if (current->node->object_spec && current->node->object_spec->property_names) {
        stack.push_back(current->node->object_spec->property_names->get());
      }
    }
  }
  return count;
}

// Counted before the copy is made, so the limit stops the work it bounds.
Schema counted_copy(SchemaLowerer& lowerer, const Schema& schema) {
  // The count grows over all inlinings of one lowerer and is never lowered here, so many small
  // copies reach the limit just as one large copy does.
  lowerer.inlined_schema_nodes += count_schema_nodes(schema);
  if (lowerer.inlined_schema_nodes > MAX_INLINED_SCHEMA_NODES) {
    fail_schema(schema.location, "reference inlining copied more than " + std::to_string(MAX_INLINED_SCHEMA_NODES) +
                                     " schema nodes (MAX_INLINED_SCHEMA_NODES)");
  }
  return schema;
}

// Keeps a key on `refs_being_inlined` for exactly the life of the object, including when an
// exception leaves the scope. Scopes nest, so the last entry is the object's own; a copy would pop
// a second entry belonging to an outer scope, hence the deleted operations.
class InliningScope {
 public:
  InliningScope(SchemaLowerer& lowerer, std::string key) : lowerer_(lowerer) {
    lowerer_.refs_being_inlined.push_back(std::move(key));
  }
  ~InliningScope() { lowerer_.refs_being_inlined.pop_back(); }
  InliningScope(const InliningScope&) = delete;
  InliningScope& operator=(const InliningScope&) = delete;

 private:
  SchemaLowerer& lowerer_;
};

// Reaching the depth limit is treated like a cycle: the caller keeps the reference and no error is
// raised.
bool being_inlined(const SchemaLowerer& lowerer, const std::string& key) {
  return lowerer.refs_being_inlined.size() >= MAX_REF_INLINING_DEPTH ||
         std::find(lowerer.refs_being_inlined.begin(), lowerer.refs_being_inlined.end(), key) !=
             lowerer.refs_being_inlined.end();
}

// Whether a choice can turn up among the members of the target's `allOf`
// once they are expanded: a member offering one, or a reference or a nested
// `allOf` that leads to one. Asked first, so that a target without any
// choice is not expanded for nothing.
bool may_offer_choice(const SchemaLowerer& lowerer, const SchemaNode& node) {
  std::vector<const Schema*> stack;
  for (const Schema& member : node.all_of) stack.push_back(&member);
  // Each reference text is followed once, which ends the search on recursive definitions.
  std::set<std::string> visited;
  while (!stack.empty()) {
    const Schema* current = stack.back();
    stack.pop_back();
    if (current->is_ref()) {
      if (visited.insert(current->ref).second) stack.push_back(&resolve_local_ref(lowerer, current->ref));
    } else if (current->is_node()) {
      if (!current->node->any_of.empty() || !current->node->one_of.empty()) return true;
      for (const Schema& member : current->node->all_of) stack.push_back(&member);
    }
  }
  return false;
}

// The target's `allOf` spread over its one choice member, as a node holding
// only that choice; none when the target has anything beside its `allOf`
// that the spreading would lose, or no choice to spread over.
std::optional<Schema> distributed_form(SchemaLowerer& lowerer, const std::string& key, const Schema& target) {
  if (!target.is_node()) return std::nullopt;
  const SchemaNode& node = *target.node;
  if (node.all_of.empty() || !node.any_of.empty() || !node.one_of.empty() || node.not_schema) return std::nullopt;
  // `emplace` returns the existing entry when the key was asked before, so the search below runs
  // once per key.
  auto [offers, fresh] = lowerer.ref_may_offer_choice.emplace(key, false);
  if (fresh) offers->second = may_offer_choice(lowerer, node);
  // The entry is read before the members are expanded, since that expansion can come back here for
  // other keys and add to the same cache.
  if (!offers->second) return std::nullopt;
  std::vector<Schema> members;
  for (const Schema& member : node.all_of) members.push_back(normalize_all_of_member(lowerer, member));
  // Keywords beside the `allOf` become one more member, so that they constrain every branch once
  // the choice is spread out.
  if (std::optional<Schema> siblings = combinator_siblings(node)) {
    siblings->location = ALL_OF_SIBLINGS_LOCATION;
    members.push_back(normalize_all_of_member(lowerer, *siblings));
  }
  // References were expanded first, so an `allOf` that came in through one is flattened together
  // with those written in place.
  members = unwrap_single_branch_schemas(flatten_all_of(std::move(members)));
  std::optional<DistributedChoice> choice = distribute_all_of_over_choice(lowerer, members);
  if (!choice) return std::nullopt;
  // The new node uses the keyword the choice came from, so a `oneOf` does not turn into an
  // `anyOf`.
  SchemaNode distributed;
  (choice->from_one_of ? distributed.one_of : distributed.any_of) = std::move(choice->branches);
  return schema_with_node(target.location, std::move(distributed));
}

// Tries three simplifications in turn: a single `anyOf` branch merged with its siblings, an
// `allOf` spread over its choice, and an `allOf` of object-like members merged into one. With none
// of them the caller copies the target as it is.
std::optional<Schema> inlined_form(SchemaLowerer& lowerer, const std::string& key, const Schema& target) {
  if (target.is_node()) {
    if (std::optional<ObjectSpec> merged = merge_single_anyof_siblings(lowerer, *target.node)) {
      SchemaNode node;
      node.types = std::vector<JsonType>{JsonType::Object};
      node.object_spec = std::move(*merged);
      return schema_with_node(target.location, std::move(node));
    }
  }
  if (std::optional<Schema> distributed = distributed_form(lowerer, key, target)) return distributed;
  if (holds_only_all_of(target)) {
    Schema normal = normalize_all_of_member(lowerer, target);
    if (std::optional<Schema> merged = merge_object_like_all_of(normal.node->all_of)) return merged;
  }
  return std::nullopt;
}

// A group of property names of which at least one is required: a member
// holding only an `anyOf` whose branches each require one name of their own.
std::optional<std::set<std::string>> required_choice_group(const Schema& member) {
  // An `anyOf` of {required [a]} and {required [b]} gives {a, b}. A name that appears twice gives
  // none, as does a branch that `single_required_name` cannot reduce to one name.
  if (!is_pure_any_of(member)) return std::nullopt;
  std::set<std::string> names;
  for (const Schema& branch : member.node->any_of) {
    std::optional<std::string> name = single_required_name(branch);
    if (!name || !names.insert(std::move(*name)).second) return std::nullopt;
  }
  return names;
}

void fold_spec(std::optional<ObjectSpec>& acc, const ObjectSpec& spec) {
  if (!acc) {
    acc = spec;
  } else {
    merge_object_spec_into(*acc, spec);
  }
}

bool declares_all(const ObjectSpec& spec, const std::set<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(spec.properties.begin(), spec.properties.end(),
                       [&](const auto& entry) { return entry.first == name; });
  });
}

}  // namespace

Schema expand_nested_all_of_member(SchemaLowerer& lowerer, const Schema& member) {
  if (member.is_ref()) return expand_ref_siblings(lowerer, member.ref, member);
  return member;
}

// Expands one level only: the member itself when it is a reference, or else the references
// standing directly in its `allOf`. References deeper down, such as those under properties, stay
// as they are.
Schema normalize_all_of_member(SchemaLowerer& lowerer, const Schema& member) {
  if (member.is_ref()) return expand_ref_siblings(lowerer, member.ref, member);
  if (!member.is_node() || member.node->all_of.empty()) return member;
  Schema copy = member;
  for (Schema& inner : copy.node->all_of) {
    if (inner.is_ref()) inner = expand_nested_all_of_member(lowerer, inner);
  }
  return copy;
}

Schema expand_ref_siblings(SchemaLowerer& lowerer, const std::string& text, const Schema& ref_schema) {
  std::string key = parse_local_ref(text);
  const Schema& target = resolve_local_ref(lowerer, text);
  // Returning the reference itself is what ends mutual recursion. The test must come before the
  // scope is opened, because the key would otherwise find itself on the stack.
  if (being_inlined(lowerer, key)) return ref_schema;
  InliningScope scope(lowerer, key);
  // The answers depend on the document alone: asked once per key.
  auto [recursive, fresh] = lowerer.ref_reaches_itself.emplace(key, false);
  if (fresh) {
    std::set<std::string> visited;
    recursive->second = ref_reaches_key(lowerer, target, key, visited);
  }
  // A plain copy of a recursive target would contain the same reference again, so nothing would be
  // gained by it. Only the form with its choice spread out is worth a copy.
  if (recursive->second) {
    std::optional<Schema> distributed = distributed_form(lowerer, key, target);
    return distributed ? counted_copy(lowerer, *distributed) : ref_schema;
  }
  std::optional<Schema> inlined = inlined_form(lowerer, key, target);
  // Both results go through `counted_copy`, so that an untouched target is charged to the limit as
  // well.
  return counted_copy(lowerer, inlined ? *inlined : target);
}

// Searches from the target of `key` for a way back to it. For a list node whose `next` property
// refers to the node itself, the first reference found parses to `key` and the answer is true;
// other targets are entered once each through `visited`.
bool ref_reaches_key(const SchemaLowerer& lowerer, const Schema& schema, const std::string& key,
                     std::set<std::string>& visited) {
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* current = stack.back();
    stack.pop_back();
    if (current->is_ref()) {
      std::string parsed = parse_local_ref(current->ref);
      if (parsed == key) return true;
      if (visited.insert(parsed).second) stack.push_back(&resolve_local_ref(lowerer, current->ref));
    } else if (current->is_node()) {
      push_children(*current->node, stack);
    }
  }
  return false;
}

bool ref_target_disjoint_from_family(const SchemaLowerer& lowerer, const Schema& schema, JsonType family,
                                     std::set<std::string>&) {
  return target_excludes_family(lowerer, schema, family);
}

// The pointer leads into the branch or the schema it refers to, so it is valid only as long as
// that schema is; null means the branch is not a pure object.
const ObjectSpec* branch_object_spec(const SchemaLowerer& lowerer, const Schema& branch) {
  const Schema* target = follow_refs(lowerer, branch);
  return target ? pure_object_spec(*target) : nullptr;
}

std::optional<ObjectSpec> merge_object_members_through_refs(const SchemaLowerer& lowerer,
                                                            const std::vector<Schema>& members) {
  std::optional<ObjectSpec> acc;
  bool ref_seen = false;
  for (const Schema& member : members) {
    const Schema* object = &member;
    if (member.is_ref()) {
      // Exactly one reference is accepted: a second one ends the merge here, and a list without
      // one is turned down after the loop.
      if (ref_seen) return std::nullopt;
      ref_seen = true;
      object = &resolve_local_ref(lowerer, member.ref);
    }
    const ObjectSpec* spec = object_spec_of(*object);
    if (!spec) return std::nullopt;
    fold_spec(acc, *spec);
  }
  if (!ref_seen) return std::nullopt;
  return acc;
}

// Splits the members into one group of names, at least one of which is required, and a merged spec
// of all the rest. {properties a, b} beside an `anyOf` requiring a or b gives the spec with both
// properties and the group {a, b}.
std::optional<RequiredChoiceMerge> merge_required_choice_members(const SchemaLowerer& lowerer,
                                                                 const std::vector<Schema>& members) {
  std::optional<ObjectSpec> acc;
  std::optional<std::set<std::string>> group;
  for (const Schema& member : members) {
    if (std::optional<std::set<std::string>> names = required_choice_group(member)) {
      if (group) return std::nullopt;
      group = std::move(names);
      continue;
    }
    const ObjectSpec* spec = branch_object_spec(lowerer, member);
    if (!spec) return std::nullopt;
    fold_spec(acc, *spec);
  }
  // Every name of the group must be among the declared properties, and pattern properties rule the
  // form out; a missing group or an empty property list does too.
  if (!group || !acc || !acc->pattern_properties.empty() || acc->properties.empty() || !declares_all(*acc, *group)) {
    return std::nullopt;
  }
  return RequiredChoiceMerge{std::move(*acc), std::move(*group)};
}

// Replaces two or more groups of required choices by one `anyOf` over their combinations. {a, b}
// and {b, c} give the picks {a, b}, {a, c}, {b} and {b, c}; those containing {b} are implied by
// it, so the branches left require b alone, or a and c together.
std::vector<Schema> combine_required_choice_groups(std::vector<Schema> members) {
  std::vector<std::optional<std::set<std::string>>> found;
  // The members may have been narrowed to the object type the conjunction
  // declares; that adds nothing to an object requirement.
  bool typed = false;
  for (const Schema& member : members) {
    const bool object_typed = member.is_node() && member.node->types && types_all(*member.node, JsonType::Object);
    if (!object_typed) {
      found.push_back(required_choice_group(member));
      continue;
    }
    // `required_choice_group` accepts only a pure `anyOf`, so the object type is taken off a copy
    // before asking; the member itself stays typed in case it is no group.
    Schema untyped = member;
    untyped.node->types.reset();
    found.push_back(required_choice_group(untyped));
    typed = typed || found.back().has_value();
  }
  // One group needs no combining. Nothing has been moved yet, so the list is returned intact.
  if (std::count_if(found.begin(), found.end(), [](const auto& names) { return names.has_value(); }) < 2) {
    return members;
  }
  std::vector<std::set<std::string>> groups;
  std::vector<Schema> others;
  std::uint64_t combinations = 1;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!found[i]) {
      others.push_back(std::move(members[i]));
      continue;
    }
    // Dividing first avoids an overflow in the product. Groups of 2 and 3 names take the count
    // from 1 to 2 to 6; once it is above the limit the quotient is 0, so a further non-empty group
    // keeps it above.
    combinations = found[i]->size() > MAX_REQUIRED_CHOICE_COMBINATIONS / combinations
                       ? MAX_REQUIRED_CHOICE_COMBINATIONS + 1
                       : combinations * found[i]->size();
    groups.push_back(std::move(*found[i]));
  }
  // Checked before the picks are built, so the limit also bounds the memory they take.
  if (combinations > MAX_REQUIRED_CHOICE_COMBINATIONS) {
    throw ConstraintError::grammar_parse("allOf of required choices needs more than " +
                                         std::to_string(MAX_REQUIRED_CHOICE_COMBINATIONS) +
                                         " combined branches, above the limit MAX_REQUIRED_CHOICE_COMBINATIONS");
  }
  // The single empty pick is the start of the product; from an empty list no combination would
  // ever grow.
  std::vector<std::set<std::string>> picks{{}};
  for (const std::set<std::string>& group : groups) {
    std::vector<std::set<std::string>> longer;
    for (const std::set<std::string>& pick : picks) {
      for (const std::string& name : group) {
        std::set<std::string> next = pick;
        next.insert(name);
        longer.push_back(std::move(next));
      }
    }
    picks = std::move(longer);
  }
  // Smaller picks come first, so a pick can only be implied by one before it, and the order within
  // a size puts equal picks side by side for `unique`.
  std::sort(picks.begin(), picks.end(), [](const auto& a, const auto& b) { return a.size() < b.size() || (a.size() == b.size() && a < b); });
  picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
  SchemaNode choice;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    const bool implied = std::any_of(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(i), [&](const auto& fewer) {
      return std::includes(picks[i].begin(), picks[i].end(), fewer.begin(), fewer.end());
    });
    if (implied) continue;
    SchemaNode branch;
    branch.object_spec.emplace();
    branch.object_spec->required.assign(picks[i].begin(), picks[i].end());
    branch.object_spec->required_set = picks[i];
    choice.any_of.push_back(schema_with_node(COMBINED_REQUIRED_CHOICES_LOCATION, std::move(branch)));
  }
  // The type removed for the test is restored on the combined choice, so that it still refuses
  // values that are not objects.
  if (typed) choice.types = std::vector<JsonType>{JsonType::Object};
  // The combined choice goes last, after the other members in their original order.
  others.push_back(schema_with_node(COMBINED_REQUIRED_CHOICES_LOCATION, std::move(choice)));
  return others;
}

// Runs a fixed number of passes because one pass can uncover more: a branch that was a reference
// becomes its target, and the next pass expands the references in that target's `allOf`. Recursive
// references may remain in the result.
std::vector<Schema> expand_branch_refs(SchemaLowerer& lowerer, std::vector<Schema> branches) {
  for (int pass = 0; pass < EXPAND_BRANCH_PASSES; ++pass) {
    for (Schema& branch : branches) branch = normalize_all_of_member(lowerer, branch);
  }
  return branches;
}

// An `anyOf` of one branch is simply a conjunction with the keywords beside it, so both can become
// one object spec. Without such keywords there is nothing to merge and the answer is none.
std::optional<ObjectSpec> merge_single_anyof_siblings(const SchemaLowerer& lowerer, const SchemaNode& node) {
  // A keyword the merged object would not carry keeps the node as it is.
  if (node.any_of.size() != 1 || !node.one_of.empty() || !node.all_of.empty() || node.not_schema) return std::nullopt;
  std::optional<Schema> siblings = combinator_siblings(node);
  if (!siblings) return std::nullopt;
  siblings->location = SINGLE_ANY_OF_SIBLINGS_LOCATION;
  const Schema& written = node.any_of.front();
  const Schema& branch = written.is_ref() ? resolve_local_ref(lowerer, written.ref) : written;
  // The branch must be typed object: `inlined_form` types the merged result object, which would
  // drop the other values an untyped branch admits.
  if (!branch.is_node() || !branch.node->types || branch.node->types->empty() ||
      !types_all(*branch.node, JsonType::Object) || branch.node->not_schema) {
    return std::nullopt;
  }
  // The siblings need an object spec too, or the merge gives none. The branch comes first and so
  // takes the place of the accumulator.
  return merge_object_schemas({branch, *siblings});
}

// A branch whose spec is all defaults puts no condition on an object, so it overlaps with every
// other object branch; a list of one has nothing to overlap with and answers false.
bool has_unconstrained_object_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  return std::any_of(branches.begin(), branches.end(), [&](const Schema& branch) {
    const ObjectSpec* spec = branch_object_spec(lowerer, branch);
    return spec && object_spec_is_default(*spec);
  });
}

}  // namespace quarvel::import::json_schema
