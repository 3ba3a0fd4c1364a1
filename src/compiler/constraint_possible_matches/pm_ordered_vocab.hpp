// The ordered vocabulary of the possible-match build: the distinct token
// byte strings in byte order (unsigned bytes, a proper prefix first, so the
// empty string is rank 0 when present), per rank the ascending ids that
// carry it, and the prefix tree over (rank, bytes) whose node values are
// ranks. The flat form of the tree is made on first demand, once, and
// shared by every copy of the artifacts.
//
// Callers: the possible-match vocabulary build and its tests.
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
