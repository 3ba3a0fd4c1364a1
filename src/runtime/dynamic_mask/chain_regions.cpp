#include "runtime/dynamic_mask/chain_regions.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::runtime {
namespace {

using Index = ChainRegionIndex;

// A region with more tokens than half the mask's words (and at least 1,024)
// gets its ids as mask words: entered at its anchor (the root, or an exit's
// child, where the walk goes on) its tokens are then one pass of word ORs
// instead of one bit each.
std::uint64_t fewest_tokens_for_words(const Index& x) {
  return std::max<std::uint64_t>(1024, std::uint64_t{x.word_count} / 2);
}

// Between two length cuts of a region lie fewer tokens than this, so a
// string's room reads at most about this many tokens one by one beyond the
// cut below it.
constexpr std::uint64_t TOKENS_BETWEEN_CUTS = 1024;

void add_position_ids(const DfsTokenIds& ids, std::uint32_t position, std::uint32_t* words) {
  for (std::uint32_t k = ids.offsets[position]; k < ids.offsets[position + 1]; ++k)
    words[ids.ids[k] / 32] |= 1u << (ids.ids[k] % 32);
}

std::uint64_t region_token_count(const Index& x, const Index::Region& r) {
  std::uint64_t count = 0;
  for (std::uint32_t i = r.first_run; i < r.run_end; ++i) count += x.runs[i].second - x.runs[i].first;
  return count;
}

// The cuts of a region with words come at the lengths where
// TOKENS_BETWEEN_CUTS more tokens have come in since the last cut; the
// longest length needs none (the region's own words hold it). `at_cut` is
// called with each cut's length and its tokens' range in `by_length`.
template <typename AtCut>
void for_each_length_cut(const Index& x, const Index::Region& r, AtCut&& at_cut) {
  const std::uint32_t* starts = x.length_starts.data() + r.first_length;
  std::uint32_t last_cut_end = starts[0];
  for (std::uint32_t length = 0; length < r.longest; ++length) {
    const std::uint32_t end = starts[length + 1];
    if (end - last_cut_end < TOKENS_BETWEEN_CUTS) continue;
    at_cut(length, last_cut_end, end);
    last_cut_end = end;
  }
}

// Every region's words, then every region's cuts, each a block of
// `word_count` words: the blocks are counted first so that the words take
// one allocation, however many regions and cuts there are. The cuts are
// filled first: a region's last cut holds all but its longest tokens, so
// its words are that cut's and the tokens past it, and the ids of most of
// its tokens are read once instead of twice.
void region_words_and_cuts(const DfsTokenIds& ids, Index& x) {
  std::uint64_t blocks = 0;
  for (Index::Region& r : x.regions) {
    if (region_token_count(x, r) < fewest_tokens_for_words(x)) continue;
    r.words = static_cast<std::uint32_t>(blocks * x.word_count);
    ++blocks;
  }
  std::uint64_t cut_count = 0;
  for (const Index::Region& r : x.regions)
    if (r.words != Index::NO_WORDS)
      for_each_length_cut(x, r, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++cut_count; });
  x.words.assign((blocks + cut_count) * x.word_count, 0u);
  x.cuts.clear();
  x.cuts.reserve(cut_count);
  std::uint64_t next = blocks * x.word_count;
  for (Index::Region& r : x.regions) {
    r.first_cut = r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
    if (r.words == Index::NO_WORDS) continue;
    std::uint32_t last_cut_end = 0;
    for_each_length_cut(x, r, [&](std::uint32_t length, std::uint32_t from, std::uint32_t to) {
      const auto at = static_cast<std::uint32_t>(next);
      next += x.word_count;
      std::uint32_t* words = x.words.data() + at;
      if (x.cuts.size() > r.first_cut) std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      for (std::uint32_t i = from; i < to; ++i) add_position_ids(ids, x.by_length[i], words);
      x.cuts.push_back(Index::LengthCut{length, at});
      last_cut_end = to;
    });
    r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
    std::uint32_t* words = x.words.data() + r.words;
    if (r.cut_end > r.first_cut) {
      std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      const std::uint32_t end = x.length_starts[r.first_length + r.longest + 1];
      for (std::uint32_t i = last_cut_end; i < end; ++i) add_position_ids(ids, x.by_length[i], words);
    } else {
      for (std::uint32_t i = r.first_run; i < r.run_end; ++i)
        for (std::uint32_t p = x.runs[i].first; p < x.runs[i].second; ++p) add_position_ids(ids, p, words);
    }
  }
}

// A region's tokens by length below its anchor (ties in depth-first order),
// read from its runs: every region's length starts take one allocation,
// and each region's tokens are placed by a stable counting sort in place of
// its starts. The lengths are read from the positions' depths on each pass
// instead of being listed first: a list of every token with its region and
// length was as large as the vocabulary, fresh memory on each build.
void region_lengths(const ChainRegionTrie& s, Index& x) {
  const std::uint32_t* const depths = s.position_depth.data();
  // The region's tokens with their lengths, read through locals: the
  // stores into the index's vectors would otherwise reload the runs.
  auto for_each_token = [&](const Index::Region& region, auto&& at) {
    const std::uint32_t base = s.depth[region.anchor];
    const std::pair<std::uint32_t, std::uint32_t>* const runs = x.runs.data();
    for (std::uint32_t i = region.first_run; i < region.run_end; ++i) {
      const std::uint32_t from = runs[i].first, to = runs[i].second;
      for (std::uint32_t p = from; p < to; ++p) at(p, depths[p] - base);
    }
  };
  std::uint64_t total = 0, tokens = 0;
  for (Index::Region& region : x.regions) {
    std::uint32_t longest = 0, count = 0;
    for_each_token(region, [&](std::uint32_t, std::uint32_t length) {
      longest = std::max(longest, length);
      ++count;
    });
    region.longest = longest;
    region.first_length = static_cast<std::uint32_t>(total);
    total += std::uint64_t{longest} + 2;
    tokens += count;
  }
  x.by_length.resize(tokens);
  x.length_starts.assign(total, 0u);
  std::uint32_t* const by_length = x.by_length.data();
  std::uint32_t begin = 0;
  for (const Index::Region& region : x.regions) {
    const std::uint32_t longest = region.longest;
    std::uint32_t* const starts = x.length_starts.data() + region.first_length;
    // Counted at `length + 1` and summed, starts[length] is where the
    // tokens of that length go; placing them moves each to the next
    // length's start, so one shift restores the list.
    for_each_token(region, [&](std::uint32_t, std::uint32_t length) { ++starts[length + 1]; });
    starts[0] = begin;
    for (std::uint32_t k = 0; k <= longest; ++k) starts[k + 1] += starts[k];
    const std::uint32_t end = starts[longest + 1];
    for_each_token(region, [&](std::uint32_t p, std::uint32_t length) { by_length[starts[length]++] = p; });
    for (std::uint32_t k = longest; k > 0; --k) starts[k] = starts[k - 1];
    starts[0] = begin;
    begin = end;
  }
}

// The region of every node: the innermost anchor above it (itself
// included). Anchors are marked first; in pre-order a node's innermost
// anchor is the last one entered whose subtree has not ended.
void node_regions(const ChainRegionTrie& shape, Index& x) {
  constexpr std::uint32_t UNMARKED = UINT32_MAX;
  const std::size_t n = shape.depth.size();
  x.region_of.assign(n, UNMARKED);
  for (std::uint32_t r = 0; r < x.regions.size(); ++r) x.region_of[x.regions[r].anchor] = r;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> open;  // (subtree end, region)
  for (std::uint32_t m = 0; m < n; ++m) {
    while (!open.empty() && open.back().first <= m) open.pop_back();
    if (x.region_of[m] != UNMARKED) open.emplace_back(shape.subtree_end[m], x.region_of[m]);
    else x.region_of[m] = open.back().second;
  }
}

}  // namespace

std::shared_ptr<const ChainRegionTrie> chain_region_trie(const DynamicMaskVocab& t) {
  auto built = std::make_shared<ChainRegionTrie>();
  ChainRegionTrie& s = *built;
  const std::size_t n = t.nodes.size();
  if (n == 0) return nullptr;
  s.depth.assign(n, 0);
  s.subtree_end.assign(n, 0);
  s.edge_parent.assign(t.edges.size(), 0);
  s.position_depth.assign(t.tokens_dfs.size(), 0);
  std::uint64_t next_edge = 0;
  for (std::uint32_t m = 0; m < n; ++m) {
    const ds::VocabPrefixTreeNode& node = t.nodes[m];
    if (std::uint64_t{node.first_edge} + node.edge_count > t.edges.size())
      internal_stop("dynamic mask: trie edges beyond the edge list");
    if (node.has_token) {
      if (node.token_start >= s.position_depth.size()) internal_stop("dynamic mask: trie token range beyond the token list");
      s.position_depth[node.token_start] = s.depth[m];
    }
    if (node.edge_count == 0) continue;
    if (node.first_edge != next_edge) return nullptr;  // edges not in their parents' order
    next_edge += node.edge_count;
    for (std::uint32_t k = node.first_edge; k < node.first_edge + node.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = t.edges[k];
      if (edge.child <= m || edge.child >= n) return nullptr;
      if (std::uint64_t{edge.label_offset} + edge.label_len > t.label_bytes.size())
        internal_stop("dynamic mask: trie edge label beyond the label pool");
      s.edge_parent[k] = m;
      s.depth[edge.child] =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s.depth[m]} + edge.label_len, UINT32_MAX));
    }
  }
  if (next_edge != t.edges.size()) return nullptr;
  // Children before parents: each subtree's end and tokens are checked to
  // be the contiguous pre-order ranges the index reads them as.
  for (std::size_t m = n; m-- > 0;) {
    const ds::VocabPrefixTreeNode& node = t.nodes[m];
    std::uint64_t next_node = m + 1, next_token = std::uint64_t{node.token_start} + (node.has_token ? 1 : 0);
    for (std::uint32_t k = node.first_edge; k < node.first_edge + node.edge_count; ++k) {
      const ds::VocabPrefixTreeNode& child = t.nodes[t.edges[k].child];
      if (t.edges[k].child != next_node || child.token_start != next_token) return nullptr;
      next_node = s.subtree_end[t.edges[k].child];
      next_token = child.token_end;
    }
    if (node.token_end != next_token || node.token_end > t.tokens_dfs.size()) return nullptr;
    s.subtree_end[m] = static_cast<std::uint32_t>(next_node);
  }
  if (s.subtree_end[0] != n || t.nodes[0].token_start != 0 || t.nodes[0].token_end != t.tokens_dfs.size()) return nullptr;
  return built;
}

std::unique_ptr<const ChainRegionIndex> build_chain_region_index(const DynamicMaskVocab& t,
                                                                 std::shared_ptr<const ChainRegionTrie> shape,
                                                                 const DfsTokenIds& ids, const ds::ByteSet256& bytes) {
  auto built = std::make_unique<Index>();
  Index& x = *built;
  x.bytes = bytes;
  if (shape == nullptr || shape->depth.size() != t.nodes.size() || shape->edge_parent.size() != t.edges.size())
    internal_stop("dynamic mask: chain region facts of another trie");
  if (ids.offsets.size() != t.tokens_dfs.size() + 1) internal_stop("dynamic mask: token id list beside another trie");
  x.shape = std::move(shape);
  const ChainRegionTrie& s = *x.shape;
  std::uint32_t largest = 0;
  for (std::uint32_t id : ids.ids) largest = std::max(largest, id);
  x.word_count = ids.ids.empty() ? 0 : largest / 32 + 1;
  // The exits in their parents' node order, each parent's by edge: the
  // order that numbers the regions (the root's is 0).
  const ChainByteFlags in_set(x.bytes);
  std::vector<Index::Exit> found;
  for (std::uint32_t k = 0; k < t.edges.size(); ++k) {
    const ds::VocabPrefixTreeEdge& edge = t.edges[k];
    const std::uint8_t* label = t.label_bytes.data() + edge.label_offset;
    const std::uint32_t at = in_set.leading_within(label, edge.label_len);
    if (at < edge.label_len) found.push_back(Index::Exit{edge.child, s.edge_parent[k], k, at});
  }
  const auto region_count = static_cast<std::uint32_t>(found.size() + 1);
  x.regions.assign(region_count, Index::Region{});
  for (std::uint32_t r = 1; r < region_count; ++r) x.regions[r].anchor = found[r - 1].child_start;
  node_regions(s, x);
  // Each region's exits by the token they lead to (child_start holds the
  // child's node until here).
  std::vector<std::uint32_t> at(region_count + 1, 0);
  for (const Index::Exit& exit : found) ++at[x.region_of[exit.parent] + 1];
  for (std::uint32_t r = 0; r < region_count; ++r) {
    at[r + 1] += at[r];
    x.regions[r].first_exit = at[r];
    x.regions[r].exit_end = at[r + 1];
  }
  x.exits.resize(found.size());
  for (Index::Exit exit : found) {
    const std::uint32_t region = x.region_of[exit.parent];
    exit.child_start = t.nodes[exit.child_start].token_start;
    x.exits[at[region]++] = exit;
  }
  auto by_place = [](const Index::Exit& a, const Index::Exit& b) { return a.child_start < b.child_start; };
  for (const Index::Region& r : x.regions)
    if (!std::is_sorted(x.exits.begin() + r.first_exit, x.exits.begin() + r.exit_end, by_place))
      std::sort(x.exits.begin() + r.first_exit, x.exits.begin() + r.exit_end, by_place);
  // A region's tokens are its anchor's range less its exits' subtrees, so
  // its runs are the gaps between them.
  x.runs.clear();
  // Each exit ends at most one run and starts at most one more.
  x.runs.reserve(std::uint64_t{region_count} + found.size());
  for (std::uint32_t r = 0; r < region_count; ++r) {
    Index::Region& region = x.regions[r];
    const ds::VocabPrefixTreeNode& anchor = t.nodes[region.anchor];
    region.first_run = static_cast<std::uint32_t>(x.runs.size());
    auto add_run = [&](std::uint32_t from, std::uint32_t to) {
      if (from >= to) return;
      // An exit to a subtree without tokens leaves no gap.
      if (x.runs.size() > region.first_run && x.runs.back().second == from)
        x.runs.back().second = to;
      else
        x.runs.emplace_back(from, to);
    };
    std::uint32_t from = anchor.token_start;
    for (std::uint32_t e = region.first_exit; e < region.exit_end; ++e) {
      const Index::Exit& exit = x.exits[e];
      add_run(from, exit.child_start);
      from = t.nodes[t.edges[exit.edge].child].token_end;
    }
    add_run(from, anchor.token_end);
    region.run_end = static_cast<std::uint32_t>(x.runs.size());
  }
  region_lengths(s, x);
  region_words_and_cuts(ids, x);
  return built;
}

std::shared_ptr<const ChainRegionTrie> ChainRegionIndexes::facts_for(const DynamicMaskVocab* trie) {
  std::unique_lock<std::mutex> lock(building_, std::try_to_lock);
  if (!lock.owns_lock() || held_trie_.get() != trie) return nullptr;
  return shape_;
}

const ChainRegionIndex* ChainRegionIndexes::build(const std::shared_ptr<const DynamicMaskVocab>& trie,
                                                  const DfsTokenIds& ids, const ds::ByteSet256& bytes,
                                                  ChainRegionIndexes* facts_from) {
  // A full store, or a trie that cannot be indexed, is known without the
  // mutex: a steady loop that keeps asking takes no lock.
  if (full() || unindexable_.load(std::memory_order_acquire)) return nullptr;
  std::unique_lock<std::mutex> lock(building_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  if (held_trie_ == nullptr) {
    held_trie_ = trie;
    trie_.store(trie.get(), std::memory_order_release);
  }
  if (held_trie_ != trie) return nullptr;  // caches that took another trie: never meant to share a store
  if (const ChainRegionIndex* known = find(trie.get(), bytes)) return known;
  if (owned_.size() >= limit_) return nullptr;
  // Only this store's mutex is held, and the other's is only tried: two
  // stores lending to each other cannot wait on each other.
  if (shape_ == nullptr && facts_from != nullptr && facts_from != this) shape_ = facts_from->facts_for(trie.get());
  if (shape_ == nullptr) shape_ = chain_region_trie(*trie);
  if (shape_ == nullptr) {
    unindexable_.store(true, std::memory_order_release);
    return nullptr;
  }
  std::unique_ptr<const ChainRegionIndex> built = build_chain_region_index(*trie, shape_, ids, bytes);
  const ChainRegionIndex* published = built.get();
  owned_.push_back(std::move(built));
  published_[owned_.size() - 1].store(published, std::memory_order_release);
  count_.store(owned_.size(), std::memory_order_release);
  return published;
}

std::shared_ptr<ChainRegionIndexes> new_chain_region_indexes(std::size_t limit) {
  return std::make_shared<ChainRegionIndexes>(limit);
}

}  // namespace quarvel::runtime
