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

// Sets the ids of the depth-first positions [from, to) in `words`: from
// the ids' own word and bit when the list has them, which a build reads by
// the ten thousand.
class PositionIds {
 public:
  explicit PositionIds(const DfsTokenIds& ids)
      : offsets_(ids.offsets.data()),
        ids_(ids.ids.data()),
        bits_(ids.bits.size() == ids.ids.size() ? ids.bits.data() : nullptr) {}
  void add(std::uint32_t from, std::uint32_t to, std::uint32_t* words) const {
    const std::uint32_t first = offsets_[from], last = offsets_[to];
    if (bits_ != nullptr) {
      for (std::uint32_t k = first; k < last; ++k) words[bits_[k].word] |= bits_[k].bit;
    } else {
      for (std::uint32_t k = first; k < last; ++k) words[ids_[k] / 32] |= 1u << (ids_[k] % 32);
    }
  }

 private:
  const std::uint32_t* offsets_;
  const std::uint32_t* ids_;
  const DfsTokenIds::Bit* bits_;
};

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

// The words of the regions that have them (`worded`, in region order, with
// their words and cuts numbered), then every such region's cuts, each a
// block of `word_count` words in one allocation. The cuts are filled
// first: a region's last cut holds all but its longest tokens, so its words
// are that cut's and the tokens past it, and the ids of most of its tokens
// are read once instead of twice.
void region_words_and_cuts(const DfsTokenIds& ids, const std::vector<std::uint32_t>& worded, std::uint64_t blocks,
                           std::uint64_t cut_count, Index& x) {
  const PositionIds position_ids(ids);
  x.words.assign((blocks + cut_count) * x.word_count, 0u);
  x.cuts.clear();
  x.cuts.reserve(cut_count);
  std::uint64_t next = blocks * x.word_count;
  for (std::uint32_t worded_region : worded) {
    const Index::Region& r = x.regions[worded_region];
    std::uint32_t last_cut_end = 0;
    for_each_length_cut(x, r, [&](std::uint32_t length, std::uint32_t from, std::uint32_t to) {
      const auto at = static_cast<std::uint32_t>(next);
      next += x.word_count;
      std::uint32_t* words = x.words.data() + at;
      if (x.cuts.size() > r.first_cut) std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      for (std::uint32_t i = from; i < to; ++i) position_ids.add(x.by_length[i], x.by_length[i] + 1, words);
      x.cuts.push_back(Index::LengthCut{length, at});
      last_cut_end = to;
    });
    if (x.cuts.size() != r.cut_end) internal_stop("dynamic mask: chain region cuts miscounted");
    std::uint32_t* words = x.words.data() + r.words;
    if (r.cut_end > r.first_cut) {
      std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      const std::uint32_t end = x.length_starts[r.first_length + r.longest + 1];
      for (std::uint32_t i = last_cut_end; i < end; ++i) position_ids.add(x.by_length[i], x.by_length[i] + 1, words);
    } else {
      // Without cuts the tokens are read in their runs, each run's ids one
      // stretch of the id list.
      for (std::uint32_t i = r.first_run; i < r.run_end; ++i) position_ids.add(x.runs[i].first, x.runs[i].second, words);
    }
  }
}

// A region's tokens by length below its anchor (ties in depth-first order),
// read from its runs and placed at `begin` in `by_length`; returns the end
// of its tokens there. Its length starts are the next entries of the
// index's list from `used` on (the list is kept zeroed past `used`, and
// grown as longer tokens come), where the lengths are counted before a
// stable counting sort places the tokens. The lengths are read from the
// positions' depths on each pass instead of being listed first: a list of
// every token with its region and length was as large as the vocabulary,
// fresh memory on each build.
std::uint32_t place_region_lengths(const ChainRegionTrie& s, Index& x, Index::Region& region, std::uint32_t begin,
                                   std::size_t& used) {
  const std::uint32_t* const depths = s.position_depth.data();
  const std::uint32_t base = s.depth[region.anchor];
  const std::pair<std::uint32_t, std::uint32_t>* const runs = x.runs.data();
  std::vector<std::uint32_t>& starts_of = x.length_starts;
  const std::size_t first = used;
  region.first_length = static_cast<std::uint32_t>(first);
  auto make_room = [&](std::size_t end) {
    if (end > starts_of.size()) starts_of.resize(std::max(end, 2 * starts_of.size()), 0u);
  };
  make_room(first + 2);
  // Counted at `length + 1`, so that summed, starts[length] is where the
  // tokens of that length go.
  std::uint32_t longest = 0;
  std::uint32_t* counts = starts_of.data() + first + 1;
  std::size_t room = starts_of.size() - first - 1;
  for (std::uint32_t i = region.first_run; i < region.run_end; ++i)
    for (std::uint32_t p = runs[i].first; p < runs[i].second; ++p) {
      const std::uint32_t length = depths[p] - base;
      if (length >= room) {
        make_room(first + 2 + std::size_t{length});
        counts = starts_of.data() + first + 1;
        room = starts_of.size() - first - 1;
      }
      longest = std::max(longest, length);
      ++counts[length];
    }
  used = first + 2 + std::size_t{longest};
  region.longest = longest;
  std::uint32_t* const starts = starts_of.data() + first;
  starts[0] = begin;
  for (std::uint32_t k = 0; k <= longest; ++k) starts[k + 1] += starts[k];
  const std::uint32_t end = starts[longest + 1];
  if (end > x.by_length.size()) internal_stop("dynamic mask: chain region tokens beyond the token list");
  // Placing the tokens moves each length's start to the next one's, so one
  // shift restores the list.
  std::uint32_t* const by_length = x.by_length.data();
  for (std::uint32_t i = region.first_run; i < region.run_end; ++i)
    for (std::uint32_t p = runs[i].first; p < runs[i].second; ++p) by_length[starts[depths[p] - base]++] = p;
  for (std::uint32_t k = longest; k > 0; --k) starts[k] = starts[k - 1];
  starts[0] = begin;
  return end;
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
  x.word_count = ids.ids.empty() ? 0 : ids.largest_id / 32 + 1;
  // The exits in their parents' node order, each parent's by edge: the
  // order that numbers the regions (the root's is 0). Each child's region
  // is settled with its edge: the edges come in their parents' order and a
  // parent before its children, so the parent's region is known by then.
  const ChainByteFlags in_set(x.bytes);
  const std::size_t n = t.nodes.size();
  x.region_of.assign(n, 0u);
  std::vector<Index::Exit> found;
  for (std::uint32_t k = 0; k < t.edges.size(); ++k) {
    const ds::VocabPrefixTreeEdge& edge = t.edges[k];
    const std::uint8_t* label = t.label_bytes.data() + edge.label_offset;
    const std::uint32_t at = in_set.leading_within(label, edge.label_len);
    const std::uint32_t parent = s.edge_parent[k];
    if (at < edge.label_len) {
      found.push_back(Index::Exit{edge.child, parent, k, at});
      x.region_of[edge.child] = static_cast<std::uint32_t>(found.size());
    } else {
      x.region_of[edge.child] = x.region_of[parent];
    }
  }
  const auto region_count = static_cast<std::uint32_t>(found.size() + 1);
  x.regions.assign(region_count, Index::Region{});
  for (std::uint32_t r = 1; r < region_count; ++r) x.regions[r].anchor = found[r - 1].child_start;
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
  // Region by region in one pass: its exits sorted, its tokens as the gaps
  // they leave in its anchor's range (its runs), its tokens by length, and
  // whether it gets words and how many cuts.
  x.runs.clear();
  // Each exit ends at most one run and starts at most one more.
  x.runs.reserve(std::uint64_t{region_count} + found.size());
  x.by_length.resize(t.tokens_dfs.size());
  x.length_starts.assign(std::uint64_t{region_count} * 3, 0u);
  std::size_t length_starts_used = 0;
  const std::uint64_t fewest_for_words = fewest_tokens_for_words(x);
  std::vector<std::uint32_t> worded;
  std::uint64_t blocks = 0, cut_count = 0;
  std::uint32_t placed = 0;
  for (std::uint32_t r = 0; r < region_count; ++r) {
    Index::Region& region = x.regions[r];
    if (!std::is_sorted(x.exits.begin() + region.first_exit, x.exits.begin() + region.exit_end, by_place))
      std::sort(x.exits.begin() + region.first_exit, x.exits.begin() + region.exit_end, by_place);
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
    const std::uint32_t begin = placed;
    placed = place_region_lengths(s, x, region, begin, length_starts_used);
    region.first_cut = region.cut_end = static_cast<std::uint32_t>(cut_count);
    if (placed - begin < fewest_for_words) continue;
    region.words = static_cast<std::uint32_t>(blocks * x.word_count);
    ++blocks;
    for_each_length_cut(x, region, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++cut_count; });
    region.cut_end = static_cast<std::uint32_t>(cut_count);
    worded.push_back(r);
  }
  x.by_length.resize(placed);
  x.length_starts.resize(length_starts_used);
  region_words_and_cuts(ids, worded, blocks, cut_count, x);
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
