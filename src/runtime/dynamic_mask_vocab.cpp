#include "runtime/dynamic_mask_vocab.hpp"

#include "platform/errors.hpp"

#include <algorithm>
#include <string_view>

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

namespace {

DynamicMaskVocab from_flat(ds::FlatVocabPrefixTree&& flat) {
  DynamicMaskVocab v;
  v.nodes = std::move(flat.nodes);
  v.edges = std::move(flat.edges);
  v.label_bytes = std::move(flat.label_bytes);
  if (v.nodes.empty()) v.nodes.emplace_back();
  index_trie_subtree(v, 0);
  return v;
}

}  // namespace

DfsTokenIds build_dfs_token_ids(const DynamicMaskVocab& vocab, const TokenAliases& aliases) {
  DfsTokenIds out;
  out.offsets.reserve(vocab.tokens_dfs.size() + 1);
  out.offsets.push_back(0);
  for (std::uint32_t representative : vocab.tokens_dfs) {
    const AliasGroup* group = aliases.group_of(representative);
    if (group == nullptr) internal_stop("dynamic vocabulary trie node lacks token ids");
    for (std::uint32_t id : *group) out.ids.push_back(id);
    out.offsets.push_back(static_cast<std::uint32_t>(out.ids.size()));
  }
  return out;
}

DynamicMaskVocab dynamic_mask_vocab_from_prefix_tree(const ds::VocabPrefixTree& tree) {
  return from_flat(ds::flatten_vocab_prefix_tree(tree));
}

DynamicVocabBuild build_dynamic_mask_vocab_from_bytes(const absl::btree_map<std::uint32_t, std::string>& token_bytes) {
  const bool profiling = compile_profiling_on();
  Stopwatch total, step;
  std::vector<std::pair<std::uint32_t, std::string_view>> pairs;
  pairs.reserve(token_bytes.size());
  for (const auto& [id, bytes] : token_bytes) pairs.emplace_back(id, bytes);
  double collect_ms = step.lap_ms();

  // std::string_view compares as unsigned bytes (char_traits<char>::compare).
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  double sort_ms = step.lap_ms();

  DynamicVocabBuild out;
  std::vector<ds::VocabPrefixEntry> distinct;
  std::uint64_t alias_many = 0;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    AliasGroup group;
    while (j < pairs.size() && pairs[j].second == pairs[i].second) group.push_back(pairs[j++].first);
    std::sort(group.begin(), group.end());
    alias_many += group.size() > 1;
    out.aliases.add(std::move(group));
    distinct.push_back(ds::VocabPrefixEntry{pairs[i].first, pairs[i].second});
    i = j;
  }
  double aliases_ms = step.lap_ms();

  out.vocab = from_flat(ds::flatten_vocab_prefix_tree(ds::build_vocab_prefix_tree(distinct)));
  double trie_ms = step.lap_ms();
  if (profiling) {
    ProfileFields f;
    f.count("tokens", token_bytes.size())
        .count("unique_bytes", distinct.size())
        .count("aliases", distinct.size())
        .count("alias_many", alias_many)
        .ms("collect_ms", collect_ms)
        .ms("sort_ms", sort_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("trie_ms", trie_ms)
        .count("trie_nodes", out.vocab.nodes.size())
        .count("trie_edges", out.vocab.edges.size())
        .count("trie_bytes", out.vocab.label_bytes.size())
        .ms("total_ms", total.elapsed_ms());
    platform::profile_line("runtime_dynamic_vocab", f.text());
  }
  return out;
}

}  // namespace quarvel::runtime
