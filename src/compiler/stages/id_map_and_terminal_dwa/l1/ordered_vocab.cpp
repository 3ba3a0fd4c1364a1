/*
 * Sorts a vocabulary by token bytes and derives the tables that work on ranks, meaning positions
 * in that order. Tokens are split into 256 buckets by first byte; each bucket gets the prefix
 * lengths shared by neighbouring suffixes, and from these a trie of the suffixes is built in one
 * pass without searching for children. The steps depend on each other: sorting gives ranks, ranks
 * fill buckets, buckets give prefix lengths, and those drive the tries. The finished record is
 * shared as const and can be kept as an artifact of the vocabulary.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

std::uint32_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<std::uint32_t>(i);
}

// The caller owns `arena` and must keep that same string object unmoved and unchanged, since the
// returned entries are views into it.
std::vector<OrderedVocabEntry> sorted_entries(const ds::Vocab& vocab, std::string& arena) {
  std::size_t total = 0;
  for (const ds::VocabEntry& e : vocab.entries()) total += e.bytes.size();
  arena.reserve(total);
  std::vector<std::size_t> offsets;
  offsets.reserve(vocab.size());
  for (const ds::VocabEntry& e : vocab.entries()) {
    offsets.push_back(arena.size());
    arena += e.bytes;
  }
  // The arena is complete before any view into it is taken.
  std::vector<OrderedVocabEntry> entries;
  entries.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const ds::VocabEntry& e = vocab.entries()[i];
    entries.push_back({e.token_id, std::string_view(arena).substr(offsets[i], e.bytes.size())});
  }
  // Ids arrive ascending, so a stable sort by bytes orders equal bytes by id.
  std::stable_sort(entries.begin(), entries.end(), [](const OrderedVocabEntry& a, const OrderedVocabEntry& b) {
    // Bytes compare as unsigned, so 0x80 ranks after 0x7F, and a token ranks before its own
    // extensions.
    return std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                                 a.bytes.size()) <
           std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(b.bytes.data()),
                                                 b.bytes.size());
  });
  return entries;
}

void fill_bucket_facts(OrderedVocab& ov, const std::vector<OrderedVocabEntry>& entries) {
  for (std::size_t b = 0; b < 256; ++b) {
    std::string_view previous;
    for (std::uint32_t rank : ov.bucket_ranks[b]) {
      std::string_view suffix = entries[rank].bytes.substr(1);
      // The list runs parallel to `bucket_ranks[b]`. The first suffix is compared with an empty
      // view, so its entry is 0.
      ov.bucket_suffix_lcp[b].push_back(common_prefix(suffix, previous));
      previous = suffix;
      if (suffix.empty()) {
        ov.bucket_has_single_byte[b] = true;
        // A one-byte token has no second byte, so `suffix[0]` below must not be reached.
        continue;
      }
      byte_set_insert(ov.bucket_second_bytes[b], static_cast<std::uint8_t>(suffix[0]));
      for (char c : suffix) byte_set_insert(ov.bucket_suffix_bytes[b], static_cast<std::uint8_t>(c));
    }
  }
}

void append_child(SuffixTrie& trie, std::uint32_t parent, std::uint8_t label) {
  const std::uint32_t id = static_cast<std::uint32_t>(trie.nodes.size());
  SuffixTrieNode node;
  node.label = label;
  trie.nodes.push_back(node);
  // Taken only after the push_back, which may move the nodes and leave an earlier reference
  // dangling.
  SuffixTrieNode& p = trie.nodes[parent];
  if (p.first_child == NO_NODE) {
    p.first_child = id;
  } else {
    // Appending at the tail keeps children in insertion order, which for sorted suffixes is
    // ascending label order.
    trie.nodes[p.last_child].next_sibling = id;
  }
  p.last_child = id;
}

// Either end may be missing, and NO_RANK must not enter min or max as if it were a rank.
void widen(std::uint32_t& lo, std::uint32_t& hi, std::uint32_t a, std::uint32_t b) {
  if (a != NO_RANK) lo = lo == NO_RANK ? a : std::min(lo, a);
  if (b != NO_RANK) hi = hi == NO_RANK ? b : std::max(hi, b);
}

void finish_trie(SuffixTrie& trie) {
  // A child is always appended after its parent and so has the higher index; walking backwards
  // finishes each child's range before the parent reads it. In a sorted bucket, the tokens below a
  // node are neighbours, so two ranks describe them.
  for (std::size_t i = trie.nodes.size(); i-- > 0;) {
    SuffixTrieNode& n = trie.nodes[i];
    std::uint32_t lo = n.first_terminal, hi = n.last_terminal;
    for (std::uint32_t c = n.first_child; c != NO_NODE; c = trie.nodes[c].next_sibling) {
      widen(lo, hi, trie.nodes[c].range_start, trie.nodes[c].range_end);
    }
    n.range_start = lo;
    n.range_end = hi;
  }
  // Copies the sibling chains into one flat array, where the edges of a node lie side by side.
  for (std::size_t i = 0; i < trie.nodes.size(); ++i) {
    SuffixTrieNode& n = trie.nodes[i];
    n.edge_start = static_cast<std::uint32_t>(trie.edges.size());
    for (std::uint32_t c = n.first_child; c != NO_NODE; c = trie.nodes[c].next_sibling) {
      trie.edges.push_back({c, trie.nodes[c].label});
    }
    n.edge_count = static_cast<std::uint32_t>(trie.edges.size()) - n.edge_start;
  }
  trie.heights.assign(trie.nodes.size(), 0);
  trie.subtree_bytes.assign(trie.nodes.size(), ByteSet256{});
  // Needs the edges from the loop above, and again runs backwards so children come first. A leaf
  // has height 0 and an empty byte set.
  for (std::size_t i = trie.nodes.size(); i-- > 0;) {
    const SuffixTrieNode& n = trie.nodes[i];
    for (std::uint32_t e = n.edge_start; e < n.edge_start + n.edge_count; ++e) {
      const SuffixTrieEdge& edge = trie.edges[e];
      byte_set_insert(trie.subtree_bytes[i], edge.label);
      for (int w = 0; w < 4; ++w) trie.subtree_bytes[i][w] |= trie.subtree_bytes[edge.child][w];
      trie.heights[i] = std::max(trie.heights[i], trie.heights[edge.child] + 1);
    }
  }
}

}  // namespace

// Counts the nodes before building, so the trie can reserve once. Every token must be non-empty,
// or `size() - 1` wraps. For tokens "xa", "xab", "xb" the prefix lengths are 0, 1, 0: the root
// plus one new node for each suffix gives 4.
std::size_t suffix_trie_node_count(const std::vector<OrderedVocabEntry>& entries,
                                   const std::vector<std::uint32_t>& ranks, const std::vector<std::uint32_t>& lcps) {
  std::size_t count = 1;
  std::size_t previous_len = 0;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    const std::size_t n = entries[ranks[i]].bytes.size() - 1;
    count += n - std::min({previous_len, std::size_t{lcps[i]}, n});
    previous_len = n;
  }
  return count;
}

SuffixTrie build_suffix_trie(const std::vector<OrderedVocabEntry>& entries, const std::vector<std::uint32_t>& ranks,
                             const std::vector<std::uint32_t>& lcps) {
  SuffixTrie trie;
  trie.nodes.reserve(suffix_trie_node_count(entries, ranks, lcps));
  trie.nodes.push_back(SuffixTrieNode{});
  // `path[d]` is the node at depth d on the way to the latest suffix, with the root at depth 0.
  std::vector<std::uint32_t> path{0};
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    std::string_view suffix = entries[ranks[i]].bytes.substr(1);
    const std::size_t k = std::min({path.size() - 1, std::size_t{lcps[i]}, suffix.size()});
    // Cuts back to the shared prefix so new nodes branch off there. After "ab" the path has 3
    // nodes; for "b" with prefix length 0, k is 0 and only the root stays.
    path.resize(k + 1);
    for (std::size_t pos = k; pos < suffix.size(); ++pos) {
      if (path.empty()) internal_stop("suffix trie path");
      append_child(trie, path.back(), static_cast<std::uint8_t>(suffix[pos]));
      path.push_back(static_cast<std::uint32_t>(trie.nodes.size() - 1));
    }
    if (path.empty()) internal_stop("suffix trie terminal path");
    SuffixTrieNode& end = trie.nodes[path.back()];
    // Equal tokens add no node and end at the same one: the first sets both ranks, later ones only
    // move the last. A one-byte token ends at the root.
    if (end.first_terminal == NO_RANK) end.first_terminal = ranks[i];
    end.last_terminal = ranks[i];
  }
  finish_trie(trie);
  return trie;
}

std::shared_ptr<const OrderedVocab> build_ordered_vocab(const ds::Vocab& vocab) {
  if (vocab.max_token_id().value_or(0) > ORDERED_VOCAB_MAX_TOKEN_ID) {
    throw ConstraintError::compilation("token id " + std::to_string(*vocab.max_token_id()) +
                                       " exceeds the ordered vocabulary's limit of " +
                                       std::to_string(ORDERED_VOCAB_MAX_TOKEN_ID) + " on token ids");
  }
  auto ov = std::make_shared<OrderedVocab>();
  auto arena = std::make_shared<std::string>();
  auto entries = std::make_shared<std::vector<OrderedVocabEntry>>(sorted_entries(vocab, *arena));
  // An empty vocabulary has no largest id to read, so it gets a span of 1. Ids inside the span
  // that no token uses keep NO_RANK: with ids 0 and 5, slots 1 to 4 do.
  const std::size_t id_span = vocab.empty() ? 1 : std::size_t{*vocab.max_token_id()} + 1;
  auto rank_of = std::make_shared<std::vector<std::uint32_t>>(id_span, NO_RANK);
  auto ids_by_rank = std::make_shared<std::vector<std::uint32_t>>();
  ids_by_rank->reserve(entries->size());
  // Going up in rank leaves every bucket's list ascending, which the prefix lengths and tries rely
  // on.
  for (std::uint32_t r = 0; r < entries->size(); ++r) {
    const OrderedVocabEntry& e = (*entries)[r];
    (*rank_of)[e.token_id] = r;
    ids_by_rank->push_back(e.token_id);
    if (e.bytes.empty()) {
      ov->empty_token_ranks.push_back(r);
    } else {
      ov->bucket_ranks[static_cast<std::uint8_t>(e.bytes[0])].push_back(r);
    }
  }
  // Must come before the tries, which read the prefix lengths it fills.
  fill_bucket_facts(*ov, *entries);
  for (std::size_t b = 0; b < 256; ++b) {
    if (ov->bucket_ranks[b].empty()) continue;
    ov->bucket_suffix_tries[b] =
        std::make_shared<const SuffixTrie>(build_suffix_trie(*entries, ov->bucket_ranks[b], ov->bucket_suffix_lcp[b]));
  }
  // The entries point into the arena, so the record holds both. Moving the shared pointers leaves
  // the string itself in place and the views valid.
  ov->byte_arena = std::move(arena);
  ov->entries = std::move(entries);
  ov->token_ids_by_rank = std::move(ids_by_rank);
  ov->rank_of_token = std::move(rank_of);
  return ov;
}

std::shared_ptr<const OrderedVocab> lookup_cached_ordered_vocab(const ds::Vocab& vocab) {
  return ds::get_vocab_artifact<OrderedVocab>(vocab);
}

// Nothing here compares the record with the vocabulary; the caller must pass one built from the
// same vocabulary.
void store_cached_ordered_vocab(const ds::Vocab& vocab, std::shared_ptr<const OrderedVocab> record) {
  ds::store_vocab_artifact(vocab, std::move(record));
}

std::shared_ptr<const OrderedVocab> get_or_build_ordered_vocab(const ds::Vocab& vocab) {
  return ds::get_or_build_vocab_artifact<OrderedVocab>(vocab, [&] { return build_ordered_vocab(vocab); });
}

std::vector<std::uint32_t> build_dense_transition_table(const automata::lexer::DFA& dfa) {
  return l2p::equivalence_analysis::dense_transition_table(dfa);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
