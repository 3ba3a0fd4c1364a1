// Vocabulary partitions: sub-vocabularies that keep the full vocabulary's
// token ids and bytes, so that every builder downstream treats a partition
// exactly like a full vocabulary and every id it reports is already global.
//
// A partition list is shared and immutable; entry i is labelled "p<i>" by the
// stage and is never removed, so an empty part stays as an empty vocabulary.
// Each partition owns its artifact cache (per-partition ordered vocabulary,
// byte adjacency, ...). The character-type list is cached on the full
// vocabulary (slot `CharTypePartition`); lists built from id lists belong to
// the one stage call that built them.
//
// Callers: the stage driver (id-list form), the character-type partition
// (bucket form).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using VocabPartition = std::shared_ptr<const ds::Vocab>;

struct VocabPartitionArray {
  static constexpr ds::VocabArtifactKind vocab_artifact_kind = ds::VocabArtifactKind::CharTypePartition;
  std::vector<VocabPartition> partitions;
};
using VocabPartitionList = std::shared_ptr<const VocabPartitionArray>;

// One partition per id list, in list order; ids the vocabulary lacks are
// skipped, an id listed twice is kept once, ids in two lists are in both.
VocabPartitionList vocab_partitions_from_id_lists(const ds::Vocab& vocab,
                                                  std::vector<std::vector<std::uint32_t>> id_lists);

std::string partition_label(std::size_t index);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
