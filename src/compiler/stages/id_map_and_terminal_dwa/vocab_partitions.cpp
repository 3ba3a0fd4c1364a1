/*
 * Builds one sub-vocabulary per id list by looking up each id's bytes in the full vocabulary, and
 * names partitions by position.
 */
#include "compiler/stages/id_map_and_terminal_dwa/vocab_partitions.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

VocabPartitionList vocab_partitions_from_id_lists(const ds::Vocab& vocab,
                                                  std::vector<std::vector<std::uint32_t>> id_lists) {
  auto list = std::make_shared<VocabPartitionArray>();
  list->partitions.reserve(id_lists.size());
  for (std::vector<std::uint32_t>& ids : id_lists) {
    ds::VocabPairs pairs;
    pairs.reserve(ids.size());
    for (std::uint32_t id : ids) {
      if (const std::string* bytes = vocab.token_bytes(id)) pairs.emplace_back(id, *bytes);
    }
    // Swapping with an empty vector releases this list's storage now; clear would keep the
    // capacity until the whole call ends.
    std::vector<std::uint32_t>().swap(ids);
    list->partitions.push_back(ds::vocab_from_pairs(std::move(pairs)));
  }
  return list;
}

std::string partition_label(std::size_t index) { return "p" + std::to_string(index); }

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
