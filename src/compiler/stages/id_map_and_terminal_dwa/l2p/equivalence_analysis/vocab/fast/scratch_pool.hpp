// The walk scratches of one `vocab_equiv` call and the job bodies that run
// with them on the compile pool.
//
// A scratch holds tables of batch x output entries, so jobs lease one from
// the call's pool and give it back when they end (also when they stop
// abnormally); reuse is last-in, first-out and tables only grow, so a batch
// of the same or a smaller size allocates nothing. A leased scratch belongs
// to one job alone.
//
// Callers: `vocab_equiv` and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/trie_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

// A scratch with the trie walk's storage, which outlives a change of size.
struct PooledWalkScratch {
  std::unique_ptr<TrieWalkScratch> scratch;
  WalkStorage storage;
};

PooledWalkScratch new_trie_walk_scratch(std::uint64_t batch, std::uint64_t outputs);

class TrieWalkScratchPool;

class TrieWalkScratchLease {
 public:
  TrieWalkScratchLease(TrieWalkScratchPool& pool, std::unique_ptr<PooledWalkScratch> item)
      : pool_(&pool), item_(std::move(item)) {}
  TrieWalkScratchLease(TrieWalkScratchLease&& other) noexcept = default;
  TrieWalkScratchLease& operator=(TrieWalkScratchLease&&) = delete;
  ~TrieWalkScratchLease() { release(); }
  void release();
  // Stops when the lease was released.
  PooledWalkScratch& item();

 private:
  TrieWalkScratchPool* pool_;
  std::unique_ptr<PooledWalkScratch> item_;
};

class TrieWalkScratchPool {
 public:
  std::uint64_t created() const { return created_.load(); }
  std::uint64_t reused() const { return reused_.load(); }

 private:
  friend TrieWalkScratchLease lease_trie_walk_scratch(TrieWalkScratchPool&, std::uint64_t, std::uint64_t);
  friend class TrieWalkScratchLease;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PooledWalkScratch>> idle_;
  std::atomic<std::uint64_t> created_{0}, reused_{0};
};

TrieWalkScratchLease lease_trie_walk_scratch(TrieWalkScratchPool& pool, std::uint64_t batch, std::uint64_t outputs);

struct TrieWalkJob {
  const VocabWalkDfa& dfa;
  std::span<const std::string_view> tokens;
  std::span<const std::uint64_t> batch;
  std::size_t chunk_length = 128;
  bool profiling = false;
};
// One result per chunk of `chunk_length` tokens of `indices`, in order.
std::vector<TrieWalkChunkResult> run_trie_walk_chunks(PooledWalkScratch& item, const TrieWalkJob& job,
                                                      std::span<const std::uint64_t> indices);

struct DirectSignatureJob {
  const VocabWalkDfa& dfa;
  std::span<const std::string_view> tokens;
  std::span<const std::uint64_t> batch;
  std::uint64_t group = 1;
};
// (token, signature) per index, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> run_direct_signatures(PooledWalkScratch& item,
                                                                           const DirectSignatureJob& job,
                                                                           std::span<const std::uint64_t> indices);

// (state, number of distinct targets over classes 0 .. class_count - 1,
// no move counting as one) per state, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> count_distinct_targets(const VocabWalkDfa& dfa,
                                                                            std::uint32_t class_count,
                                                                            std::span<const std::uint64_t> states);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
