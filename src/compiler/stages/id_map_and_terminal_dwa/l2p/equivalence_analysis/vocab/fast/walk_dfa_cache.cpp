/*
 * Shares built walk DFAs between calls that agree on active outputs and disallowed follows. A call
 * reduces its inputs to a key, finds or inserts a cell under the mutex, and builds the DFA in that
 * cell at most once successfully. The key covers neither the view nor the byte classes, so one
 * cache must stay with one view and one class map.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/walk_dfa_cache.hpp"

#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

bool VocabWalkDfaKey::operator==(const VocabWalkDfaKey& other) const {
  if (active_bits != other.active_bits || output_bound != other.output_bound || bit_count != other.bit_count ||
      disallowed_follows.size() != other.disallowed_follows.size())
    return false;
  for (std::size_t i = 0; i < disallowed_follows.size(); ++i)
    if (disallowed_follows[i].len != other.disallowed_follows[i].len ||
        disallowed_follows[i].words != other.disallowed_follows[i].words)
      return false;
  return true;
}

// Set lengths are hashed along with the words. A collision costs only a comparison, as equality
// checks the full key.
std::size_t VocabWalkDfaKeyHash::operator()(const VocabWalkDfaKey& key) const {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.output_bound;
  auto add = [&h](std::uint64_t w) { h = (h ^ w) * 0x100000001B3ull + (h >> 29); };
  add(key.bit_count);
  for (std::uint64_t w : key.active_bits) add(w);
  for (const ds::BitSet& set : key.disallowed_follows) {
    add(set.len);
    for (std::uint64_t w : set.words) add(w);
  }
  return static_cast<std::size_t>(h);
}

VocabWalkDfaKey vocab_walk_dfa_key(const AnalysisView& view, const DisallowedFollows& follows,
                                   const ActiveTerminals* active_outputs) {
  VocabWalkDfaKey key;
  key.output_bound = nfa_output_id_bound(view.state_outputs);
  // Without an active list every bit below the output bound is set, so an explicit list of that
  // length holding only ones gets the same key.
  key.bit_count = active_outputs != nullptr ? active_outputs->size() : key.output_bound;
  // Rounds up to whole words: 70 bits take two.
  key.active_bits.assign((key.bit_count + 63) / 64, 0);
  for (std::uint64_t i = 0; i < key.bit_count; ++i)
    if (active_outputs == nullptr || (*active_outputs)[i] == 1) key.active_bits[i / 64] |= std::uint64_t{1} << (i % 64);
  key.disallowed_follows = build_disallowed_follows(key.output_bound, follows);
  return key;
}

std::shared_ptr<const VocabWalkDfa> VocabWalkDfaCache::get_or_build(const AnalysisView& view,
                                                                    const DisallowedFollows& follows,
                                                                    const ByteClassMap* byte_classes,
                                                                    const ActiveTerminals* active_outputs,
                                                                    VocabAnalysisDfaSlot* byte_class_dfa) {
  VocabWalkDfaKey key = vocab_walk_dfa_key(view, follows, active_outputs);
  std::shared_ptr<Cell> cell;
  {
    // The lock covers only the lookup, so a slow build does not hold up calls for other keys.
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = cells_.try_emplace(std::move(key));
    if (fresh) it->second = std::make_shared<Cell>();
    cell = it->second;
  }
  // Callers with the same key wait here for the one build. If it throws, the flag stays unset and
  // a later call tries again.
  std::call_once(cell->once, [&] {
    cell->dfa = std::make_shared<const VocabWalkDfa>(
        determinize_vocab_analysis_nfa(view, follows, byte_classes, active_outputs, byte_class_dfa));
  });
  return cell->dfa;
}

// Counts cells, including those whose build is still running.
std::size_t VocabWalkDfaCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cells_.size();
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
