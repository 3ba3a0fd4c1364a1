/*
 * Lends walk scratches to workers and runs their batches of token work. A lease takes an idle item
 * or builds one, and puts it back on release, so buffers carry over from one batch to the next.
 * The run functions work through their indices in order on one item, which must therefore not be
 * shared by two runs at once.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/scratch_pool.hpp"

#include <algorithm>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

PooledWalkScratch new_trie_walk_scratch(std::uint64_t batch, std::uint64_t outputs) {
  PooledWalkScratch item;
  item.scratch = std::make_unique<TrieWalkScratch>(batch, outputs);
  return item;
}

TrieWalkScratchLease lease_trie_walk_scratch(TrieWalkScratchPool& pool, std::uint64_t batch, std::uint64_t outputs) {
  std::unique_ptr<PooledWalkScratch> item;
  {
    // The lock covers only the idle list; building or resizing a scratch happens after it is
    // released, so other workers need not wait. The item returned last is taken first.
    std::lock_guard<std::mutex> lock(pool.mutex_);
    if (!pool.idle_.empty()) {
      item = std::move(pool.idle_.back());
      pool.idle_.pop_back();
    }
  }
  if (item == nullptr) {
    ++pool.created_;
    item = std::make_unique<PooledWalkScratch>(new_trie_walk_scratch(batch, outputs));
  } else {
    ++pool.reused_;
    // A scratch is sized by its output count, so a different count replaces it, while a different
    // batch size only needs room reserved. The item's `storage` is kept either way.
    if (item->scratch->outputs == outputs) {
      item->scratch->reserve_batch(batch);
    } else {
      item->scratch = std::make_unique<TrieWalkScratch>(batch, outputs);
    }
  }
  return TrieWalkScratchLease(pool, std::move(item));
}

// Moving the item out first leaves the lease empty, so a second release does nothing and `item()`
// stops from then on.
void TrieWalkScratchLease::release() {
  if (item_ == nullptr) return;
  std::unique_ptr<PooledWalkScratch> item = std::move(item_);
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  pool_->idle_.push_back(std::move(item));
}

PooledWalkScratch& TrieWalkScratchLease::item() {
  if (item_ == nullptr) internal_stop("scratch lease must hold its worker");
  return *item_;
}

std::vector<TrieWalkChunkResult> run_trie_walk_chunks(PooledWalkScratch& item, const TrieWalkJob& job,
                                                      std::span<const std::uint64_t> indices) {
  std::vector<TrieWalkChunkResult> results;
  // A chunk length of 0 is raised to 1, or the loop would not advance. Ten indices with length 4
  // give chunks of 4, 4 and 2.
  const std::size_t length = std::max<std::size_t>(job.chunk_length, 1);
  for (std::size_t from = 0; from < indices.size(); from += length)
    results.push_back(trie_walk_chunk(job.dfa, job.tokens, indices.subspan(from, std::min(length, indices.size() - from)),
                                      job.batch, *item.scratch, item.storage, job.profiling));
  return results;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> run_direct_signatures(PooledWalkScratch& item,
                                                                           const DirectSignatureJob& job,
                                                                           std::span<const std::uint64_t> indices) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    if (i >= job.tokens.size()) internal_stop("index out of bounds: token index beyond the token list");
    // Each signature is paired with its token index, so results of separate runs can be merged in
    // any order.
    out.emplace_back(i, token_signature_direct(job.dfa, job.tokens[i], job.batch, job.group, *item.scratch));
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> count_distinct_targets(const VocabWalkDfa& dfa,
                                                                            std::uint32_t class_count,
                                                                            std::span<const std::uint64_t> states) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(states.size());
  std::vector<std::uint32_t> seen;
  for (const std::uint64_t s : states) {
    if (s >= dfa.state_count) internal_stop("index out of bounds: start state beyond the analysis DFA");
    seen.clear();
    // The table is laid out by byte class, then state, so the targets of one state lie
    // `state_count` cells apart. A missing target counts as a value too: targets 3, 3 and
    // NO_TARGET give 2.
    for (std::uint32_t c = 0; c < class_count; ++c) seen.push_back((*dfa.transitions)[std::size_t{c} * dfa.state_count + s]);
    std::sort(seen.begin(), seen.end());
    out.emplace_back(s, static_cast<std::uint64_t>(std::unique(seen.begin(), seen.end()) - seen.begin()));
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
