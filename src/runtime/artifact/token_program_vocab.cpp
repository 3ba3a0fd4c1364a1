// The vocabulary's side of the token-program build: its strings in trie
// order, their suffix nodes and the token ids of each.

#include "runtime/artifact/token_program_build.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>

#include <tbb/task_arena.h>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::runtime {

TokenSuffixRegistry::TokenSuffixRegistry() : nodes_{{0, 0}}, lengths_{0}, first_longer_{0} {}

void TokenSuffixRegistry::complete_index() {
  index_.clear();
  for (std::uint32_t n = 1; n < nodes_.size(); ++n) {
    const auto [c, parent] = nodes_[n];
    if (first_longer_[parent] != n) index_.emplace((static_cast<std::uint64_t>(c) << 32) | parent, n);
  }
  index_complete_ = true;
}

std::vector<std::uint32_t> TokenSuffixRegistry::register_token_suffixes(
    std::span<const std::pair<std::uint32_t, std::string>> strings) {
  std::vector<std::uint32_t> out(strings.size(), 0);
  if (nodes_.size() != 1 || tbb::this_task_arena::max_concurrency() <= 1) {
    for (std::size_t j = 0; j < strings.size(); ++j) out[j] = register_token_suffix(strings[j].second);
    return out;
  }
  std::array<std::vector<std::uint32_t>, 256> by_last;
  for (std::size_t j = 0; j < strings.size(); ++j)
    if (!strings[j].second.empty())
      by_last[static_cast<std::uint8_t>(strings[j].second.back())].push_back(static_cast<std::uint32_t>(j));
  // Per last byte: a registry of its own, and per string the first node it
  // created there and how many.
  std::array<TokenSuffixRegistry, 256> parts;
  std::vector<std::uint32_t> first_created(strings.size(), 0), created(strings.size(), 0);
  platform::parallel_for(0, 256, [&](int b) {
    TokenSuffixRegistry& part = parts[b];
    for (std::uint32_t j : by_last[b]) {
      const auto before = static_cast<std::uint32_t>(part.node_count());
      out[j] = part.register_token_suffix(strings[j].second);
      first_created[j] = before;
      created[j] = static_cast<std::uint32_t>(part.node_count()) - before;
    }
  });
  // The one-at-a-time road numbers the nodes of string j after those of the
  // strings before it.
  std::vector<std::uint32_t> first_id(strings.size(), 0);
  std::uint64_t next = 1;
  for (std::size_t j = 0; j < strings.size(); ++j) {
    first_id[j] = static_cast<std::uint32_t>(next);
    next += created[j];
  }
  if (next > 0x100000000ull) throw TokenProgramLimit{"dynamic token suffix count exceeded u32"};
  nodes_.resize(next);
  lengths_.resize(next);
  first_longer_.resize(next);
  platform::parallel_for(0, 256, [&](int b) {
    const TokenSuffixRegistry& part = parts[b];
    std::vector<std::uint32_t> global(part.node_count(), 0);
    for (std::uint32_t j : by_last[b])
      for (std::uint32_t i = 0; i < created[j]; ++i) global[first_created[j] + i] = first_id[j] + i;
    for (std::uint32_t j : by_last[b]) out[j] = global[out[j]];
    for (std::uint32_t n = 1; n < part.node_count(); ++n) {
      const std::uint32_t g = global[n];
      nodes_[g] = {part.nodes_[n].first, global[part.nodes_[n].second]};
      lengths_[g] = part.lengths_[n];
      first_longer_[g] = global[part.first_longer_[n]];
    }
  });
  // The root's first longer suffix is the first node of all.
  first_longer_[0] = next > 1 ? 1 : 0;
  index_complete_ = false;
  return out;
}

std::uint32_t TokenSuffixRegistry::register_token_suffix(std::string_view bytes) {
  if (!index_complete_) complete_index();
  std::uint32_t current = 0;
  auto it = bytes.rbegin();
  for (; it != bytes.rend(); ++it) {
    const auto c = static_cast<std::uint8_t>(*it);
    const std::uint32_t first = first_longer_[current];
    if (first != 0 && nodes_[first].first == c) {
      current = first;
      continue;
    }
    if (first == 0) break;
    const auto found = index_.find((static_cast<std::uint64_t>(c) << 32) | current);
    if (found == index_.end()) break;
    current = found->second;
  }
  // From the first new suffix on, every longer one is new too.
  for (; it != bytes.rend(); ++it) {
    const auto c = static_cast<std::uint8_t>(*it);
    if (nodes_.size() > 0xFFFFFFFFull) throw TokenProgramLimit{"dynamic token suffix count exceeded u32"};
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    if (first_longer_[current] == 0) first_longer_[current] = id;
    else index_.emplace((static_cast<std::uint64_t>(c) << 32) | current, id);
    nodes_.emplace_back(c, current);
    lengths_.push_back(lengths_[current] + 1);
    first_longer_.push_back(0);
    current = id;
  }
  return current;
}

TrieOrderTokens list_vocab_trie_entries(const DynamicMaskVocab& vocab) {
  if (vocab.nodes.empty()) internal_stop("dynamic vocabulary trie has no nodes");
  TrieOrderTokens out;
  out.reserve(vocab.nodes[0].token_end - vocab.nodes[0].token_start);
  std::string prefix;
  // Explicit stack of (node, next edge, prefix length) for deep tries.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> stack{{0, 0, 0}};
  if (vocab.nodes[0].has_token) out.emplace_back(vocab.nodes[0].token, std::string());
  while (!stack.empty()) {
    auto& [node, next, length] = stack.back();
    const auto& n = vocab.nodes[node];
    if (next == n.edge_count) {
      stack.pop_back();
      continue;
    }
    if (std::uint64_t{n.first_edge} + next >= vocab.edges.size()) internal_stop("dynamic vocabulary trie edge out of range");
    const auto& e = vocab.edges[n.first_edge + next];
    ++next;
    if (std::uint64_t{e.label_offset} + e.label_len > vocab.label_bytes.size() || e.child >= vocab.nodes.size())
      internal_stop("dynamic vocabulary trie label out of range");
    prefix.resize(length);
    prefix.append(reinterpret_cast<const char*>(vocab.label_bytes.data()) + e.label_offset, e.label_len);
    const std::size_t child_length = prefix.size();
    if (vocab.nodes[e.child].has_token) out.emplace_back(vocab.nodes[e.child].token, prefix);
    stack.emplace_back(e.child, 0, child_length);
  }
  return out;
}

namespace {

// Where each entry's extensions end and the bytes they add, from the shared
// prefixes: the entries whose strings are prefixes of the one at hand form a
// chain (the open ones); an entry that shares fewer bytes with the next
// than its length has no more extensions, and hands what it and its own
// extensions add over its parent's length to that parent. Each byte of
// each string is added once.
void list_extensions(TokenProgramVocab& v) {
  const std::size_t n = v.entries.size();
  v.extension_end.assign(n, 0);
  v.extension_bytes.assign(n, std::array<std::uint64_t, 4>{});
  std::vector<std::uint32_t> open;
  auto close_last = [&](std::uint32_t end) {
    const std::uint32_t o = open.back();
    open.pop_back();
    v.extension_end[o] = end;
    if (open.empty()) return;
    const std::uint32_t parent = open.back();
    std::array<std::uint64_t, 4>& into = v.extension_bytes[parent];
    for (int w = 0; w < 4; ++w) into[w] |= v.extension_bytes[o][w];
    const std::string& bytes = v.entries[o].second;
    for (std::size_t i = v.entries[parent].second.size(); i < bytes.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(bytes[i]);
      into[c / 64] |= std::uint64_t{1} << (c % 64);
    }
  };
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t shared = v.common_prefix[k];
    while (!open.empty() && v.entries[open.back()].second.size() > shared) close_last(k);
    open.push_back(k);
  }
  while (!open.empty()) close_last(static_cast<std::uint32_t>(n));
}

// Two stable counting sorts of each length's nodes, by second byte and
// then by first: a run of one first byte holds its nodes by second byte,
// each second byte's ascending, and the top level's walks ask what a
// second byte does once per such run. Reads the nodes' heads.
void list_nodes_by_length_and_byte(TokenProgramVocab& v) {
  const std::size_t lengths = v.length_starts.empty() ? 0 : v.length_starts.size() - 1;
  v.length_byte_starts.assign(lengths * 256 + 1, 0);
  v.length_byte_first.assign(lengths * 256, 0);
  v.by_length_byte.resize(v.by_length.size());
  std::vector<std::uint32_t> by_second;
  for (std::size_t len = 0; len < lengths; ++len) {
    const std::uint32_t from = v.length_starts[len], to = v.length_starts[len + 1];
    auto second_of = [&](std::uint32_t node) {
      return len < 2 ? 0 : static_cast<std::uint8_t>(v.node_heads[node] >> 8);
    };
    std::array<std::uint32_t, 257> second_starts{};
    for (std::uint32_t i = from; i < to; ++i) ++second_starts[second_of(v.by_length[i]) + 1];
    for (int b = 1; b <= 256; ++b) second_starts[b] += second_starts[b - 1];
    by_second.resize(to - from);
    for (std::uint32_t i = from; i < to; ++i) by_second[second_starts[second_of(v.by_length[i])]++] = v.by_length[i];

    std::uint32_t* const counts = v.length_byte_starts.data() + len * 256;
    std::uint32_t* const firsts = v.length_byte_first.data() + len * 256;
    // By length the nodes ascend, so the first met of a first byte is its run's smallest.
    for (std::uint32_t i = from; i < to; ++i) {
      const std::uint8_t byte = v.registry.node(v.by_length[i]).first;
      if (counts[byte + 1]++ == 0) firsts[byte] = v.by_length[i];
    }
    counts[0] = from;
    for (int b = 1; b < 256; ++b) counts[b] += counts[b - 1];
    std::array<std::uint32_t, 256> next;
    std::copy(counts, counts + 256, next.begin());
    for (const std::uint32_t node : by_second) {
      const auto [byte, tail] = v.registry.node(node);
      v.by_length_byte[next[byte]++] = TokenProgramVocab::SuffixPlace{v.node_heads[node], node, tail};
    }
  }
  if (lengths > 0) v.length_byte_starts[lengths * 256] = v.length_starts[lengths];
}

// `ids_of(j)`: the alias group of entry j, or null.
template <typename IdsOf>
TokenProgramVocab prepare_token_program_vocab_with(TrieOrderTokens entries, IdsOf&& ids_of) {
  TokenProgramVocab v;
  v.entries = std::move(entries);
  v.byte_entries.resize(256);
  v.byte_token_ids.resize(256);
  v.byte_longer_than.assign(256, std::vector<std::uint32_t>(1, 0));
  std::uint64_t bytes = 0;
  for (const auto& entry : v.entries) bytes += entry.second.size();
  if (bytes > TOKEN_PROGRAM_VOCAB_BYTES_LIMIT) {
    v.limit = "dynamic token-program vocabulary exceeded " + std::to_string(TOKEN_PROGRAM_VOCAB_BYTES_LIMIT) + " bytes";
    return v;
  }
  // The suffix registry and the token ids of the entries read only the
  // entries, so they are built side by side.
  std::optional<std::string> registry_limit;
  auto register_suffixes = [&] {
    try {
      v.string_nodes = v.registry.register_token_suffixes(v.entries);
      // The source walks index by the suffixes unchecked: checked here,
      // once. At most the vocabulary's bytes, which its limit keeps below 2^32.
      static_assert(TOKEN_PROGRAM_VOCAB_BYTES_LIMIT < (std::uint64_t{1} << 32));
      v.suffix_starts.reserve(v.string_nodes.size() + 1);
      v.string_suffixes.reserve(bytes);
      v.suffix_starts.push_back(0);
      for (const std::uint32_t node : v.string_nodes) {
        append_suffix_chain(v.registry, node, v.string_suffixes);
        v.suffix_starts.push_back(static_cast<std::uint32_t>(v.string_suffixes.size()));
      }
    } catch (const TokenProgramLimit& limit) {
      registry_limit = limit.message;
    }
  };
  std::uint64_t size = 0;
  auto list_entry_ids = [&] {
    // 64-bit: the id 2^32-1 has a table of 2^32 entries, which the u32 would
    // wrap to 0.
    v.entry_ids.offsets.reserve(v.entries.size() + 1);
    v.entry_ids.offsets.push_back(0);
    v.entry_single_ids.reserve(v.entries.size());
    for (std::uint32_t j = 0; j < v.entries.size(); ++j) {
      const auto& [rep, bytes] = v.entries[j];
      std::uint64_t count = 0;
      if (const AliasGroup* ids = ids_of(j)) {
        for (std::uint32_t id : *ids) size = std::max<std::uint64_t>(size, std::uint64_t{id} + 1);
        v.entry_ids.ids.insert(v.entry_ids.ids.end(), ids->begin(), ids->end());
        count = ids->size();
      }
      v.entry_ids.offsets.push_back(static_cast<std::uint32_t>(v.entry_ids.ids.size()));
      v.entry_single_ids.push_back(count == 1 ? v.entry_ids.ids.back() : TokenProgramVocab::SEVERAL_ENTRY_IDS);
      v.total_tokens += count;
      if (count == 0) v.every_entry_named = false;
      if (bytes.empty()) {
        v.empty_entries.push_back(j);
        v.empty_count += count;
        if (const AliasGroup* ids = ids_of(j)) v.empty_token_ids.insert(v.empty_token_ids.end(), ids->begin(), ids->end());
      } else {
        const auto first = static_cast<std::uint8_t>(bytes[0]);
        v.byte_entries[first].push_back(j);
        v.first_byte_count[first] += count;
        if (const AliasGroup* ids = ids_of(j)) v.byte_token_ids[first].insert(v.byte_token_ids[first].end(), ids->begin(), ids->end());
        // Counted by length here, summed into counts of longer strings below.
        std::vector<std::uint32_t>& by_length = v.byte_longer_than[first];
        if (bytes.size() >= by_length.size()) by_length.resize(bytes.size() + 1, 0);
        ++by_length[bytes.size()];
      }
    }
    for (std::vector<std::uint32_t>& counts : v.byte_longer_than) {
      std::uint32_t longer = 0;
      for (std::size_t length = counts.size(); length-- > 0;) {
        const std::uint32_t here = counts[length];
        counts[length] = longer;
        longer += here;
      }
    }
  };
  auto sort_ids = [&] {
    std::sort(v.empty_token_ids.begin(), v.empty_token_ids.end());
    for (std::vector<std::uint32_t>& ids : v.byte_token_ids) std::sort(ids.begin(), ids.end());
  };
  auto share_prefixes = [&] {
    v.common_prefix.assign(v.entries.size(), 0);
    for (std::size_t j = 1; j < v.entries.size(); ++j) {
      const std::string& a = v.entries[j - 1].second;
      const std::string& b = v.entries[j].second;
      const std::size_t shorter = std::min(a.size(), b.size());
      std::size_t common = 0;
      while (common < shorter && a[common] == b[common]) ++common;
      v.common_prefix[j] = static_cast<std::uint32_t>(common);
    }
    list_extensions(v);
  };
  if (tbb::this_task_arena::max_concurrency() > 1) {
    platform::parallel_invoke(register_suffixes, [&] { list_entry_ids(); sort_ids(); }, share_prefixes);
  } else {
    register_suffixes();
    list_entry_ids();
    sort_ids();
    share_prefixes();
  }
  if (registry_limit) {
    v.limit = std::move(registry_limit);
    return v;
  }

  // A counting sort whose table is as long as the longest token, which the
  // suffix list already is; lengths are u32, so long tokens keep their road.
  const std::uint32_t nodes = static_cast<std::uint32_t>(v.registry.node_count());
  std::vector<std::uint32_t>& starts = v.length_starts;
  for (std::uint32_t n = 1; n < nodes; ++n) {
    const std::uint32_t len = v.registry.length(n);
    if (len + 1 >= starts.size()) starts.resize(std::size_t{len} + 2, 0);
    ++starts[len + 1];
  }
  for (std::size_t len = 1; len < starts.size(); ++len) starts[len] += starts[len - 1];
  v.by_length.resize(nodes > 0 ? nodes - 1 : 0);
  {
    std::vector<std::uint32_t> next(starts);
    for (std::uint32_t n = 1; n < nodes; ++n) v.by_length[next[v.registry.length(n)]++] = n;
  }
  // A suffix's remainder is one byte shorter, so by length it comes first.
  v.node_heads.assign(nodes, 0);
  for (const std::uint32_t n : v.by_length) {
    const auto [byte, rest] = v.registry.node(n);
    v.node_heads[n] = std::uint64_t{byte} | (v.node_heads[rest] << 8);
  }
  list_nodes_by_length_and_byte(v);

  v.table_size = std::max<std::uint64_t>(size, 1);
  if (size > TOKEN_PROGRAM_TABLE_LIMIT) {
    v.limit = "dynamic token id exceeded the token-program table";
    return v;
  }
  std::vector<std::uint64_t> named(static_cast<std::size_t>((v.table_size + 63) / 64), 0);
  for (std::uint32_t id : v.entry_ids.ids) named[id / 64] |= std::uint64_t{1} << (id % 64);
  for (std::uint32_t id = 0; id < v.table_size; ++id)
    if (!((named[id / 64] >> (id % 64)) & 1)) v.unnamed_ids.push_back(id);
  return v;
}

}  // namespace

TokenProgramVocab prepare_token_program_vocab(const DynamicMaskVocab& vocab, const TokenAliases& aliases) {
  TrieOrderTokens entries = list_vocab_trie_entries(vocab);
  std::vector<const AliasGroup*> groups;
  groups.reserve(entries.size());
  for (const auto& entry : entries) groups.push_back(aliases.group_of(entry.first));
  return prepare_token_program_vocab_with(std::move(entries), [&](std::size_t j) { return groups[j]; });
}

TokenProgramVocab prepare_token_program_vocab(TrieOrderTokens entries, std::span<const AliasGroup> groups) {
  if (groups.size() != entries.size()) internal_stop("token-program vocabulary: alias groups do not match the strings");
  return prepare_token_program_vocab_with(std::move(entries), [&](std::size_t j) { return &groups[j]; });
}

}  // namespace quarvel::runtime
