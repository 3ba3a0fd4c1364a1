/*
 * Settles groups of terminals by computing a certificate for each tested pair and then applying
 * the certificates one after another. Certificates go into slots by index, perhaps from several
 * workers; memo entries, counters, exact checks and merges follow on the coordinating thread in
 * index order. A group shrinks round by round until it is empty or its rest goes to an all-pairs
 * batch, which certifies every pair up front and then replays the merges. The memo tables are only
 * read, and new entries are collected in the updates.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_pool.hpp"

#include <string_view>

#include <tbb/enumerable_thread_specific.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

constexpr std::string_view ROUND_STOP = "TI representative must retain its singleton partition entry";
constexpr std::string_view REPLAY_STOP = "TI batch replay representative must retain its singleton partition entry";

struct PairMemos {
  const FirstRoundVerdicts& verdicts;
  const ClosedOutputPairs& closed_pairs;
};

// The certificates of `count` pair tests in index order; on the workers of
// the pool the caller runs in, one scratch per worker, when `parallel`.
template <class Certify>
std::vector<PairCertificate> certify_in_order(const TiCharacterization& ch, std::size_t count, bool parallel,
                                              PairScratch& sequential, Certify&& certify) {
  // Each test writes only its own slot, so the workers need no lock and the order of the results
  // does not depend on which finishes first.
  std::vector<PairCertificate> out(count);
  if (!parallel) {
    for (std::size_t k = 0; k < count; ++k) out[k] = certify(sequential, k);
    return out;
  }
  // A worker thread gets its scratch on its first test and reuses it for the rest of this call; a
  // shared one would mix the marks of pairs tested at once.
  tbb::enumerable_thread_specific<PairScratch> scratches([&] { return make_pair_scratch(ch); });
  platform::parallel_for(std::size_t{0}, count, [&](std::size_t k) { out[k] = certify(scratches.local(), k); });
  return out;
}

void note_memo_entries(const PairCertificate& cert, PairMemoUpdates& updates, TiRoundStatistics& counters) {
  // The values 0 and 1 are verdicts; a certificate with a larger value has none to record.
  if (cert.first_round_verdict <= 1) {
    updates.verdicts.push_back({cert.first_round_key.first, cert.first_round_key.second, cert.first_round_verdict});
  }
  if (cert.output_filter_passed) updates.closed_pairs.push_back(cert.closed_key);
  if (cert.closed_hit) ++counters.output_pair_cached_closed;
}

// Counts the outcome; the witness to merge with, when the member merges.
// Only a round (not a batch) follows a failed transposition with the exact
// check.
std::optional<ScannerCoordinateMap> settle_outcome(TiCharacterization& ch, PairCertificate& cert, std::uint32_t r,
                                                   std::uint32_t m, bool exact_allowed, TiRoundStatistics& counters) {
  switch (cert.outcome) {
    case PairOutcome::OutputRejected:
      ++counters.output_pair_rejections;
      return std::nullopt;
    case PairOutcome::FirstRoundRejected:
      ++counters.first_round_rejections;
      return std::nullopt;
    case PairOutcome::SameObservations:
      ++counters.output_invariant_checks;
      return std::move(cert.witness);
    case PairOutcome::TranspositionCertified:
      ++counters.support_transposition_checks;
      return std::move(cert.witness);
    case PairOutcome::TranspositionFailed:
      ++counters.support_transposition_checks;
      if (!exact_allowed || !ti_exact_pair_fallback_enabled(ch)) {
        ++counters.exact_fallback_skips;
        return std::nullopt;
      }
      ++counters.direct_exact_checks;
      // Equal observation lists settle the pair with the identity map and spare it the exact
      // check.
      if (same_observation_lists(ch, r, m)) return get_or_build_canonical_identity(ch);
      return exact_pair_check(ch, r, m);
  }
  // Every listed outcome returns, so only a value outside the enumeration gets here.
  internal_stop("unknown TI pair outcome");
}

void merge_member(std::uint32_t r, std::uint32_t m, const ScannerCoordinateMap& map, std::string_view stop,
                  TiRoundStatistics& counters, TerminalInterchangeabilityPartition& partition,
                  TransportWitnessMap& witnesses) {
  ++counters.accepted_representative_members;
  accept_ti_member(partition, witnesses, r, m, map, stop);
}

// Initialized by position in certify_candidate_groups, so reordering the fields means changing
// that initializer too. The members refer to the caller's objects and must not outlive them.
struct GroupWork {
  TiCharacterization& ch;
  PairMemos memos;
  PairScratch& sequential;
  PairMemoUpdates& updates;
  TiRoundStatistics& counters;
  TerminalInterchangeabilityPartition& partition;
  TransportWitnessMap& witnesses;

  void all_pairs_batch(std::span<const std::uint32_t> batch) {
    // Collected once per terminal before the parallel part and shared by all pairs in which that
    // terminal comes first.
    std::vector<std::vector<std::uint32_t>> supports;
    supports.reserve(batch.size());
    for (const std::uint32_t t : batch) supports.push_back(collect_terminal_support(ch, t));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    // This order must match the slot formula in replay_all_pairs_batch. Four terminals give (0,1),
    // (0,2), (0,3), (1,2), (1,3), (2,3).
    for (std::uint32_t i = 0; i < batch.size(); ++i) {
      for (std::uint32_t j = i + 1; j < batch.size(); ++j) pairs.emplace_back(i, j);
    }
    std::vector<PairCertificate> certs = certify_in_order(ch, pairs.size(), true, sequential, [&](PairScratch& s, std::size_t k) {
      const auto [i, j] = pairs[k];
      return certify_pair(ch, s, batch[i], supports[i], batch[j], memos.verdicts, memos.closed_pairs);
    });
    std::vector<std::optional<ScannerCoordinateMap>> slots(pairs.size());
    // Every pair is counted, also those the replay does not look up because a terminal has merged
    // already; 16 terminals give 120 pairs, 96 give 4560.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      note_memo_entries(certs[k], updates, counters);
      slots[k] = settle_outcome(ch, certs[k], batch[pairs[k].first], batch[pairs[k].second], false, counters);
    }
    replay_all_pairs_batch(batch, slots, counters, partition, witnesses);
  }

  // One round against the group's first terminal; the members left.
  std::vector<std::uint32_t> round(std::span<const std::uint32_t> group, std::vector<std::uint32_t>& support,
                                   std::uint64_t member_threshold, std::uint64_t& merged) {
    const std::uint32_t r = group.front();
    const std::span<const std::uint32_t> members = group.subspan(1);
    support = collect_terminal_support(ch, r);
    // The representative does not count towards the threshold: with 256, a group of 257 runs in
    // parallel and one of 256 on the calling thread.
    std::vector<PairCertificate> certs = certify_in_order(
        ch, members.size(), members.size() >= member_threshold, sequential, [&](PairScratch& s, std::size_t k) {
          return certify_pair(ch, s, r, support, members[k], memos.verdicts, memos.closed_pairs);
        });
    for (const PairCertificate& cert : certs) note_memo_entries(cert, updates, counters);
    std::vector<std::uint32_t> left;
    merged = 0;
    // Members that fail keep their order, so the first of them becomes the next representative.
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (const std::optional<ScannerCoordinateMap> map = settle_outcome(ch, certs[k], r, members[k], true, counters)) {
        merge_member(r, members[k], *map, ROUND_STOP, counters, partition, witnesses);
        ++merged;
      } else {
        left.push_back(members[k]);
      }
    }
    return left;
  }
};

}  // namespace

AllPairsBatchBounds all_pairs_batch_bounds() {
  return {ti_limit_setting("QUARVEL_TI_ALL_PAIRS_BATCH_MIN", 16), ti_limit_setting("QUARVEL_TI_ALL_PAIRS_BATCH_MAX", 96)};
}

bool all_pairs_batch_due(std::uint64_t merged, std::uint64_t left, bool exact_fallback,
                         const AllPairsBatchBounds& bounds) {
  // Both bounds are inclusive. With 16 and 96 and the fallback off, a round that merged nobody and
  // left 40 is due; 15 or 97 left, or a single merge, leads to another round instead.
  return merged == 0 && !exact_fallback && bounds.min <= left && left <= bounds.max;
}

void certify_candidate_groups(std::vector<TerminalGroup> groups, TiCharacterization& ch,
                              std::vector<std::uint32_t>& representative_support, std::uint64_t member_threshold,
                              const FirstRoundVerdicts& verdicts, const ClosedOutputPairs& closed_pairs,
                              PairScratch& sequential_scratch, PairMemoUpdates& updates, TiRoundStatistics& counters,
                              TerminalInterchangeabilityPartition& partition, TransportWitnessMap& witnesses) {
  GroupWork work{ch, {verdicts, closed_pairs}, sequential_scratch, updates, counters, partition, witnesses};
  for (TerminalGroup& group : groups) {
    while (!group.empty()) {
      std::uint64_t merged = 0;
      std::vector<std::uint32_t> left = work.round(group, representative_support, member_threshold, merged);
      if (left.empty()) break;
      if (all_pairs_batch_due(merged, left.size(), ti_exact_pair_fallback_enabled(ch), all_pairs_batch_bounds())) {
        work.all_pairs_batch(left);
        // The batch has settled all that was left; without the break the loop would run again on
        // the old group.
        break;
      }
      // The old representative is not in left, so the group shrinks each time and the loop ends.
      group = std::move(left);
    }
  }
}

void replay_all_pairs_batch(std::span<const std::uint32_t> batch,
                            std::span<const std::optional<ScannerCoordinateMap>> pair_witnesses,
                            TiRoundStatistics& counters, TerminalInterchangeabilityPartition& partition,
                            TransportWitnessMap& witnesses) {
  const std::uint64_t w = batch.size();
  ti_check_equal(pair_witnesses.size(), w < 2 ? 0 : w * (w - 1) / 2, "TI batch witnesses must cover every pair");
  // Pair (i, j), i < j, in lexicographic order.
  const auto slot = [&](std::uint64_t i, std::uint64_t j) -> const std::optional<ScannerCoordinateMap>& {
    // The first two terms count the pairs whose first index is below i. With w = 4, pair (1, 3)
    // gives 4 - 1 + 1 = 4, its place in the list counted from 0.
    return pair_witnesses[i * w - i * (i + 1) / 2 + (j - i - 1)];
  };
  // Holds positions in the batch, not terminal ids. They stay ascending, so p < q holds for each
  // lookup.
  std::vector<std::uint32_t> open(batch.size());
  for (std::uint32_t k = 0; k < open.size(); ++k) open[k] = k;
  // With batch 3, 8, 11, if 11 joins 3 and 8 does not, 8 is the next representative with nobody
  // left to test, and a witness for 8 and 11 goes unused.
  while (!open.empty()) {
    const std::uint32_t p = open.front();
    std::vector<std::uint32_t> next;
    for (std::size_t k = 1; k < open.size(); ++k) {
      const std::uint32_t q = open[k];
      if (const std::optional<ScannerCoordinateMap>& map = slot(p, q)) {
        merge_member(batch[p], batch[q], *map, REPLAY_STOP, counters, partition, witnesses);
      } else {
        next.push_back(q);
      }
    }
    open = std::move(next);
  }
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
