// The unified global id map: one id map over all inputs of a merge, built
// before any of their automata can be joined.
//
// A global TSID is a class of lexer states that share their local TSID in
// every input; global TSIDs are numbered in the lexicographic order of their
// tuples of local TSIDs (UNMAPPED, the largest u32, sorts last), so a state
// unmapped everywhere still gets a class, the last one. Internal tokens:
// when no vocabulary token is mapped by two inputs, the inputs' non-empty
// token classes are concatenated input by input unchanged, and
// `input_token_maps` says where each local class went; otherwise tokens are
// refined by their key tuples like states and `input_token_maps` is absent.
// Members are ascending and every representative is its class's smallest
// member. Every index error (a state list shorter than `lexer_state_count`,
// a mapped token above `max_token_id`) is a broken invariant.
//
// Callers: the terminal DWA merges and the parser DWA merges.
#pragma once

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct UnifiedGlobalIdMap {
  IdMap id_map;
  // Per input, per local internal token: its global internal token, or
  // UNMAPPED for a local class without members.
  std::optional<std::vector<std::vector<std::uint32_t>>> input_token_maps;
};

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id);
// Over the artifacts' id maps, in list order.
UnifiedGlobalIdMap build_unified_global_id_map(std::span<const MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                               std::uint32_t max_token_id);

// The multiplicative hash over a list of u32 (its length first), for the
// tuple-keyed tables of the merges.
struct U32ListHash {
  template <typename List>
  std::size_t operator()(const List& list) const {
    platform::MultiplicativeHasher h;
    h.add_word(list.size());
    for (std::uint32_t v : list) h.add_word(v);
    return platform::fold_for_table(h.finish());
  }
};

// Ids grouped by a tuple key (one u32 per input, in input order), classes
// numbered by first appearance; then, on request, renumbered by their keys
// compared at the listed input positions in turn (ties cannot occur: keys
// are distinct). Up to 16 inputs keep a key inline. The caller sizes
// `map.original_to_internal` and adds ids in ascending order, so member
// lists are ascending and representatives the smallest member.
struct KeyedClasses {
  using Key = absl::InlinedVector<std::uint32_t, 16>;
  platform::FlatHashMap<Key, std::uint32_t, U32ListHash> index;
  std::vector<Key> keys;
  ClassMap map;

  void add(std::uint32_t id, Key&& key);
  // Drops the index; keys, members and representatives follow their class.
  void sort_by_keys(std::span<const std::size_t> order);
};

// Every lexer state below `lexer_state_count`, keyed by its local TSIDs.
KeyedClasses key_lexer_states(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count);

// The inputs' local internal tokens with members, input by input, each
// keeping its member list and representative; `input_maps` receives, per
// input and local token, the global token (UNMAPPED for none). For inputs
// whose vocabulary tokens are disjoint.
ClassMap concatenate_disjoint_tokens(std::span<const IdMap* const> inputs, std::uint32_t max_token_id,
                                     std::vector<std::vector<std::uint32_t>>& input_maps);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
