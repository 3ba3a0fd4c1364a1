// The process-wide cache of ordered vocabularies, for the vocabulary maps a
// compile derives (a whole `Vocab` is memoised on the `Vocab` itself).
//
// An entry is found by a fingerprint of the map (entry count, total bytes,
// last id and a hash of ids and bytes) and taken only after an exact check
// of every (id, bytes) pair against its ranks, so a hash collision costs a
// build, never a wrong vocabulary. Least recently used entries go first;
// builds run outside the one lock. Both settings are read once per process:
// QUARVEL_PM_ORDERED_VOCAB_CACHE (off only for "0" or "false" in any case,
// trimmed) and QUARVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY (default 4; 0 is off).
//
// A whole `Vocab` goes through `ordered_vocab_artifacts` instead: its parts
// live in the vocabulary's one artifact record, sorted and turned into a
// tree once per `Vocab` (status hit when nothing was built, miss otherwise;
// with caching off it takes the process road above, status disabled).
//
// The collect context of a possible-match collection is, as on the dynamic
// road, a `RuntimeCaches` value (`new_pm_collect_context` of the dynamic
// record build), not a separate record: the warm-up fills the tree, its flat
// form and the ordered vocabulary, and has no context of its own to keep.
//
// Callers: the possible-match driver and build, the vocabulary warm-up.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>

#include "compiler/constraint_possible_matches/pm_ordered_vocab.hpp"

namespace quarvel::compiler::constraint_possible_matches {

enum class OrderedVocabCacheStatus { Disabled = 0, Hit = 1, Miss = 2 };

struct OrderedVocabCacheProfile {
  unsigned __int128 probe_ns = 0, verify_ns = 0, ordered_vocab_ns = 0, vocab_prefix_tree_ns = 0;
  std::uint64_t cache_entries = 0;
  std::uint64_t capacity = 0;
  OrderedVocabCacheStatus status = OrderedVocabCacheStatus::Disabled;
};

struct OrderedVocabLookup {
  OrderedVocabArtifacts artifacts;
  OrderedVocabCacheProfile profile;
};

struct VocabFingerprint {
  std::uint64_t entry_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t last_id = 0;
  friend bool operator==(const VocabFingerprint&, const VocabFingerprint&) = default;
};

struct OrderedVocabCacheEntry {
  std::shared_ptr<const std::vector<std::uint32_t>> rank_of_id;
  OrderedVocabArtifacts artifacts;
  VocabFingerprint fingerprint;
};

struct OrderedVocabCache {
  std::mutex lock;
  std::list<OrderedVocabCacheEntry> entries;  // oldest first
};

struct OrderedVocabCacheSettings {
  bool enabled = true;
  std::uint64_t capacity = 4;
  bool in_force() const { return enabled && capacity != 0; }
};

// `entries` ascending by id, as a `Vocab` holds them.
VocabFingerprint vocab_fingerprint(std::span<const ds::VocabEntry> entries);
const OrderedVocabCacheSettings& ordered_vocab_cache_settings();
OrderedVocabLookup ordered_vocab_cache_lookup(std::span<const ds::VocabEntry> entries);
// The same against a given cache, settings and fingerprint (tests forge the last).
OrderedVocabLookup ordered_vocab_cache_lookup_in(OrderedVocabCache& cache, const OrderedVocabCacheSettings& settings,
                                                 std::span<const ds::VocabEntry> entries,
                                                 const VocabFingerprint& fingerprint);
OrderedVocabLookup ordered_vocab_artifacts(const ds::Vocab& vocab);
// The warm-up of `prepare_vocab_for_compile`: the vocabulary's ordered
// artifacts with their flat tree.
void prepare_pm_vocab_artifacts(const ds::Vocab& vocab);
void print_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& profile);

}  // namespace quarvel::compiler::constraint_possible_matches
