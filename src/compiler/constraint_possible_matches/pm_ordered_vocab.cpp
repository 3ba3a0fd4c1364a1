#include "compiler/constraint_possible_matches/pm_ordered_vocab.hpp"

#include <algorithm>
#include <string_view>

namespace quarvel::compiler::constraint_possible_matches {

PmOrderedVocab build_pm_ordered_vocab(std::span<const ds::VocabEntry> entries) {
  std::vector<const ds::VocabEntry*> sorted;
  sorted.reserve(entries.size());
  PmOrderedVocab out;
  for (const ds::VocabEntry& e : entries) {
    sorted.push_back(&e);
    out.id_end = std::max<std::uint64_t>(out.id_end, std::uint64_t{e.token_id} + 1);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(sorted.begin(), sorted.end(), [](const ds::VocabEntry* a, const ds::VocabEntry* b) {
    const int c = std::string_view(a->bytes).compare(b->bytes);
    return c != 0 ? c < 0 : a->token_id < b->token_id;
  });
  auto ids = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  for (const ds::VocabEntry* e : sorted) {
    if (out.tokens.empty() || out.tokens.back() != e->bytes) {
      out.tokens.push_back(e->bytes);
      ids->emplace_back();
    }
    if (ids->back().empty() || ids->back().back() != e->token_id) ids->back().push_back(e->token_id);
  }
  out.token_ids = std::move(ids);
  return out;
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
  std::call_once(slot.once, [&] {
    slot.tree = std::make_shared<const ds::FlatVocabPrefixTree>(ds::flatten_vocab_prefix_tree(*artifacts.prefix_tree));
  });
  return *slot.tree;
}

}  // namespace quarvel::compiler::constraint_possible_matches
