/*
 * Removes anyOf branches whose values another branch is shown to cover. Both reducers go through
 * `keep_retained`, which asks a retain step about each position and then moves out the survivors;
 * the step compares the object constraints of two branches in one direction and, where needed, in
 * the other. The comparison is a mutual recursion: `object_spec_subsumes` checks two object specs
 * and hands their member schemas to `schemas_may_overlap`, which unfolds references and anyOf and
 * returns to it for nested objects. One `SubsumptionPairs` travels through a whole top-level test.
 */
#include "import/json_schema/combinators/subsumption.hpp"

#include <chrono>

#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/combinators/ref_inlining.hpp"
#include "import/json_schema/combinators/schema_eq.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/object/schema_helpers.hpp"
#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

std::string pair_key(const Schema& schema) {
  std::string key = schema_identity_key(schema);
  // Without the address, two unrelated schemas with the same tag location could look like a pair
  // met again and be taken as proven.
  if (!schema.is_ref() && schema.location.starts_with("<")) {
    key += '@';
    key += std::to_string(reinterpret_cast<std::uintptr_t>(&schema));
  }
  return key;
}

bool literals_satisfy(const std::vector<std::string_view>& literals, const StringSpec& spec) {
  for (std::string_view literal : literals) {
    try {
      if (!string_value_satisfies(JsonValue(std::string(literal)), spec)) return false;
    } catch (const ConstraintError&) {
      // A literal whose check throws leaves the claim unproven: the answer is no, and the error
      // does not end the reduction.
      return false;
    }
  }
  return true;
}

// An object schema without `type` admits every value of the other kinds;
// one typed object admits none of them.
bool admits_other_kinds(const Schema& schema) { return schema.is_node() && !schema.node->types; }

// Fails in one case only: `second` is untyped and `first` is not. An untyped object schema admits
// the number 5, which a `first` of type object refuses.
bool covers_other_kinds(const Schema& first, const Schema& second) {
  return admits_other_kinds(first) || !admits_other_kinds(second);
}

// The lowered object admits its declared members in schema order, the rest
// after them: a's objects contain b's only when a's declared names lead b's
// list in the same order.
bool declared_names_lead(const ObjectSpec& a, const ObjectSpec& b) {
  // Names x, y lead x, y, z; they do not lead y, x, z, and x, y do not lead x alone.
  if (a.properties.size() > b.properties.size()) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].first != b.properties[i].first) return false;
  }
  return true;
}

// Rules past the pair check; the pair is in progress while they run.
bool overlap_by_rules(const SchemaLowerer& lowerer, const Schema& first, const Schema& second,
                      SubsumptionPairs& pairs) {
  if (first.is_ref()) return schemas_may_overlap(lowerer, resolve_local_ref(lowerer, first.ref), second, pairs);
  if (second.is_ref()) return schemas_may_overlap(lowerer, first, resolve_local_ref(lowerer, second.ref), pairs);
  // Stands before the node check on `second`, because a branch of `first` may be Any and so cover
  // a `second` that is no node. A single branch has to cover the whole of `second`.
  if (is_pure_any_of(first)) {
    for (const Schema& branch : first.node->any_of) {
      if (schemas_may_overlap(lowerer, branch, second, pairs)) return true;
    }
    return false;
  }
  if (!second.is_node()) return false;
  if (is_pure_any_of(second)) {
    for (const Schema& branch : second.node->any_of) {
      if (!schemas_may_overlap(lowerer, first, branch, pairs)) return false;
    }
    return true;
  }
  if (!first.is_node()) return false;
  if (const StringSpec* spec = pure_string_spec(first)) {
    // A finite list of strings can be tested value by value, so no reasoning about the pattern or
    // the bounds is needed.
    if (auto literals = string_literal_values(second)) return literals_satisfy(*literals, *spec);
  }
  const ObjectSpec* a = pure_object_spec(first);
  const ObjectSpec* b = pure_object_spec(second);
  // The spec comparison speaks only of objects, so values of other kinds need their own check.
  return a && b && covers_other_kinds(first, second) && object_spec_subsumes(lowerer, *a, *b, pairs);
}

// Starts each direction with fresh pairs, so one test neither spends the other's budget nor sees
// its open pairs.
bool one_way(const SchemaLowerer& lowerer, const ObjectSpec& a, const ObjectSpec& b) {
  SubsumptionPairs pairs;
  return object_spec_subsumes(lowerer, a, b, pairs);
}

// Declared properties are not looked at: a spec with property schemas and no other constraint
// still counts as plain.
bool plain_open_object(const ObjectSpec& spec) {
  return spec.required_set.empty() && spec.required.empty() && spec.dependent_required.empty() &&
         spec.pattern_properties.empty() && spec.min_properties == 0 && !spec.max_properties && !spec.property_names &&
         spec.additional_properties.kind == AdditionalPropertiesKind::Allowed;
}

// The branch as its references lead to it.
const Schema& resolved(const SchemaLowerer& lowerer, const Schema& branch) {
  const Schema* target = follow_refs(lowerer, branch);
  return target ? *target : branch;
}

bool retain_against_others(const SchemaLowerer& lowerer, const std::vector<Schema>& branches, std::size_t position,
                           const ObjectSpec& own) {
  // The check on other kinds reads `types`, which a `$ref` does not have, so it needs the schema
  // the reference leads to.
  const Schema& own_branch = resolved(lowerer, branches[position]);
  for (std::size_t other = 0; other < branches.size(); ++other) {
    if (other == position) continue;
    const ObjectSpec* spec = branch_object_spec(lowerer, branches[other]);
    const Schema& other_branch = resolved(lowerer, branches[other]);
    if (!spec || !covers_other_kinds(other_branch, own_branch) || !one_way(lowerer, *spec, own)) continue;
    // The other branch covers this one here. With equal branches at 0 and 2, position 0 finds both
    // directions true and stays, while position 2 meets an earlier one and goes. A later branch
    // wins only if this one does not cover it in return.
    if (other < position || !covers_other_kinds(own_branch, other_branch) || !one_way(lowerer, own, *spec)) {
      return false;
    }
  }
  return true;
}

template <typename Step>
std::vector<Schema> keep_retained(const SchemaLowerer& lowerer, std::vector<Schema> branches, Step step) {
  // All answers are collected before the first branch is moved, since every step reads the whole
  // list and must not meet a moved-from schema.
  std::vector<bool> keep;
  for (std::size_t position = 0; position < branches.size(); ++position) {
    keep.push_back(step(lowerer, branches, position));
  }
  std::vector<Schema> kept;
  for (std::size_t position = 0; position < branches.size(); ++position) {
    if (keep[position]) kept.push_back(std::move(branches[position]));
  }
  return kept;
}

}  // namespace

bool compile_profiling_requested() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

bool schemas_may_overlap(const SchemaLowerer& lowerer, const Schema& first, const Schema& second,
                         SubsumptionPairs& pairs) {
  // The strict equality: two schemas that differ only in a keyword the
  // lowered grammar ignores still differ in what the document admits.
  if (schema_kinds_equal(first, second)) return true;
  // These answers come before the budget check and cost no test. A Never `second` is looked at
  // before a Never `first`, because a schema without values is covered by whatever stands first.
  if (first.kind == SchemaKind::Any || second.kind == SchemaKind::Never) return true;
  if (first.kind == SchemaKind::Never) return false;
  if (pairs.in_progress.size() >= SUBSUMPTION_MAX_DEPTH || pairs.tests >= SUBSUMPTION_MAX_TESTS) return false;
  ++pairs.tests;
  auto [entry, fresh] = pairs.in_progress.emplace(pair_key(first), pair_key(second));
  // Returns before `release` exists, so the entry stays with the outer call that inserted it. When
  // a `next` member refers back to its own list schema, the inner comparison of the same two
  // references ends here.
  if (!fresh) return true;
  // Takes the pair out on every exit, also when a reference throws. A pair left behind after a
  // negative answer would later count as proven. The iterator stays valid while nested calls
  // insert and erase other pairs.
  struct Release {
    std::set<std::pair<std::string, std::string>>& in_progress;
    std::set<std::pair<std::string, std::string>>::iterator entry;
    ~Release() { in_progress.erase(entry); }
  } release{pairs.in_progress, entry};
  return overlap_by_rules(lowerer, first, second, pairs);
}

bool object_spec_subsumes(const SchemaLowerer& lowerer, const ObjectSpec& a, const ObjectSpec& b,
                          SubsumptionPairs& pairs) {
  if (a.additional_properties.kind != AdditionalPropertiesKind::Allowed || !a.pattern_properties.empty()) return false;
  // Key and dependency rules of a restrict what it admits beyond b.
  if (a.property_names || !a.dependent_required.empty()) return false;
  // An `a` that requires x covers a `b` that requires x and y, but not the other way round.
  for (const std::string& name : a.required_set) {
    if (!b.required_set.contains(name)) return false;
  }
  if (a.min_properties > b.min_properties) return false;
  // No maximum in `b` means unbounded. An `a` with at most 5 members covers a `b` with at most 3,
  // but not one with 8 or without a limit.
  if (a.max_properties && (!b.max_properties || *b.max_properties > *a.max_properties)) return false;
  if (a.properties.empty()) return true;
  // A name declared in `a` alone is refused: `b` could admit a value under it that the schema in
  // `a` does not.
  if (b.properties.empty() || !declared_names_lead(a, b)) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    // Equal positions hold equal names after the check above. Further properties of `b` are
    // undeclared in `a`, which leaves them open.
    if (!schemas_may_overlap(lowerer, a.properties[i].second, b.properties[i].second, pairs)) return false;
  }
  return true;
}

// A branch without an object spec is never dropped, and it is no reason to drop another.
bool retain_anyof_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches, std::size_t position) {
  const ObjectSpec* own = branch_object_spec(lowerer, branches[position]);
  return !own || retain_against_others(lowerer, branches, position, *own);
}

bool compat_retain_anyof_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                std::size_t position) {
  const ObjectSpec* own = branch_object_spec(lowerer, branches[position]);
  return !own || !plain_open_object(*own) || retain_against_others(lowerer, branches, position, *own);
}

std::vector<Schema> subsume_anyof_branches(const SchemaLowerer& lowerer, std::vector<Schema> branches) {
  const std::size_t before = branches.size();
  // The settings are looked up only once the list is long enough to be reported.
  const bool profiling = before >= ANYOF_PROFILE_MIN_BRANCHES && compile_profiling_requested();
  const auto start = std::chrono::steady_clock::now();
  std::vector<Schema> kept = keep_retained(lowerer, std::move(branches), retain_anyof_branch);
  if (profiling) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    platform::profile_line("json_schema_anyof_subsumption", "branches_before=" + std::to_string(before) +
                                                                " branches_after=" + std::to_string(kept.size()) +
                                                                " elapsed_ms=" + platform::format_ms(ms));
  }
  return kept;
}

std::vector<Schema> compat_anyof_branches(const SchemaLowerer& lowerer, std::vector<Schema> branches) {
  return keep_retained(lowerer, std::move(branches), compat_retain_anyof_branch);
}

}  // namespace quarvel::import::json_schema
