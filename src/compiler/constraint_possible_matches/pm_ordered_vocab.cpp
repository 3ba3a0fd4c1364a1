/*
 * Sorts vocabulary entries by their bytes, folds equal byte strings into one rank, and builds a
 * prefix tree whose values are those ranks. Rank numbers tie the parts together: a tree value
 * indexes both the token strings and the id lists, so a tree belongs only with the vocabulary it
 * was built from. Parts kept in a vocabulary's record are made lazily under once flags.
 */
#include "compiler/constraint_possible_matches/pm_ordered_vocab.hpp"

#include <algorithm>
#include <string_view>

namespace quarvel::compiler::constraint_possible_matches {

PmOrderedVocab build_pm_ordered_vocab(std::span<const ds::VocabEntry> entries) {
  std::vector<ds::TokenByteKey> keys;
  keys.reserve(entries.size());
  PmOrderedVocab out;
  for (const ds::VocabEntry& e : entries) {
    keys.push_back(ds::token_byte_key(e.token_id, e.bytes));
    // Widened before adding one, so id 4294967295 gives 4294967296 and not 0. Without entries
    // id_end stays 0.
    out.id_end = std::max<std::uint64_t>(out.id_end, std::uint64_t{e.token_id} + 1);
  }
  ds::sort_token_byte_keys(keys);
  auto ids = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ds::TokenByteKey& k = keys[i];
    // Equal byte strings are neighbours after the sort, so comparing with the previous key is
    // enough to find a new rank. Entries (7, "ab"), (5, "b"), (3, "ab") give the tokens "ab", "b"
    // with the ids {3, 7}, {5}.
    if (i == 0 || keys[i - 1].prefix != k.prefix || keys[i - 1].bytes != k.bytes) {
      out.tokens.emplace_back(k.bytes);
      ids->emplace_back();
    }
    // An entry repeated with the same bytes and id adds its id only once.
    if (ids->back().empty() || ids->back().back() != k.id) ids->back().push_back(k.id);
  }
  out.token_ids = std::move(ids);
  return out;
}

std::shared_ptr<const VocabArtifactsRecord> vocab_artifacts_record(const ds::Vocab& vocab) {
  if (auto hit = ds::get_vocab_artifact<VocabArtifactsRecord>(vocab)) return hit;
  // The record is empty and cheap; the first store wins and every caller
  // then shares the winner's once-built parts.
  ds::store_vocab_artifact(vocab, std::make_shared<const VocabArtifactsRecord>());
  auto stored = ds::get_vocab_artifact<VocabArtifactsRecord>(vocab);
  // A vocabulary whose slot cannot be read keeps nothing: the caller still
  // gets a record, built for this call alone.
  return stored ? stored : std::make_shared<const VocabArtifactsRecord>();
}

const std::shared_ptr<const PmOrderedVocab>& record_ordered_vocab(const ds::Vocab& vocab,
                                                                  const VocabArtifactsRecord& record) {
  // The reference points into the record, so the caller must keep the record alive while using it.
  return record.ordered_vocab.get(
      [&] { return std::make_shared<const PmOrderedVocab>(build_pm_ordered_vocab(vocab.entries())); });
}

OrderedVocabArtifacts make_ordered_vocab_artifacts(std::shared_ptr<const PmOrderedVocab> ordered_vocab,
                                                   std::shared_ptr<const ds::VocabPrefixTree> prefix_tree) {
  OrderedVocabArtifacts out;
  out.ordered_vocab = std::move(ordered_vocab);
  out.prefix_tree = std::move(prefix_tree);
  return out;
}

ds::VocabPrefixTree build_rank_prefix_tree(const PmOrderedVocab& ordered) {
  std::vector<ds::VocabPrefixEntry> ranked;
  ranked.reserve(ordered.tokens.size());
  for (std::size_t r = 0; r < ordered.tokens.size(); ++r) ranked.push_back({r, ordered.tokens[r]});
  return ds::build_vocab_prefix_tree(ranked);
}

OrderedVocabArtifacts build_ordered_vocab_artifacts(std::span<const ds::VocabEntry> entries) {
  auto ordered = std::make_shared<const PmOrderedVocab>(build_pm_ordered_vocab(entries));
  auto tree = std::make_shared<const ds::VocabPrefixTree>(build_rank_prefix_tree(*ordered));
  return make_ordered_vocab_artifacts(std::move(ordered), std::move(tree));
}

const ds::FlatVocabPrefixTree& flat_prefix_tree(const OrderedVocabArtifacts& artifacts) {
  FlatPrefixTreeSlot& slot = *artifacts.flat_prefix_tree;
  // If flattening throws, the flag stays unset and the next caller tries again.
  std::call_once(slot.once, [&] {
    slot.tree = std::make_shared<const ds::FlatVocabPrefixTree>(ds::flatten_vocab_prefix_tree(*artifacts.prefix_tree));
  });
  return *slot.tree;
}

}  // namespace quarvel::compiler::constraint_possible_matches
