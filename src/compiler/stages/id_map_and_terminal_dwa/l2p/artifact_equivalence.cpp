/*
 * Compares two terminal DWAs whose weights use different internal numberings by first rewriting
 * both over original lexer states and tokens. WeightLifter translates single weights, and
 * dwa_over_original_ids applies it to a copy of the automaton, so the input stays as it was.
 * compare_terminal_dwas lifts each side through its own id map and hands the two results to the
 * exact DWA comparison. compare_terminal_artifacts goes through the baseline check instead and
 * returns text rather than a word.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/artifact_equivalence.hpp"

#include <absl/container/flat_hash_map.h>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/baseline_check.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

class WeightLifter {
 public:
  explicit WeightLifter(const IdMap& id_map) : id_map_(id_map) {}

  ds::Weight lift(const ds::Weight& weight) {
    if (ds::weight_is_full(weight)) return weight;
    // The key is the address of the object behind the weight, so weights that share one object are
    // expanded once per lifter.
    auto [it, inserted] = cache_.try_emplace(&*weight);
    if (inserted) it->second = compute(weight);
    return it->second;
  }

 private:
  ds::Weight compute(const ds::Weight& weight) const {
    std::vector<ds::TsidTokenSet> pairs;
    for (const ds::WeightEntry& entry : ds::weight_entry_array(weight)) {
      std::vector<std::uint32_t> originals;
      for (const ds::TokenRange& range : entry.tokens->ranges()) {
        // The 64-bit counter lets the loop end even if the range reaches the largest 32-bit id,
        // and ids without a class are cut off.
        for (std::uint64_t t = range.start; t <= range.end && t < id_map_.tokens.class_count(); ++t) {
          const auto& members = id_map_.tokens.internal_to_originals[t];
          originals.insert(originals.end(), members.begin(), members.end());
        }
      }
      if (originals.empty()) continue;
      const ds::TokenSet tokens = ds::intern_token_set(ds::RangeSet::from_ids(originals));
      // With 3 state classes an entry 1..=9 stops at 2. With none the subtraction wraps, and the
      // class_count test in the loop keeps the body from running.
      const std::uint64_t last = std::min<std::uint64_t>(entry.end, std::uint64_t{id_map_.states.class_count()} - 1);
      for (std::uint64_t m = entry.start; m <= last && id_map_.states.class_count() > 0; ++m) {
        for (std::uint32_t state : id_map_.states.internal_to_originals[m]) pairs.emplace_back(state, tokens);
      }
    }
    return ds::weight_from_tsid_token_pairs_union(std::move(pairs));
  }

  const IdMap& id_map_;
  absl::flat_hash_map<const void*, ds::Weight> cache_;
};

}  // namespace

automata::Dwa dwa_over_original_ids(const IdMap& id_map, const automata::Dwa& dwa) {
  WeightLifter lifter(id_map);
  automata::Dwa out = dwa;
  for (automata::DwaState& state : out.states) {
    if (state.final_weight) state.final_weight = lifter.lift(*state.final_weight);
    for (auto& [label, move] : state.transitions) move.weight = lifter.lift(move.weight);
  }
  return out;
}

std::optional<std::vector<automata::Label>> compare_terminal_dwas(const MappedArtifact& first,
                                                                  const MappedArtifact& second) {
  return automata::weighted_u32::exact_dwa_equivalence(dwa_over_original_ids(first.id_map, first.automaton.dwa),
                                                       dwa_over_original_ids(second.id_map, second.automaton.dwa));
}

std::optional<std::string> compare_terminal_artifacts(const MappedArtifact& baseline, const MappedArtifact& optimized) {
  return check_against_exact_baseline(baseline, optimized);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
