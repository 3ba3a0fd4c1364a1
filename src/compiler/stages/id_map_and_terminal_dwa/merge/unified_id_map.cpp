#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// Up to 16 inputs build their keys without allocating.
using Key = absl::InlinedVector<std::uint32_t, 16>;

// Classes in order of first appearance, with their keys.
struct KeyedClasses {
  absl::flat_hash_map<Key, std::uint32_t, U32ListHash> index;
  std::vector<Key> keys;
  ClassMap map;

  void add(std::uint32_t id, Key&& key) {
    const auto [it, fresh] = index.try_emplace(std::move(key), map.class_count());
    if (fresh) {
      keys.push_back(it->first);
      map.internal_to_originals.emplace_back();
      map.representatives.push_back(id);
    }
    map.original_to_internal[id] = it->second;
    map.internal_to_originals[it->second].push_back(id);
  }

  // Renumbers by ascending key; the member lists stay ascending because ids
  // were visited in increasing order.
  ClassMap finish() && {
    const std::uint32_t n = map.class_count();
    if (n < 2) return std::move(map);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t> rank(n);
    for (std::uint32_t r = 0; r < n; ++r) rank[order[r]] = r;
    ClassMap out;
    out.original_to_internal = std::move(map.original_to_internal);
    for (std::uint32_t& c : out.original_to_internal)
      if (c != UNMAPPED) c = rank[c];
    out.internal_to_originals.resize(n);
    out.representatives.resize(n);
    for (std::uint32_t c = 0; c < n; ++c) {
      out.internal_to_originals[rank[c]] = std::move(map.internal_to_originals[c]);
      out.representatives[rank[c]] = map.representatives[c];
    }
    return out;
  }
};

[[noreturn]] void index_stop(const char* what, std::uint64_t index, std::uint64_t length) {
  internal_stop(std::string("index out of range: ") + what + " index " + std::to_string(index) + " but the length is " +
                std::to_string(length));
}

ClassMap unify_states(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count) {
  KeyedClasses classes;
  classes.map.original_to_internal.assign(lexer_state_count, UNMAPPED);
  for (std::uint64_t s = 0; s < lexer_state_count; ++s) {
    Key key;
    for (const IdMap* input : inputs) {
      const auto& list = input->states.original_to_internal;
      if (s >= list.size()) index_stop("lexer state", s, list.size());
      key.push_back(list[s]);
    }
    classes.add(static_cast<std::uint32_t>(s), std::move(key));
  }
  return std::move(classes).finish();
}

bool tokens_disjoint(std::span<const IdMap* const> inputs, std::uint32_t max_token_id) {
  std::vector<std::uint32_t> owner(std::uint64_t{max_token_id} + 1, UNMAPPED);
  for (std::uint32_t j = 0; j < inputs.size(); ++j) {
    const auto& list = inputs[j]->tokens.original_to_internal;
    for (std::uint64_t t = 0; t < list.size(); ++t) {
      if (list[t] == UNMAPPED) continue;
      if (t > max_token_id) index_stop("token", t, std::uint64_t{max_token_id} + 1);
      if (owner[t] != UNMAPPED && owner[t] != j) return false;
      owner[t] = j;
    }
  }
  return true;
}

ClassMap concatenate_tokens(std::span<const IdMap* const> inputs, std::uint32_t max_token_id,
                            std::vector<std::vector<std::uint32_t>>& input_maps) {
  ClassMap out;
  out.original_to_internal.assign(std::uint64_t{max_token_id} + 1, UNMAPPED);
  for (const IdMap* input : inputs) {
    const ClassMap& local = input->tokens;
    std::vector<std::uint32_t>& to_global = input_maps.emplace_back(local.class_count(), UNMAPPED);
    for (std::uint32_t c = 0; c < local.class_count(); ++c) {
      const auto& members = local.internal_to_originals[c];
      if (members.empty()) continue;
      const std::uint32_t g = out.class_count();
      to_global[c] = g;
      out.representatives.push_back(local.representatives[c]);
      out.internal_to_originals.push_back(members);
      for (std::uint32_t m : members) {
        if (m >= out.original_to_internal.size()) index_stop("token", m, out.original_to_internal.size());
        out.original_to_internal[m] = g;
      }
    }
  }
  return out;
}

ClassMap refine_tokens(std::span<const IdMap* const> inputs, std::uint32_t max_token_id) {
  KeyedClasses classes;
  classes.map.original_to_internal.assign(std::uint64_t{max_token_id} + 1, UNMAPPED);
  for (std::uint64_t t = 0; t <= max_token_id; ++t) {
    Key key;
    bool mapped = false;
    for (const IdMap* input : inputs) {
      const std::uint32_t c = input->tokens.class_of(static_cast<std::uint32_t>(t));
      mapped |= c != UNMAPPED;
      key.push_back(c);
    }
    if (mapped) classes.add(static_cast<std::uint32_t>(t), std::move(key));
  }
  return std::move(classes).finish();
}

}  // namespace

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id) {
  UnifiedGlobalIdMap out;
  out.id_map.states = unify_states(inputs, lexer_state_count);
  if (tokens_disjoint(inputs, max_token_id)) {
    std::vector<std::vector<std::uint32_t>> maps;
    out.id_map.tokens = concatenate_tokens(inputs, max_token_id, maps);
    out.input_token_maps = std::move(maps);
  } else {
    out.id_map.tokens = refine_tokens(inputs, max_token_id);
  }
  return out;
}

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id) {
  std::vector<const IdMap*> maps;
  maps.reserve(inputs.size());
  for (const MappedArtifact& a : inputs) maps.push_back(&a.id_map);
  return build_unified_global_id_map(maps, lexer_state_count, max_token_id);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
