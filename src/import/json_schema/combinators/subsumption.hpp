// Subsumption of anyOf branches: branch A subsumes branch B when A is shown
// to admit every value B admits. A branch that another one subsumes adds
// nothing to the anyOf and is dropped before lowering.
//
// The test is sound and incomplete: true only where a rule below proves it,
// false otherwise, and false only ever keeps a branch.
// - `schemas_may_overlap` (first, second): equal schemas; Any first; Never
//   second; references resolved; a pure anyOf first (some branch) or second
//   (every branch); string literals against a pure string spec; two pure
//   object specs through `object_spec_subsumes`.
// - `object_spec_subsumes` (a, b): a open and without patternProperties,
//   propertyNames or dependencies; a's required names and counts no
//   stricter than b's; a's declared names leading b's, in order, each with
//   a schema that subsumes b's. The order matters because objects are
//   lowered with their declared members in schema order and the rest after.
// - An object schema without `type` also admits every non-object value, so
//   it is subsumed only by another untyped one.
// - Recursive references: a pair of schemas met again while it is still
//   being compared is taken as proven (an instance is finite, so the claim
//   holds by induction on its depth). Pairs are keyed by identity keys;
//   schemas made during lowering share tag locations, so their keys also
//   carry their address. The number of pairs in progress bounds the depth:
//   past `SUBSUMPTION_MAX_DEPTH` the answer is "not shown", and so it is
//   once one top-level test has run `SUBSUMPTION_MAX_TESTS` tests (shared
//   references can make the walk exponential in the document's size).
//
// The retain steps decide per position against the whole list as given: a
// branch leaves when another subsumes it strictly, or both ways and stands
// earlier; of equal branches the first stays. The compat step drops only
// branches whose object constraints are plain open objects.
//
// Profile: `subsume_anyof_branches` of 32 branches or more prints
// "[quarvel/profile][json_schema_anyof_subsumption] branches_before=..
// branches_after=.. elapsed_ms=.." when compile profiling is on.
//
// Errors (unresolvable references) are thrown as GrammarParse errors and end
// the reduction. Callers: the anyOf dispatch.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

// The pairs in progress, and the tests one top-level test has run so far.
struct SubsumptionPairs {
  std::set<std::pair<std::string, std::string>> in_progress;
  std::size_t tests = 0;
};

inline constexpr std::size_t SUBSUMPTION_MAX_DEPTH = 64;
inline constexpr std::size_t SUBSUMPTION_MAX_TESTS = 4096;
inline constexpr std::size_t ANYOF_PROFILE_MIN_BRANCHES = 32;

bool schemas_may_overlap(const SchemaLowerer& lowerer, const Schema& first, const Schema& second,
                         SubsumptionPairs& pairs);
bool object_spec_subsumes(const SchemaLowerer& lowerer, const ObjectSpec& a, const ObjectSpec& b,
                          SubsumptionPairs& pairs);

bool retain_anyof_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches, std::size_t position);
bool compat_retain_anyof_branch(const SchemaLowerer& lowerer, const std::vector<Schema>& branches,
                                std::size_t position);
std::vector<Schema> subsume_anyof_branches(const SchemaLowerer& lowerer, std::vector<Schema> branches);
std::vector<Schema> compat_anyof_branches(const SchemaLowerer& lowerer, std::vector<Schema> branches);

bool compile_profiling_requested();

}  // namespace quarvel::import::json_schema
