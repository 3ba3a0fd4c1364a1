#include "runtime/dynamic_mask_vocab.hpp"

#include "platform/errors.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "ds/vocab.hpp"
#include "runtime/profile_fields.hpp"

namespace quarvel::runtime {

DynamicMaskVocab empty_dynamic_mask_vocab() {
  DynamicMaskVocab v;
  v.nodes.emplace_back();
  return v;
}

ds::ByteSet256 index_trie_subtree(DynamicMaskVocab& vocab, std::uint32_t node) {
  struct Frame {
    std::uint32_t node;
    std::uint32_t next_edge;  // edges already walked
  };
  std::vector<Frame> stack{{node, 0}};
  auto enter = [&](std::uint32_t n) {
    ds::VocabPrefixTreeNode& rec = vocab.nodes.at(n);
    rec.token_start = static_cast<std::uint32_t>(vocab.tokens_dfs.size());
    rec.subtree_bytes = {};
    if (rec.has_token) vocab.tokens_dfs.push_back(rec.token);
  };
  enter(node);
  while (!stack.empty()) {
    Frame& top = stack.back();
    ds::VocabPrefixTreeNode& rec = vocab.nodes.at(top.node);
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
    ++top.next_edge;
    for (std::uint32_t i = 0; i < edge.label_len; ++i)
      ds::byte_set_insert(rec.subtree_bytes, vocab.label_bytes.at(edge.label_offset + i));
    std::uint32_t child = edge.child;
    enter(child);
    stack.push_back({child, 0});
  }
  return {};
}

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
      for (std::uint32_t e = rec.first_edge; e < rec.first_edge + rec.edge_count; ++e) {
        const ds::VocabPrefixTreeEdge& edge = vocab.edges.at(e);
        const std::uint64_t d = std::uint64_t{edge.label_len} + vocab.subtree_depth.at(edge.child);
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

RootChildSubTrie indexed_sub_trie(std::string_view edge_label, ds::FlatVocabPrefixTree&& flat) {
  RootChildSubTrie out;
  out.edge_label = std::string(edge_label);
  out.trie.nodes = std::move(flat.nodes);
  out.trie.edges = std::move(flat.edges);
  out.trie.label_bytes = std::move(flat.label_bytes);
  out.trie.tokens_dfs.reserve(out.trie.nodes.size());
  if (!out.trie.nodes.empty()) index_trie_subtree(out.trie, 0);
  index_trie_subtree_depths(out.trie);
  return out;
}

// The trie of sorted distinct strings, indexed as it is flattened; the
// depth-first token list is the strings' own order.
DynamicMaskVocab indexed_trie_of_sorted(std::span<const ds::VocabPrefixEntry> distinct) {
  DynamicMaskVocab v;
  ds::FlatVocabPrefixTree flat = ds::flatten_sorted_vocab_entries(distinct, &v.subtree_depth);
  v.nodes = std::move(flat.nodes);
  v.edges = std::move(flat.edges);
  v.label_bytes = std::move(flat.label_bytes);
  v.tokens_dfs.reserve(distinct.size());
  for (const ds::VocabPrefixEntry& e : distinct) v.tokens_dfs.push_back(static_cast<std::uint32_t>(e.value));
  return v;
}

RootChildSubTrie build_root_child_sub_trie(const ds::PrefixNode& root, const ds::PrefixNode& child) {
  ds::FlatVocabPrefixTree flat;
  ds::flatten_vocab_prefix_tree_node(child, flat);
  return indexed_sub_trie(root.edge_to(child), std::move(flat));
}

constexpr std::size_t ROOT_SPLIT_MIN_CHILDREN = 8;

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() > 1; }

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
  struct Bases {
    std::uint32_t node, edge, label, token;
  };
  std::vector<Bases> bases(pieces.size());
  Bases next{1, static_cast<std::uint32_t>(pieces.size()), 0, root_token ? 1u : 0u};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const DynamicMaskVocab& piece = pieces[i].trie;
    bases[i] = next;
    next.node += static_cast<std::uint32_t>(piece.nodes.size());
    next.edge += static_cast<std::uint32_t>(piece.edges.size());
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
  tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t i) {
    DynamicMaskVocab& piece = pieces[i].trie;
    const Bases& b = bases[i];
    for (std::size_t n = 0; n < piece.nodes.size(); ++n) {
      ds::VocabPrefixTreeNode node = piece.nodes[n];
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
    const auto label_at = static_cast<std::uint32_t>(bases[i].label + piece.label_bytes.size());
    v.edges[i] = ds::VocabPrefixTreeEdge{label_at, static_cast<std::uint32_t>(label.size()), bases[i].node};
    for (char c : label) ds::byte_set_insert(top.subtree_bytes, static_cast<std::uint8_t>(c));
    if (!piece.nodes.empty())
      for (int w = 0; w < 4; ++w) top.subtree_bytes[w] |= piece.nodes[0].subtree_bytes[w];
    const std::uint64_t d = std::uint64_t{label.size()} + v.subtree_depth[bases[i].node];
    deepest = static_cast<std::uint32_t>(std::max<std::uint64_t>(deepest, std::min<std::uint64_t>(d, UINT32_MAX)));
  }
  v.subtree_depth[0] = deepest;
  pieces.clear();
  return v;
}

// With a pool of several threads and a wide root, each root child's subtree
// is flattened and indexed as its own task.
DynamicMaskVocab vocab_from_prefix_root(const ds::PrefixNode& root) {
  if (!pool_is_parallel() || root.children.size() < ROOT_SPLIT_MIN_CHILDREN)
    return from_flat([&] {
      ds::FlatVocabPrefixTree flat;
      ds::flatten_vocab_prefix_tree_node(root, flat);
      return flat;
    }());
  std::vector<RootChildSubTrie> pieces(root.children.size());
  tbb::parallel_for(std::size_t{0}, root.children.size(),
                    [&](std::size_t i) { pieces[i] = build_root_child_sub_trie(root, root.children[i]); });
  return join_root_pieces(root.has_value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(root.value)) : std::nullopt,
                          pieces);
}

// A run this large is split again by its own children, down to this many
// levels below the root: runs are far from even (nearly half of a
// vocabulary's strings may start with a space), and the largest piece is
// the time of the whole build.
constexpr std::size_t SPLIT_AGAIN_MIN_STRINGS = 4096;
constexpr int SPLIT_LEVELS = 3;

// The sorted-strings form of the same split: the strings under one root
// child are a run sharing their first byte, and the child sits at the run's
// common prefix, so each run with that prefix taken off builds the child's
// subtree, the same way when it is large.
DynamicMaskVocab vocab_from_sorted_strings(std::span<const ds::VocabPrefixEntry> distinct, int levels = SPLIT_LEVELS) {
  const bool root_has_token = !distinct.empty() && distinct.front().bytes.empty();
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  // A run ends where the first byte changes: found by halving, so that the
  // strings' bytes are read a few times per run rather than once per string.
  for (std::size_t i = root_has_token ? 1 : 0; i < distinct.size();) {
    const char first = distinct[i].bytes[0];
    const auto end = std::partition_point(distinct.begin() + i + 1, distinct.end(),
                                          [&](const ds::VocabPrefixEntry& e) { return !e.bytes.empty() && e.bytes[0] == first; });
    const auto j = static_cast<std::size_t>(end - distinct.begin());
    runs.emplace_back(i, j);
    i = j;
  }
  if (levels == 0 || !pool_is_parallel() || runs.size() < ROOT_SPLIT_MIN_CHILDREN) return indexed_trie_of_sorted(distinct);
  std::vector<RootChildSubTrie> pieces(runs.size());
  tbb::parallel_for(std::size_t{0}, runs.size(), [&](std::size_t r) {
    const auto [begin, end] = runs[r];
    const std::string_view first = distinct[begin].bytes, last = distinct[end - 1].bytes;
    const std::size_t depth =
        static_cast<std::size_t>(std::mismatch(first.begin(), first.begin() + std::min(first.size(), last.size()), last.begin()).first -
                                 first.begin());
    std::vector<ds::VocabPrefixEntry> below;
    below.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) below.push_back(ds::VocabPrefixEntry{distinct[i].value, distinct[i].bytes.substr(depth)});
    pieces[r] = RootChildSubTrie{std::string(first.substr(0, depth)), below.size() >= SPLIT_AGAIN_MIN_STRINGS
                                                                          ? vocab_from_sorted_strings(below, levels - 1)
                                                                          : indexed_trie_of_sorted(below)};
  });
  return join_root_pieces(root_has_token ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(distinct.front().value))
                                         : std::nullopt,
                          pieces);
}

constexpr std::size_t KEYS_PER_CHUNK = 4096;

// Equal strings are neighbours after the sort; each run becomes one distinct
// string with its group, the smallest id first (the sort's ties are by id).
// The chunks count the runs that start in them side by side, then each
// fills those runs, reading on past its end where a run continues.
void group_equal_strings(const std::vector<ds::TokenByteKey>& keys, std::vector<ds::VocabPrefixEntry>& distinct,
                         std::vector<AliasGroup>& groups) {
  auto starts_run = [&](std::size_t i) {
    return i == 0 || keys[i].prefix != keys[i - 1].prefix || keys[i].bytes != keys[i - 1].bytes;
  };
  const std::size_t chunks = (keys.size() + KEYS_PER_CHUNK - 1) / KEYS_PER_CHUNK;
  auto chunk_end = [&](std::size_t c) { return std::min(keys.size(), (c + 1) * KEYS_PER_CHUNK); };
  std::vector<std::size_t> first_run(chunks + 1, 0);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    for (std::size_t i = c * KEYS_PER_CHUNK; i < chunk_end(c); ++i) first_run[c + 1] += starts_run(i);
  });
  for (std::size_t c = 0; c < chunks; ++c) first_run[c + 1] += first_run[c];
  distinct.resize(first_run[chunks]);
  groups.resize(first_run[chunks]);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    std::size_t run = first_run[c];
    for (std::size_t i = c * KEYS_PER_CHUNK; i < chunk_end(c);) {
      if (!starts_run(i)) {
        ++i;
        continue;
      }
      distinct[run] = ds::VocabPrefixEntry{keys[i].id, keys[i].bytes};
      AliasGroup& group = groups[run++];
      do group.push_back(keys[i++].id);
      while (i < keys.size() && !starts_run(i));
    }
  });
}

}  // namespace

TokenAliases::TokenAliases(std::span<const AliasGroup> groups) {
  if (groups.size() > UINT32_MAX) internal_stop("token aliases: more groups than 32-bit positions");
  auto keep_groups = [&] { groups_.assign(groups.begin(), groups.end()); };
  auto index_groups = [&] {
    positions_.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) positions_.insert_or_assign(groups[i].front(), static_cast<std::uint32_t>(i));
  };
  tbb::parallel_invoke(keep_groups, index_groups);
}

bool operator==(const TokenAliases& a, const TokenAliases& b) {
  if (a.positions_.size() != b.positions_.size()) return false;
  for (const auto& [representative, position] : a.positions_) {
    const AliasGroup* other = b.group_of(representative);
    if (other == nullptr || *other != a.groups_[position]) return false;
  }
  return true;
}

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

DfsTokenIds dfs_token_ids_of_groups(std::span<const AliasGroup> groups) {
  DfsTokenIds out;
  out.offsets.reserve(groups.size() + 1);
  out.offsets.push_back(0);
  out.ids.reserve(groups.size());
  for (const AliasGroup& group : groups) {
    out.ids.insert(out.ids.end(), group.begin(), group.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.ids.size()));
  }
  return out;
}

DynamicMaskVocab dynamic_mask_vocab_from_prefix_tree(const ds::VocabPrefixTree& tree) {
  return vocab_from_prefix_root(tree.root);
}

DynamicVocabBuild build_dynamic_mask_vocab_from_bytes(const absl::btree_map<std::uint32_t, std::string>& token_bytes) {
  TokenByteViews pairs;
  pairs.reserve(token_bytes.size());
  for (const auto& [id, bytes] : token_bytes) pairs.emplace_back(id, bytes);
  return build_dynamic_mask_vocab_from_views(std::move(pairs));
}

DynamicVocabBuild build_dynamic_mask_vocab_from_views(TokenByteViews pairs, const BesideTrie& beside_trie) {
  Stopwatch total, step;
  std::vector<ds::TokenByteKey> keys(pairs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pairs.size(), KEYS_PER_CHUNK), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) keys[i] = ds::token_byte_key(pairs[i].first, pairs[i].second);
  });
  SortedVocabTimes times;
  times.tokens = pairs.size();
  TokenByteViews().swap(pairs);
  times.collect_ms = step.lap_ms();
  ds::sort_token_byte_keys(keys);
  times.sort_ms = step.lap_ms();

  std::vector<ds::VocabPrefixEntry> distinct;
  std::vector<AliasGroup> groups;
  group_equal_strings(keys, distinct, groups);
  times.aliases_ms = step.lap_ms();
  times.started = total;
  return build_dynamic_mask_vocab_from_sorted(distinct, groups, times, beside_trie);
}

DynamicVocabBuild build_dynamic_mask_vocab_from_sorted(std::span<const ds::VocabPrefixEntry> distinct,
                                                       std::span<const AliasGroup> groups,
                                                       const SortedVocabTimes& times, const BesideTrie& beside_trie) {
  DynamicVocabBuild out;
  std::uint64_t alias_many = 0;
  for (const AliasGroup& group : groups) alias_many += group.size() > 1;
  // The trie, the alias map and the caller's work read only the sorted
  // strings and their groups.
  double trie_ms = 0;
  auto build_trie = [&] {
    Stopwatch trie;
    out.vocab = vocab_from_sorted_strings(distinct);
    trie_ms = trie.elapsed_ms();
  };
  double alias_map_ms = 0;
  auto build_aliases = [&] {
    Stopwatch aliases;
    out.aliases = TokenAliases(groups);
    alias_map_ms = aliases.elapsed_ms();
  };
  auto beside = [&] {
    if (beside_trie) beside_trie(distinct, groups);
  };
  if (pool_is_parallel()) {
    tbb::parallel_invoke(build_trie, build_aliases, beside);
  } else {
    build_trie();
    build_aliases();
    beside();
  }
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
