// Token signatures for a chunk of tokens in lexical order, walked as a
// prefix tree: the walk state after a token's first n bytes lives in n
// levels, and the next token, sharing its first m bytes, drops the levels
// from m on and walks only its own remaining bytes. Each level logs what its
// byte changed, so dropping it restores every table exactly.
//
// Guarantees: a token's signature equals `token_signature_direct` of the
// same token and batch (the worker only saves work); the cost is about the
// size of the chunk's trie times the live starts, not the sum of its token
// lengths. A call takes the scratch in its between-uses state and leaves it
// so.
//
// Callers: `vocab_equiv` (through the scratch pool's job bodies) and tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/token_signatures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// What consuming one byte of the current token changed.
struct WalkLevel {
  std::vector<std::uint32_t> active;                                    // starts still walking after the byte
  std::vector<std::pair<std::uint32_t, std::uint64_t>> state_log;      // (start, previous state)
  std::vector<std::pair<std::uint64_t, std::uint32_t>> emission_log;   // (start * S + output, previous position)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> emitted_log;    // (word index, previous word)
  std::vector<std::uint32_t> dirty_log;                                // starts that became dirty
  std::vector<std::uint32_t> earlier_log;  // starts whose earlier emissions grew by one
  void clear();
};

// The root list and the levels, kept (not freed) from call to call.
struct WalkStorage {
  std::vector<std::uint32_t> root;
  std::vector<WalkLevel> levels;
};

struct TrieWalkCounters {
  double dfs_step_ms = 0, collect_targets_ms = 0, single_target_suffix_ms = 0, multi_target_suffix_ms = 0,
         finish_signature_ms = 0;
  std::uint64_t dfs_steps = 0, dfs_steps_without_new_dirty = 0, dfs_states_visited = 0, dfs_dead_transitions = 0,
                dfs_dead_without_new_dirty = 0, dfs_new_dirty_groups = 0, dfs_new_dirty_states = 0,
                dfs_noop_self_loops = 0, clean_tokens = 0, dirty_tokens = 0, single_target_tokens = 0,
                multi_target_tokens = 0, total_targets = 0;
  TrieWalkCounters& operator+=(const TrieWalkCounters& other);
};

struct TrieWalkChunkResult {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> signatures;  // (token, signature) in chunk order
  TrieWalkCounters counters;  // gathered only when profiling
};

// QUARVEL_DISABLE_VOCAB_SPARSE_DIRTY_FINISH off: a dirty token's signature
// corrects the batch hash of its end states at its dirty starts only; on:
// the hash is recomputed over every start. Both give the same value.
bool vocab_sparse_finish_setting();

// `chunk` holds token indices in lexical order of their bytes; every batch
// state is below the DFA's state count.
TrieWalkChunkResult trie_walk_chunk(const VocabWalkDfa& dfa, std::span<const std::string_view> tokens,
                                    std::span<const std::uint64_t> chunk, std::span<const std::uint64_t> batch,
                                    TrieWalkScratch& scratch, WalkStorage& storage, bool profiling,
                                    bool sparse_finish = vocab_sparse_finish_setting());

// Undoes levels from - 1 down to `to`, deepest first.
void pop_walk_levels(TrieWalkScratch& scratch, std::vector<WalkLevel>& levels, std::size_t from, std::size_t to);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
