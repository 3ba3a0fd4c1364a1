// Pair certification of candidate groups on the TI worker pool. A group is
// settled in rounds: its first terminal is the representative, every other
// terminal is certified against it (in parallel once at least the member
// threshold of them remain), certified members join it and the others form
// the next round's group. A round that merges nobody, with the exact pair
// fallback off and between QUARVEL_TI_ALL_PAIRS_BATCH_MIN (default 16) and
// QUARVEL_TI_ALL_PAIRS_BATCH_MAX (default 96) terminals left, hands the
// rest to one all-pairs batch: every pair is certified in parallel and the
// batch is replayed in order, each representative the earliest terminal
// not merged yet.
//
// Guarantees: the coordinating thread applies every result in member or
// pair order, so the partition, the witnesses, the counters and the memo
// updates do not depend on the pool's size or scheduling. The memo
// snapshots are only read; what the tests learned comes back as lists for
// the caller to add. Workers share the characterization read-only: the
// caller prepares it first (round 1, the first-round counts, the support
// quotient with its cells for every group terminal, the canonical identity).
//
// Settings, read at each round: the two batch bounds (unsigned decimals,
// surrounding white space ignored, one optional "+"; anything else gives
// the default) and QUARVEL_TI_EXACT_PAIR_FALLBACK.
//
// Callers: the pair phase of discovery, inside the TI pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/certify_pair.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using FirstRoundVerdicts = absl::flat_hash_map<TerminalPair, std::uint8_t>;
using ClosedOutputPairs = absl::flat_hash_set<TerminalPair>;

struct FirstRoundVerdictRecord {
  std::uint32_t smaller = 0;
  std::uint32_t larger = 0;
  std::uint8_t verdict = 0;  // 0 rejected, 1 passed
  bool operator==(const FirstRoundVerdictRecord&) const = default;
};

// What one call learned for the caller's memo tables, in the order the
// results were applied.
struct PairMemoUpdates {
  std::vector<FirstRoundVerdictRecord> verdicts;
  std::vector<TerminalPair> closed_pairs;
};

struct AllPairsBatchBounds {
  std::uint64_t min = 16;
  std::uint64_t max = 96;
};
AllPairsBatchBounds all_pairs_batch_bounds();
// Whether the rest of a group (`left` terminals) goes to an all-pairs
// batch after a round that merged `merged` members.
bool all_pairs_batch_due(std::uint64_t merged, std::uint64_t left, bool exact_fallback,
                         const AllPairsBatchBounds& bounds);

// Runs `job` inside the TI pool (in place on one of its workers).
template <class Job>
decltype(auto) run_ti_all_pairs_batches(pipeline::WorkerPool& pool, Job&& job) {
  return pool.run(std::forward<Job>(job));
}

// Settles every group; of `counters` it advances output_pair_rejections,
// output_pair_cached_closed, output_invariant_checks,
// first_round_rejections, support_transposition_checks,
// direct_exact_checks, exact_fallback_skips and
// accepted_representative_members. `representative_support` is scratch.
void certify_candidate_groups(std::vector<TerminalGroup> groups, TiCharacterization& ch,
                              std::vector<std::uint32_t>& representative_support, std::uint64_t member_threshold,
                              const FirstRoundVerdicts& verdicts, const ClosedOutputPairs& closed_pairs,
                              PairScratch& sequential_scratch, PairMemoUpdates& updates, TiRoundStatistics& counters,
                              TerminalInterchangeabilityPartition& partition, TransportWitnessMap& witnesses);

// The replay of an all-pairs batch over `batch` (w terminals): the witness
// of batch[i] as representative and batch[j] as member, for every i < j in
// lexicographic order (w (w - 1) / 2 entries).
void replay_all_pairs_batch(std::span<const std::uint32_t> batch,
                            std::span<const std::optional<ScannerCoordinateMap>> pair_witnesses,
                            TiRoundStatistics& counters, TerminalInterchangeabilityPartition& partition,
                            TransportWitnessMap& witnesses);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
