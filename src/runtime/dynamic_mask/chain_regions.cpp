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

std::uint32_t* fresh_words(Index& x) {
  const std::size_t at = x.words.size();
  x.words.resize(at + x.word_count, 0u);
  return x.words.data() + at;
}

void add_position_ids(const DfsTokenIds& ids, std::uint32_t position, std::uint32_t* words) {
  for (std::uint32_t k = ids.offsets[position]; k < ids.offsets[position + 1]; ++k)
    words[ids.ids[k] / 32] |= 1u << (ids.ids[k] % 32);
}

void region_words(const DfsTokenIds& ids, Index& x) {
  for (Index::Region& r : x.regions) {
    std::uint64_t count = 0;
    for (std::uint32_t i = r.first_run; i < r.run_end; ++i) count += x.runs[i].second - x.runs[i].first;
    if (count < fewest_tokens_for_words(x)) continue;
    r.words = static_cast<std::uint32_t>(x.words.size());
    std::uint32_t* words = fresh_words(x);
    for (std::uint32_t i = r.first_run; i < r.run_end; ++i)
      for (std::uint32_t p = x.runs[i].first; p < x.runs[i].second; ++p) add_position_ids(ids, p, words);
  }
}

// A large region's cuts: the words of its tokens up to a length, at the
// lengths where TOKENS_BETWEEN_CUTS more tokens have come in since the last
// cut; the longest length needs none (the region's own words hold it).
void region_length_cuts(const DfsTokenIds& ids, Index& x) {
  for (Index::Region& r : x.regions) {
    r.first_cut = r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
    if (r.words == Index::NO_WORDS) continue;
    const std::uint32_t* starts = x.length_starts.data() + r.first_length;
    std::uint32_t last_cut_end = starts[0];
    for (std::uint32_t length = 0; length < r.longest; ++length) {
      const std::uint32_t end = starts[length + 1];
      if (end - last_cut_end < TOKENS_BETWEEN_CUTS) continue;
      const auto at = static_cast<std::uint32_t>(x.words.size());
      std::uint32_t* words = fresh_words(x);
      if (x.cuts.size() > r.first_cut) std::copy_n(x.words.data() + x.cuts.back().words, x.word_count, words);
      for (std::uint32_t i = last_cut_end; i < end; ++i) add_position_ids(ids, x.by_length[i], words);
      x.cuts.push_back(Index::LengthCut{length, at});
      last_cut_end = end;
    }
    r.cut_end = static_cast<std::uint32_t>(x.cuts.size());
  }
}

struct RegionToken {
  std::uint32_t region, length, position;
};

// A region's tokens by length below its anchor (ties in depth-first order):
// two stable counting sorts of the tokens, which arrive in depth-first
// order, by length and then by region.
void region_lengths(const std::vector<RegionToken>& tokens, Index& x) {
  std::uint32_t longest = 0;
  for (const RegionToken& t : tokens) longest = std::max(longest, t.length);
  std::vector<std::uint32_t> at(std::uint64_t{longest} + 2, 0);
  for (const RegionToken& t : tokens) ++at[t.length + 1];
  for (std::uint32_t k = 0; k <= longest; ++k) at[k + 1] += at[k];
  std::vector<RegionToken> by_length(tokens.size());
  for (const RegionToken& t : tokens) by_length[at[t.length]++] = t;
  at.assign(x.regions.size() + 1, 0);
  for (const RegionToken& t : by_length) ++at[t.region + 1];
  for (std::size_t r = 0; r < x.regions.size(); ++r) at[r + 1] += at[r];
  std::vector<RegionToken> sorted(tokens.size());
  for (const RegionToken& t : by_length) sorted[at[t.region]++] = t;
  x.by_length.resize(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) x.by_length[i] = sorted[i].position;
  x.length_starts.clear();
  std::size_t i = 0;
  for (std::uint32_t r = 0; r < x.regions.size(); ++r) {
    Index::Region& region = x.regions[r];
    region.first_length = static_cast<std::uint32_t>(x.length_starts.size());
    std::size_t end = i;
    while (end < sorted.size() && sorted[end].region == r) ++end;
    region.longest = end > i ? sorted[end - 1].length : 0;
    std::size_t k = i;
    for (std::uint32_t length = 0; length <= region.longest; ++length) {
      x.length_starts.push_back(static_cast<std::uint32_t>(k));
      while (k < end && sorted[k].length == length) ++k;
    }
    x.length_starts.push_back(static_cast<std::uint32_t>(end));
    i = end;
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
  std::vector<std::uint32_t> positions(tokens.size());
  for (const RegionToken& token : tokens) positions[at[token.region]++] = token.position;
  x.runs.clear();
  std::uint32_t begin = 0;
  for (std::uint32_t r = 0; r < region_count; ++r) {
    const std::uint32_t end = at[r];
    // Parents come first and tokens in depth-first order, so a region's
    // positions arrive sorted; the sort is for a trie laid out otherwise.
    if (!std::is_sorted(positions.begin() + begin, positions.begin() + end))
      std::sort(positions.begin() + begin, positions.begin() + end);
    x.regions[r].first_run = static_cast<std::uint32_t>(x.runs.size());
    for (std::uint32_t i = begin; i < end; ++i) {
      if (!x.runs.empty() && x.regions[r].first_run < x.runs.size() && x.runs.back().second == positions[i])
        ++x.runs.back().second;
      else
        x.runs.emplace_back(positions[i], positions[i] + 1);
    }
    x.regions[r].run_end = static_cast<std::uint32_t>(x.runs.size());
    begin = end;
  }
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
  region_lengths(tokens, x);
  x.words.clear();
  region_words(ids, x);
  region_length_cuts(ids, x);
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
