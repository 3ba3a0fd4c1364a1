// Analysis DFAs shared between `vocab_equiv` calls on one view: keyed by
// what the DFA build depends on besides the view (the active outputs and
// the disallowed follows). The map lock is held only to find or insert an
// entry; the build runs under the entry's own once-guard, so different keys
// build in parallel and one key builds once.
//
// Callers: `vocab_equiv` (its callers create one cache per view) and tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_walk_dfa.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

struct VocabWalkDfaKey {
  std::vector<std::uint64_t> active_bits;
  DisallowedFollowRows disallowed_follows;
  std::uint64_t output_bound = 0;
  std::uint64_t bit_count = 0;
  bool operator==(const VocabWalkDfaKey& other) const;
};

struct VocabWalkDfaKeyHash {
  std::size_t operator()(const VocabWalkDfaKey& key) const;
};

VocabWalkDfaKey vocab_walk_dfa_key(const AnalysisView& view, const DisallowedFollows& follows,
                                   const ActiveTerminals* active_outputs);

class VocabWalkDfaCache {
 public:
  std::shared_ptr<const VocabWalkDfa> get_or_build(const AnalysisView& view, const DisallowedFollows& follows,
                                                   const ByteClassMap* byte_classes,
                                                   const ActiveTerminals* active_outputs,
                                                   VocabAnalysisDfaSlot* byte_class_dfa = nullptr);
  std::size_t size();

 private:
  struct Cell {
    std::once_flag once;
    std::shared_ptr<const VocabWalkDfa> dfa;
  };
  std::mutex mutex_;
  platform::FlatHashMap<VocabWalkDfaKey, std::shared_ptr<Cell>, VocabWalkDfaKeyHash> cells_;
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
