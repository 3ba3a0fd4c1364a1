/*
 * Turns token byte strings into a trie held in flat arrays, where a node's subtree covers one
 * contiguous range of tokens_dfs and carries the set of bytes and the longest label path below it.
 * Id and byte pairs become sort keys, are sorted, and have equal strings merged into groups; the
 * distinct strings are then counted and laid out in parallel, while the groups become the alias
 * map. A ready-made prefix tree instead takes a second route: it is flattened and indexed, whole
 * or one root child at a time. The parallel steps write to disjoint ranges worked out beforehand,
 * so sizes must be final before copying starts.
 */
#include "runtime/dynamic_mask_vocab.hpp"

#include "platform/errors.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include "ds/vocab.hpp"
#include "platform/parallel.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {

// Gives a trie of a lone root without edges or tokens. subtree_depth is left empty here, since
// only index_trie_subtree_depths or a full build fills it.
DynamicMaskVocab empty_dynamic_mask_vocab() {
  DynamicMaskVocab v;
  v.nodes.emplace_back();
  return v;
}

// Walks depth first from `node`, appending tokens to tokens_dfs on entry and closing each range on
// exit. With a token on a node and on each of its two leaf children, starting from an empty list,
// the node gets [0, 3) and the leaves [1, 2) and [2, 3). It appends to whatever tokens_dfs already
// holds, so a second run over the same subtree would list its tokens twice.
ds::ByteSet256 index_trie_subtree(DynamicMaskVocab& vocab, std::uint32_t node) {
  struct Frame {
    std::uint32_t node;
    std::uint32_t next_edge;  // edges already walked
  };
  std::vector<Frame> stack{{node, 0}};
  auto enter = [&](std::uint32_t n) {
    ds::VocabPrefixTreeNode& rec = vocab.nodes.at(n);
    // token_start is taken before the node's own token is pushed, so that token comes first in the
    // node's range.
    rec.token_start = static_cast<std::uint32_t>(vocab.tokens_dfs.size());
    rec.subtree_bytes = {};
    if (rec.has_token) vocab.tokens_dfs.push_back(rec.token);
  };
  enter(node);
  while (!stack.empty()) {
    Frame& top = stack.back();
    ds::VocabPrefixTreeNode& rec = vocab.nodes.at(top.node);
    // All edges are walked, so every token below the node has been appended and the range can be
    // closed. The byte set is then merged into the parent's; for the starting node there is no
    // parent and it is the result.
    if (top.next_edge == rec.edge_count) {
      rec.token_end = static_cast<std::uint32_t>(vocab.tokens_dfs.size());
      ds::ByteSet256 bytes = rec.subtree_bytes;
      stack.pop_back();
      if (!stack.empty()) {
        auto& parent = vocab.nodes.at(stack.back().node).subtree_bytes;
        for (int w = 0; w < 4; ++w) parent[w] |= bytes[w];
      } else {
        return bytes;
      }
      continue;
    }
    const ds::VocabPrefixTreeEdge& edge = vocab.edges.at(rec.first_edge + top.next_edge);
    // Must come before the push_back below, which may reallocate the stack and leave `top`
    // dangling.
    ++top.next_edge;
    // Label bytes go into the set of the node the edge leaves, so a node's set covers what can
    // follow it, not the label leading to it.
    for (std::uint32_t i = 0; i < edge.label_len; ++i)
      ds::byte_set_insert(rec.subtree_bytes, vocab.label_bytes.at(edge.label_offset + i));
    std::uint32_t child = edge.child;
    enter(child);
    stack.push_back({child, 0});
  }
  // Not reached: the stack starts with one frame, and the loop returns when the last one is
  // popped.
  return {};
}

// Sets subtree_depth of a node to the most label bytes on a path down from it: the maximum over
// its edges of label length plus the child's depth, and 0 for a leaf. An edge of 3 bytes to a leaf
// and one of 1 byte to a node of depth 4 give 5. The walk starts at node 0, so nodes it can't
// reach keep 0.
void index_trie_subtree_depths(DynamicMaskVocab& vocab) {
  // Post-order with an explicit stack: tries are as deep as the longest token.
  vocab.subtree_depth.assign(vocab.nodes.size(), 0);
  if (vocab.nodes.empty()) return;
  struct Frame {
    std::uint32_t node;
    std::uint32_t next_edge;
  };
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const ds::VocabPrefixTreeNode& rec = vocab.nodes.at(top.node);
    if (top.next_edge == rec.edge_count) {
      std::uint32_t deepest = 0;
      // Each child's frame has been popped by now, so the depths read here are final.
      for (std::uint32_t e = rec.first_edge; e < rec.first_edge + rec.edge_count; ++e) {
        const ds::VocabPrefixTreeEdge& edge = vocab.edges.at(e);
        const std::uint64_t d = std::uint64_t{edge.label_len} + vocab.subtree_depth.at(edge.child);
        // The sum is taken in 64 bits and clamped, so a huge depth saturates at UINT32_MAX rather
        // than wrapping to a small one.
        deepest = static_cast<std::uint32_t>(std::max<std::uint64_t>(deepest, std::min<std::uint64_t>(d, UINT32_MAX)));
      }
      vocab.subtree_depth[top.node] = deepest;
      stack.pop_back();
      continue;
    }
    const std::uint32_t child = vocab.edges.at(rec.first_edge + top.next_edge).child;
    ++top.next_edge;
    stack.push_back({child, 0});
  }
}

namespace {

// One root child's subtree as a trie of its own (the child at node 0),
// indexed, with the label of the root's edge to it: the unit of the
// parallel build, which joins the pieces under the root in child order into
// exactly the trie the sequential build gives.
struct RootChildSubTrie {
  std::string edge_label;
  DynamicMaskVocab trie;
};

// Takes over the arrays of `flat` and indexes them with positions counted from this piece's own
// start; join_root_pieces shifts them later.
RootChildSubTrie indexed_sub_trie(std::string_view edge_label, ds::FlatVocabPrefixTree&& flat) {
  RootChildSubTrie out;
  out.edge_label = std::string(edge_label);
  out.trie.nodes = std::move(flat.nodes);
  out.trie.edges = std::move(flat.edges);
  out.trie.label_bytes = std::move(flat.label_bytes);
  // A node holds at most one token, so the node count is an upper bound and the walk does not
  // reallocate.
  out.trie.tokens_dfs.reserve(out.trie.nodes.size());
  // index_trie_subtree looks up its start node with at(), which throws when there are no nodes.
  if (!out.trie.nodes.empty()) index_trie_subtree(out.trie, 0);
  index_trie_subtree_depths(out.trie);
  return out;
}

RootChildSubTrie build_root_child_sub_trie(const ds::PrefixNode& root, const ds::PrefixNode& child) {
  ds::FlatVocabPrefixTree flat;
  // Flattening starts at the child, so the label of the edge into it is not in `flat` and has to
  // travel beside it.
  ds::flatten_vocab_prefix_tree_node(child, flat);
  return indexed_sub_trie(root.edge_to(child), std::move(flat));
}

// Fewest children a node needs before its subtrees become separate tasks, both for a prefix tree's
// root and in SortedTrieBuild::split.
constexpr std::size_t ROOT_SPLIT_MIN_CHILDREN = 8;

// Asks the arena the calling thread is in, so the answer can differ between callers in one
// process.
bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() > 1; }

// The one-pass route: takes the arrays over, makes sure node 0 exists because the indexing starts
// there, then fills token ranges, byte sets and depths.
DynamicMaskVocab from_flat(ds::FlatVocabPrefixTree&& flat) {
  DynamicMaskVocab v;
  v.nodes = std::move(flat.nodes);
  v.edges = std::move(flat.edges);
  v.label_bytes = std::move(flat.label_bytes);
  if (v.nodes.empty()) v.nodes.emplace_back();
  index_trie_subtree(v, 0);
  index_trie_subtree_depths(v);
  return v;
}

// The pieces placed as the sequential flattening and indexing place them:
// the root and its edges first, then each piece's nodes and edges in child
// order, the label of the root's edge to a piece right after the piece's
// own labels, and each piece's tokens after the root's token and the
// pieces before it.
DynamicMaskVocab join_root_pieces(std::optional<std::uint32_t> root_token, std::vector<RootChildSubTrie>& pieces) {
  // Where a piece's nodes, edges, label bytes and tokens begin in the joined arrays; also the
  // amounts added to the indices stored inside the piece.
  struct Bases {
    std::uint32_t node, edge, label, token;
  };
  std::vector<Bases> bases(pieces.size());
  // Node 0 is the root, the first pieces.size() edges are the root's, and token slot 0 is kept
  // only if the root has a token. With two pieces, the first of 3 nodes and 2 edges, the node
  // bases are 1 and 4 and the edge bases 2 and 4.
  Bases next{1, static_cast<std::uint32_t>(pieces.size()), 0, root_token ? 1u : 0u};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const DynamicMaskVocab& piece = pieces[i].trie;
    bases[i] = next;
    next.node += static_cast<std::uint32_t>(piece.nodes.size());
    next.edge += static_cast<std::uint32_t>(piece.edges.size());
    // The root's edge label is counted with its piece, which leaves room for it directly behind
    // the piece's own labels.
    next.label += static_cast<std::uint32_t>(piece.label_bytes.size() + pieces[i].edge_label.size());
    next.token += static_cast<std::uint32_t>(piece.tokens_dfs.size());
  }
  DynamicMaskVocab v;
  v.nodes.resize(next.node);
  v.edges.resize(next.edge);
  v.label_bytes.resize(next.label);
  v.tokens_dfs.resize(next.token);
  v.subtree_depth.resize(next.node);
  // Each piece lands in its own ranges, so the copies run side by side.
  platform::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t i) {
    DynamicMaskVocab& piece = pieces[i].trie;
    const Bases& b = bases[i];
    for (std::size_t n = 0; n < piece.nodes.size(); ++n) {
      ds::VocabPrefixTreeNode node = piece.nodes[n];
      // A node without edges has nothing for first_edge to point at, so its value is copied
      // unshifted.
      if (node.edge_count > 0) node.first_edge += b.edge;
      node.token_start += b.token;
      node.token_end += b.token;
      v.nodes[b.node + n] = node;
      v.subtree_depth[b.node + n] = piece.subtree_depth[n];
    }
    for (std::size_t e = 0; e < piece.edges.size(); ++e) {
      ds::VocabPrefixTreeEdge edge = piece.edges[e];
      edge.label_offset += b.label;
      edge.child += b.node;
      v.edges[b.edge + e] = edge;
    }
    std::copy(piece.label_bytes.begin(), piece.label_bytes.end(), v.label_bytes.begin() + b.label);
    const std::string& label = pieces[i].edge_label;
    std::copy(label.begin(), label.end(), v.label_bytes.begin() + b.label + piece.label_bytes.size());
    std::copy(piece.tokens_dfs.begin(), piece.tokens_dfs.end(), v.tokens_dfs.begin() + b.token);
  });
  // The root is completed after the parallel copies, since its depth is read from the joined
  // subtree_depth.
  ds::VocabPrefixTreeNode& top = v.nodes[0];
  top.has_token = root_token ? 1 : 0;
  top.token = root_token.value_or(0);
  top.edge_count = static_cast<std::uint32_t>(pieces.size());
  top.token_end = next.token;
  if (root_token) v.tokens_dfs[0] = top.token;
  std::uint32_t deepest = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const DynamicMaskVocab& piece = pieces[i].trie;
    const std::string& label = pieces[i].edge_label;
    // The same spot the copy loop wrote this label to: just past the piece's own label bytes.
    const auto label_at = static_cast<std::uint32_t>(bases[i].label + piece.label_bytes.size());
    v.edges[i] = ds::VocabPrefixTreeEdge{label_at, static_cast<std::uint32_t>(label.size()), bases[i].node};
    for (char c : label) ds::byte_set_insert(top.subtree_bytes, static_cast<std::uint8_t>(c));
    if (!piece.nodes.empty())
      for (int w = 0; w < 4; ++w) top.subtree_bytes[w] |= piece.nodes[0].subtree_bytes[w];
    const std::uint64_t d = std::uint64_t{label.size()} + v.subtree_depth[bases[i].node];
    deepest = static_cast<std::uint32_t>(std::max<std::uint64_t>(deepest, std::min<std::uint64_t>(d, UINT32_MAX)));
  }
  v.subtree_depth[0] = deepest;
  // Frees the pieces, whose contents now live in `v`; the caller's vector is empty afterwards.
  pieces.clear();
  return v;
}

// With a pool of several threads and a wide root, each root child's subtree
// is flattened and indexed as its own task.
DynamicMaskVocab vocab_from_prefix_root(const ds::PrefixNode& root) {
  // With a single thread or a narrow root, separate pieces would only add copying, so the whole
  // tree is flattened in one pass.
  if (!pool_is_parallel() || root.children.size() < ROOT_SPLIT_MIN_CHILDREN)
    return from_flat([&] {
      ds::FlatVocabPrefixTree flat;
      ds::flatten_vocab_prefix_tree_node(root, flat);
      return flat;
    }());
  // Sized up front, so each task assigns only its own element and the pieces stay in child order
  // whichever finishes first.
  std::vector<RootChildSubTrie> pieces(root.children.size());
  platform::parallel_for(std::size_t{0}, root.children.size(),
                    [&](std::size_t i) { pieces[i] = build_root_child_sub_trie(root, root.children[i]); });
  return join_root_pieces(root.has_value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(root.value)) : std::nullopt,
                          pieces);
}

// A run this large is split again by its own children, down to this many
// levels below the root: runs are far from even (nearly half of a
// vocabulary's strings may start with a space), and the largest piece is
// the time of the whole build.
constexpr std::size_t SPLIT_AGAIN_MIN_STRINGS = 4096;
// Counts the root as the first level: place_split gets 3 for the root, 2 for its children and 1
// for theirs, and at 1 it splits no further.
constexpr int SPLIT_LEVELS = 3;
// Entries per task when filling shared-prefix lengths and when listing tokens.
constexpr std::size_t SHARED_PER_CHUNK = 8192;

// The trie of the sorted distinct strings, laid out as the one-pass
// flattening lays it out but with the subtrees of a wide node built side by
// side, each straight into its own region of the arrays: the sizes of the
// subtrees, counted first from the shared-prefix lengths, place them.
class SortedTrieBuild {
 public:
  // Fills shared_ completely here, because both the size counting and the layout read it. Only a
  // span of the entries is kept, so their storage must outlive the object.
  explicit SortedTrieBuild(std::span<const ds::VocabPrefixEntry> entries) : entries_(entries), shared_(entries.size()) {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), SHARED_PER_CHUNK),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        ds::fill_shared_prefix_lengths(entries_, r.begin(), r.end(), shared_);
                      });
  }

  // Counts first, allocates once, then fills. The result is moved out of the object, so call it
  // once per object.
  DynamicMaskVocab build() {
    const std::size_t n = entries_.size();
    std::optional<std::vector<Child>> children;
    ds::SortedSubtreeSize size;
    // An empty result, which an empty input also gives because it has too few children, selects
    // the one-pass counting and layout below.
    if (pool_is_parallel()) children = split(0, n, 0);
    if (children) {
      for (const Child& c : *children) {
        size.nodes += c.size.nodes;
        // A child's size counts only labels below the child; the label from the root to it is
        // c.depth bytes and is added here.
        size.label_bytes += c.size.label_bytes + (c.depth - 0);
      }
    } else {
      size = ds::sorted_subtree_size(entries_, shared_, 0, n, 0);
    }
    // Edges store label offsets in 32 bits, so larger totals stop the build before anything is
    // allocated.
    if (size.label_bytes > UINT32_MAX) internal_stop("dynamic vocabulary trie labels exceed 32-bit offsets");
    vocab_.nodes.resize(size.nodes);
    // Every node except the root is entered by exactly one edge.
    vocab_.edges.resize(size.nodes - 1);
    vocab_.label_bytes.resize(size.label_bytes);
    vocab_.subtree_depth.resize(size.nodes);
    vocab_.tokens_dfs.resize(n);
    // Raw pointers into the vectors, taken only after the last resize, which could have moved
    // their storage.
    out_ = {vocab_.nodes.data(), vocab_.edges.data(), vocab_.label_bytes.data(), vocab_.subtree_depth.data()};
    // Ascending byte order puts a string before its extensions, which is also the trie's
    // depth-first order. Entry i is therefore token i, and the list can be written without waiting
    // for the trie.
    auto list_tokens = [&] {
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, n, SHARED_PER_CHUNK), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) vocab_.tokens_dfs[i] = static_cast<std::uint32_t>(entries_[i].value);
      });
    };
    auto lay_out = [&] {
      const ds::FlatTreeRegion whole = ds::FlatTreeRegion::whole(size);
      // The children found while counting are reused, so the root is not split a second time.
      if (children) place_split(0, n, 0, whole, *children, SPLIT_LEVELS);
      else ds::flatten_sorted_range(entries_, shared_, 0, n, 0, out_, whole);
    };
    platform::parallel_invoke(list_tokens, lay_out);
    return std::move(vocab_);
  }

 private:
  // The run of entries [begin, end) below one child. `depth` is the byte length of the whole path
  // from the root to the child, not of the edge alone; `region` is assigned by place_split.
  struct Child {
    std::size_t begin, end, depth;
    ds::SortedSubtreeSize size;
    ds::FlatTreeRegion region;
  };

  // The children of the node of entries [b, e) at `depth` with their sizes,
  // or none when it has too few to be worth a split.
  std::optional<std::vector<Child>> split(std::size_t b, std::size_t e, std::size_t depth) {
    // A string that ends exactly at this node sorts first and is the node's own token, so it
    // belongs to no child. A second one of that length would be the same string again, which the
    // check below stops on.
    if (b < e && entries_[b].bytes.size() == depth) ++b;
    if (b < e && entries_[b].bytes.size() == depth)
      internal_stop("prefix tree entry index past the end of its bytes (repeated byte string)");
    std::vector<Child> children;
    for (std::size_t i = b; i < e;) {
      // All entries here share `depth` bytes, so one sharing exactly that many with its
      // predecessor starts a new child; the smallest shared length within the run is the child's
      // depth. At depth 0, "ab", "abc", "abd", "b" have shared lengths 2, 2, 0 from the second on,
      // giving [0, 3) at depth 2 and [3, 4) at depth 1. A run of one string reaches its full
      // length.
      std::size_t j = i + 1, common = entries_[i].bytes.size();
      for (; j < e && shared_[j] != depth; ++j) common = std::min<std::size_t>(common, shared_[j]);
      children.push_back(Child{i, j, common, {}, {}});
      i = j;
    }
    if (children.size() < ROOT_SPLIT_MIN_CHILDREN) return std::nullopt;
    platform::parallel_for(std::size_t{0}, children.size(), [&](std::size_t k) {
      Child& c = children[k];
      c.size = ds::sorted_subtree_size(entries_, shared_, c.begin, c.end, c.depth);
    });
    return children;
  }

  // The node at the start of `region`, its edges, then each child's subtree
  // in its own region, the label of the edge to it right after the labels
  // of that subtree.
  void place_split(std::size_t b, std::size_t e, std::size_t depth, const ds::FlatTreeRegion& region,
                   std::vector<Child>& children, int levels) {
    // Hands each child a region before any task starts. At depth 0 with 8 children and all starts
    // at 0, a first child of 4 nodes, 9 label bytes and a 2-byte edge label gets nodes [1, 5),
    // edges [8, 11) and labels [0, 9); its edge label takes [9, 11) and the next child's labels
    // start at 11.
    const auto count = static_cast<std::uint32_t>(children.size());
    ds::FlatTreeRegion next{region.node + 1, 0, region.edge + count, 0, region.label, 0};
    for (Child& c : children) {
      // Compares each size with the room left before assigning it, so a child that doesn't fit
      // stops the build before its region is written to.
      if (c.size.nodes > region.node_end - next.node || c.size.nodes - 1 > region.edge_end - next.edge ||
          c.size.label_bytes + (c.depth - depth) > region.label_end - next.label)
        internal_stop("prefix tree entries are not in ascending byte order");
      c.region = {next.node, next.node + c.size.nodes, next.edge, next.edge + c.size.nodes - 1, next.label,
                  next.label + c.size.label_bytes};
      next.node = c.region.node_end;
      next.edge = c.region.edge_end;
      next.label = c.region.label_end + (c.depth - depth);
    }
    // The children must use up the region exactly; a gap would leave nodes, edges or label bytes
    // unwritten.
    if (next.node != region.node_end || next.edge != region.edge_end || next.label != region.label_end)
      internal_stop("prefix tree entries are not in ascending byte order");
    // The regions are disjoint and each task fills one edge slot of this node, so no locking is
    // needed.
    platform::parallel_for(std::size_t{0}, children.size(), [&](std::size_t k) {
      const Child& c = children[k];
      std::optional<std::vector<Child>> below;
      // Only a large run is split again, and split may still decline when the child has few
      // children of its own; then it is flattened in one go.
      if (levels > 1 && c.end - c.begin >= SPLIT_AGAIN_MIN_STRINGS) below = split(c.begin, c.end, c.depth);
      if (below) place_split(c.begin, c.end, c.depth, c.region, *below, levels - 1);
      else ds::flatten_sorted_range(entries_, shared_, c.begin, c.end, c.depth, out_, c.region);
      // Every string in the run begins with the same c.depth bytes, so the first one supplies the
      // label.
      const std::string_view label = entries_[c.begin].bytes.substr(depth, c.depth - depth);
      std::copy(label.begin(), label.end(), out_.label_bytes + c.region.label_end);
      out_.edges[region.edge + k] = ds::VocabPrefixTreeEdge{static_cast<std::uint32_t>(c.region.label_end),
                                                            static_cast<std::uint32_t>(label.size()), c.region.node};
    });
    // Built after the parallel loop, because its byte set and depth are read from the children's
    // finished nodes.
    ds::VocabPrefixTreeNode top;
    // Entry indices serve directly as token positions, since build lists tokens in entry order.
    top.token_start = static_cast<std::uint32_t>(b);
    top.token_end = static_cast<std::uint32_t>(e);
    if (entries_[b].bytes.size() == depth) {
      top.has_token = 1;
      top.token = static_cast<std::uint32_t>(entries_[b].value);
    }
    top.first_edge = region.edge;
    top.edge_count = count;
    std::uint64_t deepest = 0;
    for (const Child& c : children) {
      for (std::size_t i = depth; i < c.depth; ++i) ds::byte_set_insert(top.subtree_bytes, static_cast<std::uint8_t>(entries_[c.begin].bytes[i]));
      const ds::ByteSet256& below = out_.nodes[c.region.node].subtree_bytes;
      for (int w = 0; w < 4; ++w) top.subtree_bytes[w] |= below[w];
      deepest = std::max<std::uint64_t>(deepest, (c.depth - depth) + std::uint64_t{out_.subtree_depth[c.region.node]});
    }
    out_.nodes[region.node] = top;
    out_.subtree_depth[region.node] = static_cast<std::uint32_t>(std::min<std::uint64_t>(deepest, UINT32_MAX));
  }

  std::span<const ds::VocabPrefixEntry> entries_;
  // Element i is the number of leading bytes entry i shares with entry i - 1.
  std::vector<std::uint32_t> shared_;
  DynamicMaskVocab vocab_;
  // Points into the arrays of vocab_, so it is set after they are sized and must not be used once
  // build has moved them out.
  ds::FlatTreeOut out_{};
};

// Keys per task when collecting and when grouping.
constexpr std::size_t KEYS_PER_CHUNK = 4096;

// Equal strings are neighbours after the sort; each run becomes one distinct
// string with its group, the smallest id first (the sort's ties are by id).
// The chunks count the runs that start in them side by side, then each
// fills those runs, reading on past its end where a run continues.
void group_equal_strings(const std::vector<ds::TokenByteKey>& keys, std::vector<ds::VocabPrefixEntry>& distinct,
                         std::vector<AliasGroup>& groups) {
  // The prefixes are compared first, so the full bytes are only looked at when the prefixes agree.
  auto starts_run = [&](std::size_t i) {
    return i == 0 || keys[i].prefix != keys[i - 1].prefix || keys[i].bytes != keys[i - 1].bytes;
  };
  const std::size_t chunks = (keys.size() + KEYS_PER_CHUNK - 1) / KEYS_PER_CHUNK;
  auto chunk_end = [&](std::size_t c) { return std::min(keys.size(), (c + 1) * KEYS_PER_CHUNK); };
  // Holds the count of chunk c at c + 1, one place up, so the running sum below turns element c
  // into the index of the first run that starts in chunk c.
  std::vector<std::size_t> first_run(chunks + 1, 0);
  platform::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    for (std::size_t i = c * KEYS_PER_CHUNK; i < chunk_end(c); ++i) first_run[c + 1] += starts_run(i);
  });
  // Counts of 3, 0 and 2 become 0, 3, 3, 5: chunk 2 writes from run 3 on, and the last element, 5,
  // is the number of distinct strings.
  for (std::size_t c = 0; c < chunks; ++c) first_run[c + 1] += first_run[c];
  distinct.resize(first_run[chunks]);
  groups.resize(first_run[chunks]);
  platform::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    std::size_t run = first_run[c];
    for (std::size_t i = c * KEYS_PER_CHUNK; i < chunk_end(c);) {
      // Keys at the head of a chunk that continue an earlier run are skipped, as the chunk where
      // the run starts collects them.
      if (!starts_run(i)) {
        ++i;
        continue;
      }
      distinct[run] = ds::VocabPrefixEntry{keys[i].id, keys[i].bytes};
      AliasGroup& group = groups[run++];
      // Bounded by the end of the keys, not of the chunk, so a run crossing the border stays in
      // one group.
      do group.push_back(keys[i++].id);
      while (i < keys.size() && !starts_run(i));
    }
  });
}

}  // namespace

// The position map stores group indices as 32-bit values, hence the limit.
TokenAliases::TokenAliases(std::vector<AliasGroup> groups) : groups_(std::move(groups)) {
  if (groups_.size() > UINT32_MAX) internal_stop("token aliases: more groups than 32-bit positions");
}

// Maps each group's first id to the group's index, built on first use. call_once makes concurrent
// first callers wait for the one filling it. Groups must not be empty, since front() is read.
const TokenAliases::Positions& TokenAliases::positions_of_groups() const {
  std::call_once(index_->once, [&] {
    Positions& positions = index_->positions;
    positions.reserve(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i) positions.insert_or_assign(groups_[i].front(), static_cast<std::uint32_t>(i));
  });
  return index_->positions;
}

// Compares the groups by representative, so their order doesn't matter: {1, 4}, {2} equals {2},
// {1, 4}. Equal map sizes plus a match in `b` for every representative of `a` rule out extra
// groups in `b`.
bool operator==(const TokenAliases& a, const TokenAliases& b) {
  const TokenAliases::Positions& positions = a.positions_of_groups();
  if (positions.size() != b.positions_of_groups().size()) return false;
  for (const auto& [representative, position] : positions) {
    const AliasGroup* other = b.group_of(representative);
    if (other == nullptr || *other != a.groups_[position]) return false;
  }
  return true;
}

// Expands each representative in depth-first order to its full group, so a node's token range also
// selects a contiguous run of ids through the offsets. A representative without a group stops the
// build.
DfsTokenIds build_dfs_token_ids(const DynamicMaskVocab& vocab, const TokenAliases& aliases) {
  std::vector<AliasGroup> groups;
  groups.reserve(vocab.tokens_dfs.size());
  for (std::uint32_t representative : vocab.tokens_dfs) {
    const AliasGroup* group = aliases.group_of(representative);
    if (group == nullptr) internal_stop("dynamic vocabulary trie node lacks token ids");
    groups.push_back(*group);
  }
  return dfs_token_ids_of_groups(groups);
}

// Group g occupies ids from offsets[g] up to offsets[g + 1]. Groups {5, 9} and {40} give ids 5, 9,
// 40 and offsets 0, 2, 3.
DfsTokenIds dfs_token_ids_of_groups(std::span<const AliasGroup> groups) {
  DfsTokenIds out;
  out.offsets.reserve(groups.size() + 1);
  out.offsets.push_back(0);
  out.ids.reserve(groups.size());
  for (const AliasGroup& group : groups) {
    out.ids.insert(out.ids.end(), group.begin(), group.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.ids.size()));
  }
  out.bits.reserve(out.ids.size());
  for (std::uint32_t id : out.ids) {
    // The id's word and mask in a bitset of 32-bit words, worked out once: id 40 gives word 1 and
    // bit 8.
    out.bits.push_back(DfsTokenIds::Bit{id / 32, 1u << (id % 32)});
    out.largest_id = std::max(out.largest_id, id);
  }
  return out;
}

DynamicMaskVocab dynamic_mask_vocab_from_prefix_tree(const ds::VocabPrefixTree& tree) {
  return vocab_from_prefix_root(tree.root);
}

// The pairs only view the map's strings, so the map must stay unchanged until the call returns.
DynamicVocabBuild build_dynamic_mask_vocab_from_bytes(const absl::btree_map<std::uint32_t, std::string>& token_bytes) {
  TokenByteViews pairs;
  pairs.reserve(token_bytes.size());
  for (const auto& [id, bytes] : token_bytes) pairs.emplace_back(id, bytes);
  return build_dynamic_mask_vocab_from_views(std::move(pairs));
}

namespace {

// The sort keys of `count` (id, bytes) pairs, `pair_at(i)` giving pair i,
// collected side by side; then the sort, the grouping and the rest.
template <typename PairAt>
DynamicVocabBuild build_from_pairs(std::size_t count, PairAt&& pair_at, const BesideTrie& beside_trie,
                                   const std::function<void()>& release_pairs = nullptr) {
  // `total` is handed on through times.started, so the final profile line covers these steps too,
  // while `step` is lapped once per phase.
  Stopwatch total, step;
  std::vector<ds::TokenByteKey> keys(count);
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, count, KEYS_PER_CHUNK), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const auto [id, bytes] = pair_at(i);
      keys[i] = ds::token_byte_key(id, bytes);
    }
  });
  SortedVocabTimes times;
  times.tokens = count;
  // The keys now carry what the pairs held, so the pair array can go before the sort.
  if (release_pairs) release_pairs();
  times.collect_ms = step.lap_ms();
  ds::sort_token_byte_keys(keys);
  times.sort_ms = step.lap_ms();

  std::vector<ds::VocabPrefixEntry> distinct;
  std::vector<AliasGroup> groups;
  group_equal_strings(keys, distinct, groups);
  times.aliases_ms = step.lap_ms();
  times.started = total;
  return build_dynamic_mask_vocab_from_sorted(distinct, std::move(groups), times, beside_trie);
}

}  // namespace

// Takes the pairs by value so their array can be freed early; swapping with an empty one gives
// back the capacity, which clear() would not. The viewed strings belong to the caller and must
// outlive the call.
DynamicVocabBuild build_dynamic_mask_vocab_from_views(TokenByteViews pairs, const BesideTrie& beside_trie) {
  return build_from_pairs(
      pairs.size(), [&](std::size_t i) { return std::pair<std::uint32_t, std::string_view>(pairs[i]); }, beside_trie,
      [&] { TokenByteViews().swap(pairs); });
}

DynamicVocabBuild build_dynamic_mask_vocab_from_entries(std::span<const ds::VocabEntry> entries, const BesideTrie& beside_trie) {
  return build_from_pairs(
      entries.size(),
      [&](std::size_t i) { return std::pair<std::uint32_t, std::string_view>(entries[i].token_id, entries[i].bytes); },
      beside_trie);
}

// Expects `distinct` in ascending byte order without repeats, and groups[i] to hold the ids of
// distinct[i].
DynamicVocabBuild build_dynamic_mask_vocab_from_sorted(std::span<const ds::VocabPrefixEntry> distinct,
                                                       std::vector<AliasGroup> groups, const SortedVocabTimes& times,
                                                       const BesideTrie& beside_trie) {
  DynamicVocabBuild out;
  std::uint64_t alias_many = 0;
  for (const AliasGroup& group : groups) alias_many += group.size() > 1;
  // The trie and the caller's work read only the sorted strings and their
  // groups; the alias map then takes the groups over.
  double trie_ms = 0;
  auto build_trie = [&] {
    Stopwatch trie;
    out.vocab = SortedTrieBuild(distinct).build();
    trie_ms = trie.elapsed_ms();
  };
  // May run at the same time as the trie build, so the callback sees only the strings and groups,
  // not the unfinished trie. An empty callback is skipped.
  auto beside = [&] {
    if (beside_trie) beside_trie(distinct, groups);
  };
  // Returns only when both tasks are done; with one thread they run in turn, the trie first.
  if (pool_is_parallel()) {
    platform::parallel_invoke(build_trie, beside);
  } else {
    build_trie();
    beside();
  }
  Stopwatch aliases;
  // Must wait until the callback has finished, because the groups are moved away here.
  out.aliases = TokenAliases(std::move(groups));
  const double alias_map_ms = aliases.elapsed_ms();
  if (compile_profiling_on()) {
    ProfileFields f;
    f.count("tokens", times.tokens)
        .count("unique_bytes", distinct.size())
        .count("aliases", distinct.size())
        .count("alias_many", alias_many)
        .ms("collect_ms", times.collect_ms)
        .ms("sort_ms", times.sort_ms)
        .ms("aliases_ms", times.aliases_ms + alias_map_ms)
        .ms("trie_ms", trie_ms)
        .count("trie_nodes", out.vocab.nodes.size())
        .count("trie_edges", out.vocab.edges.size())
        .count("trie_bytes", out.vocab.label_bytes.size())
        .ms("total_ms", times.started.elapsed_ms());
    platform::profile_line("runtime_dynamic_vocab", f.text());
  }
  return out;
}

}  // namespace quarvel::runtime
