/*
 * Merges terminals that prove interchangeable into one partition entry, each merge backed by a
 * transport map. A run first fills the missing support lists of the grouped terminals, then takes
 * each group's first terminal as representative and tests the others against it; those that fail
 * form the next group. The tests share scratch buffers and two pair caches held by the context.
 * With a pool, lazily built tables are completed and the caches copied first, so the tests read
 * fixed data and new results are written back at the end.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_phase.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/certify_pair.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_settings.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_pool.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// Serves as "no entry" in two tables: for a terminal that is not being seeded, and for an output
// pair that no class has noted yet.
constexpr std::uint32_t NOT_SEEDED = std::numeric_limits<std::uint32_t>::max();

// Adds the lifetime of the scope to a nanosecond slot when profiling.
class ScopeTimer {
 public:
  // The clock is read only when profiling is on. The slot is held by reference and must outlive
  // the timer.
  ScopeTimer(bool on, std::uint64_t& slot)
      : on_(on), slot_(slot), started_(on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~ScopeTimer() {
    if (!on_) return;
    slot_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count());
  }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  bool on_;
  std::uint64_t& slot_;
  std::chrono::steady_clock::time_point started_;
};

// The timer is destroyed after work() has produced its result, so the whole call is counted.
template <class Work>
auto timed(bool on, std::uint64_t& slot, Work&& work) {
  const ScopeTimer timer(on, slot);
  return work();
}

// Only the last entry is compared, so callers must add classes in ascending order. Class 3 as
// final, class 3 as future and class 5 as final give two entries: 3 with both roles, then 5.
void add_role(TerminalQuotientSupport& list, std::uint32_t c, std::uint8_t role) {
  if (!list.empty() && list.back().support_class == c) {
    list.back().roles |= role;
  } else {
    list.push_back({c, role});
  }
}

// The pair tests of the sequential variant over one phase.
class SequentialPairTests {
 public:
  SequentialPairTests(TiCharacterization& ch, TiContext& context, TiRoundWork& work, FirstRoundVerdicts& verdicts)
      : ch_(ch), context_(context), work_(work), verdicts_(verdicts), scratch_(make_pair_scratch(ch)) {}

  // The witness that certifies x against r, or none.
  std::optional<ScannerCoordinateMap> test(std::uint32_t r, std::uint32_t x) {
    TiRoundStatistics& s = work_.statistics;
    const bool on = work_.profiling;
    OutputIdExchanges exchanges;
    // The first-round test later takes exchanges over as its memo; after a cache hit it is still
    // empty.
    if (!timed(on, s.output_pair_filter_ns, [&] { return output_pairs_pass(r, x, exchanges); })) {
      ++s.output_pair_rejections;
      return std::nullopt;
    }
    {
      const ScopeTimer timer(on, s.frozen_output_ns);
      // Equal observation lists need no permutation, so the identity map serves as witness and the
      // costlier tests are skipped.
      if (same_observation_lists(ch_, r, x)) {
        ++s.output_invariant_checks;
        return get_or_build_canonical_identity(ch_);
      }
    }
    // The first-round test runs only where a failed transposition would lead on to the exact
    // check; with the fallback off, the transposition alone decides.
    if (ti_exact_pair_fallback_enabled(ch_)) {
      if (timed(on, s.first_round_ns, [&] { return first_round_verdict(r, x, exchanges); }) == 0) {
        ++s.first_round_rejections;
        return std::nullopt;
      }
      if (std::optional<ScannerCoordinateMap> map = transposition(r, x)) return map;
      if (ti_exact_pair_fallback_enabled(ch_)) {
        ++s.direct_exact_checks;
        return timed(on, s.exact_map_ns, [&] { return exact_pair_check(ch_, r, x); });
      }
    } else if (std::optional<ScannerCoordinateMap> map = transposition(r, x)) {
      return map;
    }
    // Reached when the transposition gave no map and the exact check is off: the pair is not
    // certified, which does not prove the terminals different.
    ++s.exact_fallback_skips;
    return std::nullopt;
  }

 private:
  bool output_pairs_pass(std::uint32_t r, std::uint32_t x, OutputIdExchanges& exchanges) {
    // Ordering the two ids gives (7, 2) and (2, 7) the same key, so the cache answers whichever of
    // them is the representative.
    const TerminalPair key{std::min(r, x), std::max(r, x)};
    if (context_.candidate_cache.borrow()->contains(key)) {
      ++work_.statistics.output_pair_cached_closed;
      return true;
    }
    if (!output_pairs_close(ch_, scratch_.output_marks, r, x, &exchanges)) return false;
    // Only passes are stored, so a rejected pair is checked again if it comes back;
    // first_round_verdict stores both outcomes.
    context_.candidate_cache.borrow_mut()->insert(key);
    return true;
  }

  std::optional<ScannerCoordinateMap> transposition(std::uint32_t r, std::uint32_t x) {
    ++work_.statistics.support_transposition_checks;
    return timed(work_.profiling, work_.statistics.support_transposition_ns,
                 [&] { return certify_pair_by_support_transposition(ch_, r, x); });
  }

  std::uint8_t first_round_verdict(std::uint32_t r, std::uint32_t x, const OutputIdExchanges& exchanges) {
    const TerminalPair key{std::min(r, x), std::max(r, x)};
    if (const auto found = verdicts_.find(key); found != verdicts_.end()) return found->second;
    const std::uint8_t verdict = first_round_passes(r, x, exchanges) ? 1 : 0;
    verdicts_.emplace(key, verdict);
    return verdict;
  }

  // The predecessors of both terminals' configurations, r's first, must
  // keep their round-1 rows under the exchange.
  bool first_round_passes(std::uint32_t r, std::uint32_t x, const OutputIdExchanges& exchanges) {
    canonical_identity_round(ch_, 1);
    if (!ch_.first_round_class_sizes) build_first_round_counts(ch_);
    EpochMarks& marks = scratch_.state_marks;
    // One representative is tested against many members in a row, so its predecessor list is kept
    // until r changes.
    if (predecessors_of_ != r) {
      marks.next();
      representative_predecessors_.clear();
      append_unmarked_predecessors(ch_, r, marks, representative_predecessors_);
      predecessors_of_ = r;
    }
    // A new epoch drops the old marks; marking r's predecessors again then keeps x from adding
    // shared ones twice. With predecessors 4, 7 for r and 7, 9 for x, the worklist becomes 4, 7,
    // 9.
    marks.next();
    scratch_.worklist.clear();
    for (const std::uint32_t q : representative_predecessors_) {
      if (marks.mark(q)) scratch_.worklist.push_back(q);
    }
    append_unmarked_predecessors(ch_, x, marks, scratch_.worklist);
    SupportTransposition exchange = support_transposition_of(ch_, r, x);
    exchange.memo = exchanges;
    return first_round_worklist_passes(ch_, scratch_, exchange, "first-round counts initialized");
  }

  TiCharacterization& ch_;
  TiContext& context_;
  TiRoundWork& work_;
  FirstRoundVerdicts& verdicts_;
  PairScratch scratch_;
  std::optional<std::uint32_t> predecessors_of_;
  std::vector<std::uint32_t> representative_predecessors_;
};

void accept_member(TiRoundWork& work, std::uint32_t r, std::uint32_t x, const ScannerCoordinateMap& map) {
  const ScopeTimer timer(work.profiling, work.statistics.accepted_map_storage_ns);
  ++work.statistics.accepted_representative_members;
  accept_ti_member(work.partition, work.witnesses, r, x, map, "TI representative must retain its singleton partition entry");
}

// The shared lazy parts of the characterization that the workers read.
void prepare_for_workers(TiCharacterization& ch) {
  canonical_identity_round(ch, 1);
  if (!ch.first_round_class_sizes) build_first_round_counts(ch);
  prepare_support_cells(ch);
  get_or_build_canonical_identity(ch);
}

}  // namespace

void seed_terminal_supports(TiCharacterization& ch, std::span<const TerminalGroup> groups, TiRoundWork& work) {
  std::vector<std::uint32_t> terminals;
  for (const TerminalGroup& group : groups) terminals.insert(terminals.end(), group.begin(), group.end());
  if (terminals.empty()) return;
  // Must come before the next line, which dereferences the support cells.
  prepare_support_cells(ch);
  const std::vector<std::uint32_t> seeded = terminals_without_support(terminals, *ch.terminal_quotient_supports);
  if (seeded.empty()) return;
  const ScopeTimer timer(work.profiling, ch.counters.support_setup_ns);
  if (!ch.reusable_support_quotient) internal_stop("support quotient initialized");
  const SupportQuotient& q = *ch.reusable_support_quotient;
  // Maps a terminal id to its place in seeded: with seeded = {4, 9}, position[9] is 1 and
  // position[5] is NOT_SEEDED.
  std::vector<std::uint32_t> position(ch.terminal_quotient_supports->size(), NOT_SEEDED);
  for (std::uint32_t k = 0; k < seeded.size(); ++k) position[seeded[k]] = k;
  std::vector<TerminalQuotientSupport> lists(seeded.size());
  const auto note = [&](const TerminalList& side, std::uint32_t c, std::uint8_t role) {
    for (const std::uint32_t t : side) {
      if (t >= position.size()) ti_index_stop(t, position.size());
      if (position[t] != NOT_SEEDED) add_role(lists[position[t]], c, role);
    }
  };
  const TiTopology& t = *ch.topology;
  const std::vector<std::uint32_t>& pair_of = *ch.restricted_pair_by_config;
  const std::vector<OutputPair>& pairs = *ch.restricted_output_pairs;
  // A class notes each output pair once: its terminals get one entry per
  // class whatever the number of edges that reach the pair, so rows with
  // many edges into few pairs read each pair's lists once.
  std::vector<std::uint32_t> noted_in(pairs.size(), NOT_SEEDED);
  // Classes are visited in ascending order, which add_role relies on and which leaves every list
  // sorted by class.
  for (std::uint32_t c = 0; c < q.class_count(); ++c) {
    const std::uint32_t representative = (*q.representatives)[c];
    if (representative == t.dead()) continue;
    for (const ByteEdge& e : t.row(representative)) {
      if (e.target >= pair_of.size()) ti_index_stop(e.target, pair_of.size());
      const std::uint32_t id = pair_of[e.target];
      if (id >= pairs.size()) ti_index_stop(id, pairs.size());
      // Using the class number as the stamp avoids clearing the table between classes.
      if (noted_in[id] == c) continue;
      noted_in[id] = c;
      note(pairs[id].finals, c, SUPPORT_FINAL);
      note(pairs[id].futures, c, SUPPORT_FUTURE);
    }
  }
  for (std::uint32_t k = 0; k < seeded.size(); ++k) {
    (*ch.terminal_quotient_supports)[seeded[k]].get_or_fill([&] { return std::move(lists[k]); });
  }
}

void certify_pairs_sequentially(std::vector<TerminalGroup> groups, TiCharacterization& ch, TiContext& context,
                                TiRoundWork& work) {
  // The borrow is held for the whole function because tests keeps a reference to the table behind
  // it.
  const auto verdicts = context.pair_result_cache.borrow_mut();
  SequentialPairTests tests(ch, context, work, *verdicts);
  for (TerminalGroup& group : groups) {
    // With group 2, 5, 7, 9, if 5 and 9 are certified against 2, only 7 is kept and the next pass
    // ends the group. Each pass drops at least its representative, so the loop ends.
    while (!group.empty()) {
      const std::uint32_t r = group.front();
      TerminalGroup kept;
      for (std::size_t k = 1; k < group.size(); ++k) {
        if (const std::optional<ScannerCoordinateMap> map = tests.test(r, group[k])) {
          accept_member(work, r, group[k], *map);
        } else {
          kept.push_back(group[k]);
        }
      }
      group = std::move(kept);
    }
  }
}

void certify_pairs_on_pool(pipeline::WorkerPool& pool, std::vector<TerminalGroup> groups, TiCharacterization& ch,
                           TiContext& context, TiRoundWork& work) {
  prepare_for_workers(ch);
  // The copies stay unchanged while the tests run, so what one test learns is not seen by another;
  // it is collected in updates.
  const FirstRoundVerdicts verdicts = *context.pair_result_cache.borrow();
  const ClosedOutputPairs closed_pairs = *context.candidate_cache.borrow();
  const std::uint64_t member_threshold = ti_limit_setting("QUARVEL_TI_PARALLEL_MIN_MEMBERS", 256);
  PairMemoUpdates updates;
  // The job moves groups out, so it may run only once.
  run_ti_all_pairs_batches(pool, [&] {
    std::vector<std::uint32_t> representative_support;
    PairScratch sequential = make_pair_scratch(ch);
    certify_candidate_groups(std::move(groups), ch, representative_support, member_threshold, verdicts, closed_pairs,
                             sequential, updates, work.statistics, work.partition, work.witnesses);
  });
  {
    // The inner scope ends this borrow before the other cache is borrowed.
    const auto cache = context.pair_result_cache.borrow_mut();
    for (const FirstRoundVerdictRecord& v : updates.verdicts) (*cache)[{v.smaller, v.larger}] = v.verdict;
  }
  const auto cache = context.candidate_cache.borrow_mut();
  cache->insert(updates.closed_pairs.begin(), updates.closed_pairs.end());
}

void run_ti_pair_phase(std::vector<TerminalGroup> groups, TiCharacterization& ch, TiContext& context,
                       TiRoundWork& work) {
  // No group, no work: nothing may build the support quotient then.
  if (groups.empty()) return;
  // Seeding reads groups through a span, so it has to run before they are moved into either
  // variant.
  seed_terminal_supports(ch, groups, work);
  if (pipeline::WorkerPool* pool = pipeline::ti_pool()) {
    certify_pairs_on_pool(*pool, std::move(groups), ch, context, work);
  } else {
    certify_pairs_sequentially(std::move(groups), ch, context, work);
  }
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
