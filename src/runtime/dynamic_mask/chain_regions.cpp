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
// one allocation, however many regions and cuts there are.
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
  for (const Index::Region& r : x.regions) {
    if (r.words == Index::NO_WORDS) continue;
    std::uint32_t* words = x.words.data() + r.words;
    for (std::uint32_t i = r.first_run; i < r.run_end; ++i)
      for (std::uint32_t p = x.runs[i].first; p < x.runs[i].second; ++p) add_position_ids(ids, p, words);
  }
  std::uint64_t next = blocks * x.word_count;
  for (Index::Region& r : x.regions) {
    r.first_cut = r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
    if (r.words == Index::NO_WORDS) continue;
    for_each_length_cut(x, r, [&](std::uint32_t length, std::uint32_t from, std::uint32_t to) {
      const auto at = static_cast<std::uint32_t>(next);
      next += x.word_count;
      std::uint32_t* words = x.words.data() + at;
      if (x.cuts.size() > r.first_cut) std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      for (std::uint32_t i = from; i < to; ++i) add_position_ids(ids, x.by_length[i], words);
      x.cuts.push_back(Index::LengthCut{length, at});
    });
    r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
  }
}

struct RegionToken {
  std::uint32_t region, length, position;
};

// A region's tokens by length below its anchor (ties in depth-first order):
// `grouped` holds the tokens region by region, each region's in the order
// they arrived (depth-first), and `ends` where each region's ends. Every
// region's length starts take one allocation, and each region's slice is
// sorted by length with a stable counting sort in place of its starts.
void region_lengths(const std::vector<RegionToken>& grouped, const std::vector<std::uint32_t>& ends, Index& x) {
  std::uint64_t total = 0;
  std::uint32_t begin = 0;
  for (std::uint32_t r = 0; r < x.regions.size(); ++r) {
    std::uint32_t longest = 0;
    for (std::uint32_t i = begin; i < ends[r]; ++i) longest = std::max(longest, grouped[i].length);
    x.regions[r].longest = longest;
    x.regions[r].first_length = static_cast<std::uint32_t>(total);
    total += std::uint64_t{longest} + 2;
    begin = ends[r];
  }
  x.by_length.resize(grouped.size());
  x.length_starts.assign(total, 0u);
  begin = 0;
  for (std::uint32_t r = 0; r < x.regions.size(); ++r) {
    const std::uint32_t end = ends[r], longest = x.regions[r].longest;
    std::uint32_t* starts = x.length_starts.data() + x.regions[r].first_length;
    // Counted at `length + 1` and summed, starts[length] is where the
    // tokens of that length go; placing them moves each to the next
    // length's start, so one shift restores the list.
    for (std::uint32_t i = begin; i < end; ++i) ++starts[grouped[i].length + 1];
    starts[0] = begin;
    for (std::uint32_t k = 0; k <= longest; ++k) starts[k + 1] += starts[k];
    for (std::uint32_t i = begin; i < end; ++i) x.by_length[starts[grouped[i].length]++] = grouped[i].position;
    for (std::uint32_t k = longest; k > 0; --k) starts[k] = starts[k - 1];
    starts[0] = begin;
    begin = end;
  }
}

}  // namespace

std::unique_ptr<const ChainRegionIndex> build_chain_region_index(const DynamicMaskVocab& t, const DfsTokenIds& ids,
                                                                 const ds::ByteSet256& bytes) {
  auto built = std::make_unique<Index>();
  Index& x = *built;
  x.bytes = bytes;
  if (ids.offsets.size() != t.tokens_dfs.size() + 1) internal_stop("dynamic mask: token id list beside another trie");
  std::uint32_t largest = 0;
  for (std::uint32_t id : ids.ids) largest = std::max(largest, id);
  x.word_count = ids.ids.empty() ? 0 : largest / 32 + 1;
  const std::size_t n = t.nodes.size();
  x.region_of.assign(n, 0);
  x.depth.assign(n, 0);
  std::uint32_t region_count = 1;  // the root's
  std::vector<RegionToken> tokens;
  std::vector<std::pair<std::uint32_t, Index::Exit>> exits;  // (region, exit)
  std::vector<std::uint32_t> anchors{0};
  tokens.reserve(t.tokens_dfs.size());
  // A node's region is settled by its parent's edge, so parents must come first.
  for (std::uint32_t m = 0; m < n; ++m) {
    const ds::VocabPrefixTreeNode& node = t.nodes[m];
    const std::uint32_t region = x.region_of[m];
    if (node.has_token) tokens.push_back({region, x.depth[m] - x.depth[anchors[region]], node.token_start});
    if (std::uint64_t{node.first_edge} + node.edge_count > t.edges.size())
      internal_stop("dynamic mask: trie edges beyond the edge list");
    for (std::uint32_t k = node.first_edge; k < node.first_edge + node.edge_count; ++k) {
      const ds::VocabPrefixTreeEdge& edge = t.edges[k];
      if (edge.child <= m || edge.child >= n) return nullptr;
      if (std::uint64_t{edge.label_offset} + edge.label_len > t.label_bytes.size())
        internal_stop("dynamic mask: trie edge label beyond the label pool");
      const std::uint8_t* label = t.label_bytes.data() + edge.label_offset;
      std::uint32_t at = 0;
      while (at < edge.label_len && ds::byte_set_contains(x.bytes, label[at])) ++at;
      x.depth[edge.child] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{x.depth[m]} + edge.label_len, UINT32_MAX));
      if (at == edge.label_len) {
        x.region_of[edge.child] = region;
      } else {
        x.region_of[edge.child] = region_count++;
        anchors.push_back(edge.child);
        exits.emplace_back(region, Index::Exit{t.nodes[edge.child].token_start, m, k, at});
      }
    }
  }
  // Group both lists by region, keeping their order (a counting sort).
  x.regions.assign(region_count, Index::Region{});
  for (std::uint32_t r = 0; r < region_count; ++r) x.regions[r].anchor = anchors[r];
  std::vector<std::uint32_t> at(region_count + 1, 0);
  for (const RegionToken& token : tokens) ++at[token.region + 1];
  for (std::uint32_t r = 0; r < region_count; ++r) at[r + 1] += at[r];
  std::vector<RegionToken> grouped(tokens.size());
  for (const RegionToken& token : tokens) grouped[at[token.region]++] = token;
  x.runs.clear();
  std::vector<std::uint32_t> positions;  // a region's positions, when they need sorting
  std::uint32_t begin = 0;
  for (std::uint32_t r = 0; r < region_count; ++r) {
    const std::uint32_t end = at[r];
    x.regions[r].first_run = static_cast<std::uint32_t>(x.runs.size());
    auto add = [&](std::uint32_t p) {
      if (x.regions[r].first_run < x.runs.size() && x.runs.back().second == p)
        ++x.runs.back().second;
      else
        x.runs.emplace_back(p, p + 1);
    };
    // Parents come first and tokens in depth-first order, so a region's
    // positions arrive sorted; the sort is for a trie laid out otherwise.
    auto by_position = [](const RegionToken& a, const RegionToken& b) { return a.position < b.position; };
    if (std::is_sorted(grouped.begin() + begin, grouped.begin() + end, by_position)) {
      for (std::uint32_t i = begin; i < end; ++i) add(grouped[i].position);
    } else {
      positions.clear();
      for (std::uint32_t i = begin; i < end; ++i) positions.push_back(grouped[i].position);
      std::sort(positions.begin(), positions.end());
      for (std::uint32_t p : positions) add(p);
    }
    x.regions[r].run_end = static_cast<std::uint32_t>(x.runs.size());
    begin = end;
  }
  region_lengths(grouped, at, x);
  std::fill(at.begin(), at.end(), 0u);
  for (const auto& [region, exit] : exits) ++at[region + 1];
  for (std::uint32_t r = 0; r < region_count; ++r) at[r + 1] += at[r];
  x.exits.resize(exits.size());
  for (std::uint32_t r = 0; r < region_count; ++r) {
    x.regions[r].first_exit = at[r];
    x.regions[r].exit_end = at[r + 1];
  }
  for (const auto& [region, exit] : exits) x.exits[at[region]++] = exit;
  auto by_place = [](const Index::Exit& a, const Index::Exit& b) { return a.child_start < b.child_start; };
  for (const Index::Region& r : x.regions)
    if (!std::is_sorted(x.exits.begin() + r.first_exit, x.exits.begin() + r.exit_end, by_place))
      std::sort(x.exits.begin() + r.first_exit, x.exits.begin() + r.exit_end, by_place);
  region_words_and_cuts(ids, x);
  return built;
}

const ChainRegionIndex* ChainRegionIndexes::build(const std::shared_ptr<const DynamicMaskVocab>& trie,
                                                  const DfsTokenIds& ids, const ds::ByteSet256& bytes) {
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
  std::unique_ptr<const ChainRegionIndex> built = build_chain_region_index(*trie, ids, bytes);
  if (built == nullptr) {
    unindexable_.store(true, std::memory_order_release);
    return nullptr;
  }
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
