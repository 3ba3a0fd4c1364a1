/*
 * Builds one id map from several. Refinement keys each id by the tuple of its classes in all
 * inputs, gives equal tuples one class, and then numbers the classes by sorted tuple; lexer states
 * take this way, and so do tokens that inputs share. Disjoint tokens are instead concatenated
 * input by input, which also yields a local-to-global map for each input. `KeyedClasses` is used
 * in two phases, all adds first and the sort last.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

std::vector<std::size_t> input_positions(std::size_t count) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  return order;
}

// Records which input maps each token and gives up at the first token claimed by a second one.
// UNMAPPED doubles as the mark for no owner yet.
bool tokens_disjoint(std::span<const IdMap* const> inputs, std::uint32_t max_token_id) {
  std::vector<std::uint32_t> owner(std::uint64_t{max_token_id} + 1, UNMAPPED);
  for (std::uint32_t j = 0; j < inputs.size(); ++j) {
    const auto& list = inputs[j]->tokens.original_to_internal;
    for (std::uint64_t t = 0; t < list.size(); ++t) {
      if (list[t] == UNMAPPED) continue;
      // Only a mapped token above the limit stops the merge; unmapped entries out there were
      // skipped already. The test also keeps `owner[t]` in range.
      if (t > max_token_id) merge_index_stop("token", t, std::uint64_t{max_token_id} + 1);
      if (owner[t] != UNMAPPED && owner[t] != j) return false;
      owner[t] = j;
    }
  }
  return true;
}

// With two inputs, tokens of classes (0, 1), (0, 2) and (0, 1) form two global classes, the first
// and third token sharing one. A token that just one input maps has UNMAPPED in the other's place.
ClassMap refine_tokens(std::span<const IdMap* const> inputs, std::uint32_t max_token_id) {
  KeyedClasses classes;
  classes.map.original_to_internal.assign(std::uint64_t{max_token_id} + 1, UNMAPPED);
  // The counter is 64 bits wide so that the loop also ends when `max_token_id` is the largest
  // 32-bit value.
  for (std::uint64_t t = 0; t <= max_token_id; ++t) {
    KeyedClasses::Key key;
    bool mapped = false;
    for (const IdMap* input : inputs) {
      const std::uint32_t c = input->tokens.class_of(static_cast<std::uint32_t>(t));
      mapped |= c != UNMAPPED;
      key.push_back(c);
    }
    // A token that no input maps gets no class and stays UNMAPPED in the result.
    if (mapped) classes.add(static_cast<std::uint32_t>(t), std::move(key));
  }
  classes.sort_by_keys(input_positions(inputs.size()));
  return std::move(classes.map);
}

}  // namespace

void KeyedClasses::add(std::uint32_t id, Key&& key) {
  // The current class count is offered as the new number and is stored only if the key is new; a
  // known key keeps its class. `id` must lie within `original_to_internal`, which callers size
  // beforehand.
  const auto [it, fresh] = index.try_emplace(std::move(key), map.class_count());
  if (fresh) {
    keys.push_back(it->first);
    map.internal_to_originals.emplace_back();
    // The first id added represents the class; the loops in here add in ascending order, so it is
    // the smallest member.
    map.representatives.push_back(id);
  }
  map.original_to_internal[id] = it->second;
  map.internal_to_originals[it->second].push_back(id);
}

void KeyedClasses::sort_by_keys(std::span<const std::size_t> order) {
  // The index holds the old class numbers, which the sort makes stale. It is cleared even when
  // there is nothing to sort, so all adds must come before this call.
  index.clear();
  const std::uint32_t n = map.class_count();
  if (n < 2) return;
  std::vector<std::uint32_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    // `order` says which key position counts first. Positions missing from it are not compared,
    // and classes that tie keep their previous order.
    for (std::size_t position : order) {
      if (keys[a][position] != keys[b][position]) return keys[a][position] < keys[b][position];
    }
    return a < b;
  });
  // `sorted` leads from new number to old and `rank` from old to new: sorted 2, 0, 1 gives rank 1,
  // 2, 0.
  std::vector<std::uint32_t> rank(n);
  for (std::uint32_t r = 0; r < n; ++r) rank[sorted[r]] = r;
  for (std::uint32_t& c : map.original_to_internal)
    if (c != UNMAPPED) c = rank[c];
  std::vector<Key> sorted_keys;
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> representatives;
  sorted_keys.reserve(n);
  members.reserve(n);
  representatives.reserve(n);
  // Keys, members and representatives are permuted together, since all three are indexed by class
  // number.
  for (std::uint32_t old : sorted) {
    sorted_keys.push_back(std::move(keys[old]));
    members.push_back(std::move(map.internal_to_originals[old]));
    representatives.push_back(map.representatives[old]);
  }
  keys = std::move(sorted_keys);
  map.internal_to_originals = std::move(members);
  map.representatives = std::move(representatives);
}

// Every lexer state gets a class, even one that is UNMAPPED in all inputs, and each input must
// cover every state below the count. Classes come back in order of first appearance, leaving the
// sort order to the caller.
KeyedClasses key_lexer_states(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count) {
  KeyedClasses classes;
  classes.map.original_to_internal.assign(lexer_state_count, UNMAPPED);
  for (std::uint64_t s = 0; s < lexer_state_count; ++s) {
    KeyedClasses::Key key;
    for (const IdMap* input : inputs) {
      const auto& list = input->states.original_to_internal;
      if (s >= list.size()) merge_index_stop("lexer state", s, list.size());
      key.push_back(list[s]);
    }
    classes.add(static_cast<std::uint32_t>(s), std::move(key));
  }
  return classes;
}

// Inputs with 2 and 3 non-empty classes receive the global ids 0, 1 and 2, 3, 4. The tokens must
// be disjoint, because a shared one would be overwritten by the later input.
ClassMap concatenate_disjoint_tokens(std::span<const IdMap* const> inputs, std::uint32_t max_token_id,
                                     std::vector<std::vector<std::uint32_t>>& input_maps) {
  ClassMap out;
  out.original_to_internal.assign(std::uint64_t{max_token_id} + 1, UNMAPPED);
  input_maps.reserve(inputs.size());
  for (const IdMap* input : inputs) {
    const ClassMap& local = input->tokens;
    std::vector<std::uint32_t>& to_global = input_maps.emplace_back(local.class_count(), UNMAPPED);
    for (std::uint32_t c = 0; c < local.class_count(); ++c) {
      const std::vector<std::uint32_t>& members = local.internal_to_originals[c];
      // An empty class uses up no global id. Its UNMAPPED entry breaks the run of consecutive ids,
      // so `token_map_offset` gives none for this input and a table is used.
      if (members.empty()) continue;
      if (c >= local.representatives.size()) merge_index_stop("token representative", c, local.representatives.size());
      const std::uint32_t g = out.class_count();
      to_global[c] = g;
      out.representatives.push_back(local.representatives[c]);
      out.internal_to_originals.push_back(members);
      for (std::uint32_t m : members) {
        if (m >= out.original_to_internal.size()) merge_index_stop("token", m, out.original_to_internal.size());
        out.original_to_internal[m] = g;
      }
    }
  }
  return out;
}

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id) {
  UnifiedGlobalIdMap out;
  KeyedClasses states = key_lexer_states(inputs, lexer_state_count);
  states.sort_by_keys(input_positions(inputs.size()));
  out.id_map.states = std::move(states.map);
  if (tokens_disjoint(inputs, max_token_id)) {
    std::vector<std::vector<std::uint32_t>> maps;
    out.id_map.tokens = concatenate_disjoint_tokens(inputs, max_token_id, maps);
    out.input_token_maps = std::move(maps);
  } else {
    // `input_token_maps` stays absent here, because a local class may now be split over several
    // global ones and one id per class could not express that.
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
