// Shrinking the token-deterministic terminal `Nwa` that the id-map merge
// joins from several sources, without determinizing it. Both operations take
// an acyclic, epsilon-free `Nwa` by value, group states of equal height by
// greedy first fit (groups in order of creation, lower heights first, so
// every move of the result leads to a lower state number), and build one
// output state per group; output starts follow the input starts in order,
// duplicates kept, unreachable or dead starts dropped.
//
// - `token_deterministic_nwa_minimize` first pushes every state's domain
//   (the pairs some accepting path from it accepts) into its moves, then
//   merges states that do the same wherever their domains overlap. With
//   QUARVEL_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED the push is skipped on the
//   caller's word that the input is trimmed; moves into states that got no
//   output state (they accept nothing) are dropped rather than emitted, so a
//   broken word costs minimality, never the language.
//   Error: "token-deterministic NWA minimization requires an acyclic
//   epsilon-free automaton".
// - `token_deterministic_nwa_source_quotient` lays states of different
//   sources on top of each other: a group never holds two states of one
//   source, and a state without a source stays alone; parallel moves into
//   one group are summed. It never removes a word or adds one when the
//   sources accept disjoint token sets.
//   Errors: "token-deterministic NWA source metadata length mismatch",
//   "source-domain token NWA quotient requires an acyclic epsilon-free
//   automaton".
// Profile lines under QUARVEL_PROFILE_COMPILE(_SUMMARY), and the parts
// histogram under QUARVEL_PROFILE_TOKEN_NWA_QUOTIENT_PARTS.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32 {

Nwa token_deterministic_nwa_minimize(Nwa nwa);

Nwa token_deterministic_nwa_source_quotient(Nwa nwa, const std::vector<std::optional<std::uint64_t>>& sources);

struct PushStats {
  std::uint64_t branch_intersections = 0;
  std::uint64_t noop_hits = 0;
  std::uint64_t subset_checks = 0;
  std::uint64_t subset_hits = 0;
  double subset_ms = 0;
  std::uint64_t intersection_cache_hits = 0;
  std::uint64_t intersection_cache_misses = 0;
  std::uint64_t reachable_parts = 0;
  std::uint64_t unique_reachable_parts = 0;
  double union_ms = 0;
};
// The union of the non-empty parts, each interned weight once.
Weight union_distinct_nonempty_weights(std::vector<Weight>&& parts, PushStats& stats);

}  // namespace quarvel::automata::weighted_u32
