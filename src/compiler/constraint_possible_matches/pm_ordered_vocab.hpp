// The ordered vocabulary of the possible-match build: the distinct token
// byte strings in byte order (unsigned bytes, a proper prefix first, so the
// empty string is rank 0 when present), per rank the ascending ids that
// carry it, and the prefix tree over (rank, bytes) whose node values are
// ranks. The flat form of the tree is made on first demand, once, and
// shared by every copy of the artifacts.
//
// A `Vocab` keeps one `VocabArtifactsRecord` in its one slot for the sorted
// form of its tokens, so that both roads of a compile start from one sort:
// the possible-match road takes the ordered vocabulary and the rank tree,
// the dynamic road (a runtime type, opaque here) builds its byte trie and
// alias lists from the same ordered vocabulary. Each part is built on first
// demand, once; concurrent callers wait for the one build.
//
// Callers: the possible-match vocabulary build, the dynamic record build,
// the vocabulary warm-up, tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ds/vocab.hpp"
#include "ds/vocab_prefix_tree.hpp"

namespace quarvel::compiler::constraint_possible_matches {

struct PmOrderedVocab {
  std::vector<std::string> tokens;
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> token_ids;  // per rank, never empty
  std::uint64_t id_end = 0;
};

struct FlatPrefixTreeSlot {
  std::once_flag once;
  std::shared_ptr<const ds::FlatVocabPrefixTree> tree;
};

struct OrderedVocabArtifacts {
  std::shared_ptr<const PmOrderedVocab> ordered_vocab;
  std::shared_ptr<const ds::VocabPrefixTree> prefix_tree;
  std::shared_ptr<FlatPrefixTreeSlot> flat_prefix_tree = std::make_shared<FlatPrefixTreeSlot>();
};

// A value built on first demand, once, then shared.
template <typename T>
struct OnceShared {
  std::once_flag once;
  std::shared_ptr<const T> value;
  template <typename Build>
  const std::shared_ptr<const T>& get(Build&& build) {
    std::call_once(once, [&] { value = build(); });
    return value;
  }
};

struct VocabArtifactsRecord {
  static constexpr ds::VocabArtifactKind vocab_artifact_kind = ds::VocabArtifactKind::OrderedVocabArtifacts;
  mutable OnceShared<PmOrderedVocab> ordered_vocab;
  mutable OnceShared<ds::VocabPrefixTree> prefix_tree;
  std::shared_ptr<FlatPrefixTreeSlot> flat_prefix_tree = std::make_shared<FlatPrefixTreeSlot>();
  // The dynamic road's part of the vocabulary, built by that road.
  mutable OnceShared<void> dynamic_side;
};
// The record in the vocabulary's slot, stored empty on first demand.
std::shared_ptr<const VocabArtifactsRecord> vocab_artifacts_record(const ds::Vocab& vocab);
// The record's ordered vocabulary, sorted on first demand.
const std::shared_ptr<const PmOrderedVocab>& record_ordered_vocab(const ds::Vocab& vocab,
                                                                  const VocabArtifactsRecord& record);

PmOrderedVocab build_pm_ordered_vocab(std::span<const ds::VocabEntry> entries);
OrderedVocabArtifacts make_ordered_vocab_artifacts(std::shared_ptr<const PmOrderedVocab> ordered_vocab,
                                                   std::shared_ptr<const ds::VocabPrefixTree> prefix_tree);
// The prefix tree over (rank, bytes of the rank).
ds::VocabPrefixTree build_rank_prefix_tree(const PmOrderedVocab& ordered);
// The ordered vocabulary and its tree, built afresh.
OrderedVocabArtifacts build_ordered_vocab_artifacts(std::span<const ds::VocabEntry> entries);
// Fills the slot on first demand; concurrent callers wait for the one build.
const ds::FlatVocabPrefixTree& flat_prefix_tree(const OrderedVocabArtifacts& artifacts);

}  // namespace quarvel::compiler::constraint_possible_matches
