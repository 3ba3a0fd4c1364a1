/*
 * Measures a list of weights by walking its entries and using interned identities to count shared
 * data once.
 */
#include "compiler/pipeline/interned_ranges.hpp"

#include "platform/flat_hash.hpp"

#include "platform/hash.hpp"

namespace quarvel::compiler::pipeline {

// Entries 0-2, 3-5 and 9-9 give two runs: 3 follows 2 directly, 9 does not follow 5. Differing
// token sets do not break a run.
std::uint64_t count_weight_tsid_runs(const ds::Weight& weight) {
  std::uint64_t runs = 0;
  std::optional<std::uint32_t> previous_end;
  for (const ds::WeightEntry& entry : weight->entries()) {
    if (!previous_end || entry.start != *previous_end + 1) ++runs;
    previous_end = entry.end;
  }
  return runs;
}

InternedRangeCounts count_interned_ranges(std::span<const ds::Weight* const> weights) {
  platform::FlatHashSet<std::uintptr_t, platform::MultiplicativeHash> seen_weights;
  platform::FlatHashSet<std::uintptr_t, platform::MultiplicativeHash> seen_token_sets;
  InternedRangeCounts counts;
  for (const ds::Weight* weight : weights) {
    if (seen_weights.insert(weight->identity()).second) counts.tsid_runs += count_weight_tsid_runs(*weight);
    for (const ds::WeightEntry& entry : (*weight)->entries()) {
      // Distinct weights may share a token set, so sets are tracked apart from weights.
      if (seen_token_sets.insert(entry.tokens.identity()).second) counts.token_ranges += entry.tokens->ranges().size();
    }
  }
  return counts;
}

}  // namespace quarvel::compiler::pipeline
