/*
 * Finds interchangeable terminals by comparing the small sets of configurations that lead to their
 * observations. For one candidate group, batch_group walks a cone per terminal, buckets the cones
 * by size and tries each terminal against the founders already in its bucket. try_batch splits two
 * cones into shared and one-sided parts, lists which one-sided configurations could be swapped and
 * passes the lists to the assignment search, whose result becomes the witness. The trials of a run
 * share the stamps, the places, the pair memo and the continuation table, so they must run one
 * after another, and each trial marks the places anew before reading them.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_small_batches.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/batch_phase_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using Configurations = std::vector<std::uint32_t>;

// Generation stamps over the configurations (the dead one included), so
// that a cone walk never clears the array.
class ConeStamps {
 public:
  // Zero means unstamped, so next_generation must run before the first stamp: while generation_ is
  // still 0, every configuration would look visited already.
  explicit ConeStamps(std::size_t size) : stamps_(size, 0) {}

  void next_generation() {
    // When the counter is exhausted, the old stamps are wiped and counting resumes at 1. Without
    // the wipe a stamp from a much earlier walk could equal the new generation and silently drop a
    // configuration from a cone.
    if (generation_ == ~std::uint32_t{0}) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    } else {
      ++generation_;
    }
  }
  // Stamps `c`; false when it already carried the current generation.
  bool stamp(std::uint32_t c) {
    if (c >= stamps_.size()) ti_index_stop(c, stamps_.size());
    if (stamps_[c] == generation_) return false;
    stamps_[c] = generation_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
};

// The configurations from which an observation of `t` is reached in one or
// more steps, ascending; none once the walk would pass `limit`.
std::optional<Configurations> raw_small_cone(const TiCharacterization& ch, std::uint32_t t, std::uint64_t limit,
                                             ConeStamps& stamps) {
  // The walk runs backward: predecessors of the configurations observing `t` seed the cone, which
  // then serves as its own worklist. An observing configuration is not in the cone by right; it
  // enters only if one of its own steps leads to an observing configuration or into the cone.
  const TiPredecessors& predecessors = *ch.predecessors;
  stamps.next_generation();
  Configurations cone;
  const auto add_predecessors = [&](std::uint32_t c) {
    for (const std::uint32_t p : predecessors.at(c)) {
      if (!stamps.stamp(p)) continue;
      // Only a configuration not yet stamped is held against the limit, so a cone of exactly
      // `limit` passes. With limit 8 the ninth distinct configuration ends the walk; with limit 0
      // the first one does, and only a terminal without predecessors keeps its (empty) cone.
      if (cone.size() >= limit) return false;
      cone.push_back(p);
    }
    return true;
  };
  // A configuration may stand in both lists; the second visit finds its predecessors stamped and
  // adds nothing.
  for (const std::vector<std::uint32_t>* observed : {&ti_at(*ch.final_index, t), &ti_at(*ch.future_index, t)}) {
    for (const std::uint32_t q : *observed) {
      if (!add_predecessors(q)) return std::nullopt;
    }
  }
  // The cone grows inside this loop, so it is walked by index with the size reread; push_back may
  // reallocate and would invalidate iterators.
  for (std::size_t i = 0; i < cone.size(); ++i) {
    if (!add_predecessors(cone[i])) return std::nullopt;
  }
  // split_cones merges two cones in a single pass and relies on this ascending order.
  std::sort(cone.begin(), cone.end());
  return cone;
}

struct ConeSplit {
  Configurations common, batch_only, candidate_only;
};

// Both inputs must ascend without repeats. For batch {2, 5, 7} and candidate {2, 6, 7} the merge
// yields common {2, 7}, batch_only {5} and candidate_only {6}, each ascending again.
ConeSplit split_cones(const Configurations& batch, const Configurations& candidate) {
  ConeSplit s;
  std::size_t i = 0, j = 0;
  while (i < batch.size() || j < candidate.size()) {
    // The exhausted-list tests stand before the element accesses. Reaching the second branch
    // implies that `j` is still in range, which is why only `i` is tested there.
    if (j == candidate.size() || (i < batch.size() && batch[i] < candidate[j])) {
      s.batch_only.push_back(batch[i++]);
    } else if (i == batch.size() || candidate[j] < batch[i]) {
      s.candidate_only.push_back(candidate[j++]);
    } else {
      s.common.push_back(batch[i]);
      ++i;
      ++j;
    }
  }
  return s;
}

// Which part of a trial's domain holds each configuration, by generation
// stamps over all configurations (the dead one included): `compatible`
// asks it for two successors on every byte of every pair it tries, where
// hash lookups in the trial's sets cost more than the rest of the test.
enum class ConePlace : std::uint8_t { outside, batch_only, candidate_only, common };

class ConePlaces {
 public:
  explicit ConePlaces(std::size_t size) : stamps_(size, 0), places_(size, ConePlace::outside) {}

  // Raising the generation turns every mark of the trial before into `outside` without touching
  // the arrays, so only one trial's places can be asked for at a time.
  void mark(const ConeSplit& split) {
    // The counter goes back to 0 here, not to 1 as in ConeStamps, because the increment below runs
    // on both paths; generation 0 is thus never current after a mark.
    if (generation_ == ~std::uint32_t{0}) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    const auto put = [&](const Configurations& states, ConePlace place) {
      for (const std::uint32_t c : states) {
        if (c >= stamps_.size()) ti_index_stop(c, stamps_.size());
        stamps_[c] = generation_;
        places_[c] = place;
      }
    };
    put(split.batch_only, ConePlace::batch_only);
    put(split.candidate_only, ConePlace::candidate_only);
    put(split.common, ConePlace::common);
  }
  ConePlace of(std::uint32_t c) const {
    if (c >= stamps_.size()) ti_index_stop(c, stamps_.size());
    // places_ can still hold the value of an earlier trial, so the stamp has to agree before it is
    // used.
    return stamps_[c] == generation_ ? places_[c] : ConePlace::outside;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::vector<ConePlace> places_;
  std::uint32_t generation_ = 0;
};

// What one batch trial needs besides the two cones.
struct BatchTrial {
  // The members refer to locals of run_raw_small_cone_batches, which lets a const trial fill the
  // memo and the tables but forbids keeping it beyond that call.
  const TiCharacterization& ch;
  ConeEquivalenceMemo& memo;
  // The representative raw state of every configuration with placeholders
  // filled, made on first use and shared by every quotient-form witness.
  CoordinateTable& filled_representatives;
  ContinuationTable& continuation;
  ConePlaces& places;
};

// The table pointer must not be null; the caller tests it first. A configuration past the table's
// end counts as having no raw state.
bool has_raw_representative(const TiTopology& topology, std::uint32_t c) {
  const std::vector<std::uint32_t>& representatives = *topology.config_representatives;
  return c < representatives.size() && representatives[c] != NO_RAW_STATE;
}

std::uint32_t restricted_pair_of(const TiCharacterization& ch, std::uint32_t c) {
  return ti_at(*ch.restricted_pair_by_config, c);
}

// Whether swapping batch-only `x` with candidate-only `y` can be part of the
// exchange of `r` and `t`: every step of the two leads to corresponding
// places (a batch-only and a candidate-only state, one common state, or two
// states outside the cones) with exchanged outputs. A byte neither has an
// edge on leads both into the dead configuration, outside every cone (it
// is nobody's predecessor) with the empty pair, and needs no test.
bool compatible(const TiCharacterization& ch, const ConePlaces& places, std::uint32_t x, std::uint32_t y,
                std::uint32_t r, std::uint32_t t) {
  const TiTopology& topology = *ch.topology;
  // `x` and `y` come from disjoint lists, so at most one of them can be the start. A start
  // configuration in one cone only therefore gets no partner, and the trial fails.
  if ((x == topology.start_config) != (y == topology.start_config)) return false;
  // Witnesses in quotient form fill a missing representative with some other raw state. Swapping a
  // configuration that has one with a configuration that has none would lead to that filler, so
  // such pairs are refused.
  if (topology.config_representatives &&
      has_raw_representative(topology, x) != has_raw_representative(topology, y)) {
    return false;
  }
  return for_each_joint_step(topology, x, y, [&](std::uint8_t, std::uint32_t sx, std::uint32_t sy) {
    // Common configurations stay fixed under the exchange, so two common successors must be the
    // very same one. A step of `x` into the candidate-only part has no counterpart and falls to
    // the last branch.
    const ConePlace px = places.of(sx), py = places.of(sy);
    const bool corresponding = px == ConePlace::batch_only ? py == ConePlace::candidate_only
                               : px == ConePlace::common   ? py == ConePlace::common && sx == sy
                               : px == ConePlace::outside  ? py == ConePlace::outside
                                                           : false;
    return corresponding &&
           transposed_signatures_match(ch, restricted_pair_of(ch, sx), restricted_pair_of(ch, sy), r, t);
  });
}

// Puts the states with the fewest partners first, so that the search meets dead ends early. Lists
// of sizes 3, 1, 3 turn the order 0, 1, 2 into 1, 0, 2.
void order_by_candidate_count(std::vector<std::uint64_t>& order, std::span<const std::vector<std::uint64_t>> lists) {
  // Stable, so that the assignment found (and with it the witness) follows
  // the configurations' order among equally constrained states.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return lists[a].size() < lists[b].size(); });
}

// With both raw tables in the topology, the witness holds just the swapped pairs next to shared
// tables; otherwise it spells out a full table over the discovery states.
ScannerCoordinateMap raw_batch_witness(const BatchTrial& trial,
                                       std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  const TiTopology& topology = *trial.ch.topology;
  std::sort(pairs.begin(), pairs.end());
  if (topology.raw_to_config && topology.config_representatives) {
    if (!trial.filled_representatives) {
      std::vector<std::uint32_t> filled = *topology.config_representatives;
      const auto present =
          std::find_if(filled.begin(), filled.end(), [](std::uint32_t s) { return s != NO_RAW_STATE; });
      // Representatives {none, 7, none, 4} become {7, 7, 7, 4}: the first raw state present serves
      // as filler. When no configuration has one, 0 is used.
      const std::uint32_t placeholder = present == filled.end() ? 0 : *present;
      std::replace(filled.begin(), filled.end(), NO_RAW_STATE, placeholder);
      trial.filled_representatives = std::make_shared<const std::vector<std::uint32_t>>(std::move(filled));
    }
    return ScannerCoordinateMap{QuotientCoordinates{
        topology.raw_states, topology.raw_to_config, trial.filled_representatives,
        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(pairs))}};
  }
  // Begins as the identity, then takes the swaps: with four states and the pairs (1, 2) and (2, 1)
  // it ends as {0, 2, 1, 3}. A pair beyond the discovery states has no slot and stops the run.
  std::vector<std::uint32_t> table(topology.discovery_states);
  for (std::uint32_t c = 0; c < table.size(); ++c) table[c] = c;
  for (const auto& [x, y] : pairs) {
    if (x >= table.size()) ti_index_stop(x, table.size());
    table[x] = y;
  }
  return ScannerCoordinateMap{DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}};
}

// The witness of `t` joining the batch founded by `r`, when the two cones
// differ on as many configurations on each side and a commuting assignment
// of the differences exists.
std::optional<ScannerCoordinateMap> try_batch(const BatchTrial& trial, std::uint32_t r, const Configurations& r_cone,
                                              std::uint32_t t, const Configurations& t_cone) {
  ConeSplit split = split_cones(r_cone, t_cone);
  // Cones of equal size that share m configurations differ by the same number on each side, for
  // instance 1 each when two cones of 3 share 2. For the equal-sized cones batch_group passes,
  // this line thus turns away just the identical ones.
  if (split.batch_only.empty() || split.batch_only.size() != split.candidate_only.size()) return std::nullopt;
  trial.places.mark(split);
  ConeSearchInput in;
  in.right_count = split.candidate_only.size();
  for (std::size_t i = 0; i < split.batch_only.size(); ++i) in.left_index.emplace(split.batch_only[i], i);
  for (std::size_t i = 0; i < split.candidate_only.size(); ++i) in.right_index.emplace(split.candidate_only[i], i);
  in.common_state_set.insert(split.common.begin(), split.common.end());
  // The lists move out only now because the index maps and the common set above are filled from
  // them. Positions in those maps stay valid, since the lists keep their order.
  in.left_states = std::move(split.batch_only);
  in.right_states = std::move(split.candidate_only);
  in.common_states = std::move(split.common);
  in.characterization = &trial.ch;
  in.pair_memo = &trial.memo;
  in.continuation_table = &trial.continuation;
  in.terminal_a = r;
  in.terminal_b = t;

  const std::size_t n = in.left_states.size();
  std::vector<std::vector<std::uint64_t>> candidates(n);
  // Up to n * n pairs are tested. The entries are positions in right_states, not configuration
  // numbers, and a left state without any partner ends the trial before the search is started.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (compatible(trial.ch, trial.places, in.left_states[i], in.right_states[j], r, t)) candidates[i].push_back(j);
    }
    if (candidates[i].empty()) return std::nullopt;
  }
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  order_by_candidate_count(order, candidates);
  std::vector<std::uint64_t> assignment(n, NO_CONE_ASSIGNMENT);
  std::vector<std::uint8_t> used(n, 0);
  if (!search_cone_assignment(0, order, candidates, assignment, used, in)) return std::nullopt;
  if (!in.assignment) internal_stop("successful cone search records assignment");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The result is taken from in.assignment, not from the local vector handed to the search; its
    // entry `i` is a position in right_states.
    const std::uint32_t x = in.left_states[i], y = ti_at(in.right_states, (*in.assignment)[i]);
    // Listing both directions makes the map its own inverse, so n matched states give 2n pairs.
    // Configurations in neither list stay where they are.
    pairs.emplace_back(x, y);
    pairs.emplace_back(y, x);
  }
  return raw_batch_witness(trial, std::move(pairs));
}

// Only the founder's cone is kept, because later terminals are tested against the founder and
// never against the members.
struct RawBatch {
  std::uint32_t founder;
  Configurations cone;
  std::vector<std::pair<std::uint32_t, ScannerCoordinateMap>> members;
};

struct RoundRecords {
  TerminalInterchangeabilityPartition& partition;
  TransportWitnessMap& witnesses;
  TiRoundStatistics& stats;
};

// Records the batches of one bucket; a founder nobody joined is left over.
void settle_batches(std::vector<RawBatch>& batches, RoundRecords& records, std::vector<std::uint32_t>& leftover) {
  for (RawBatch& batch : batches) {
    if (batch.members.empty()) {
      leftover.push_back(batch.founder);
      continue;
    }
    // The founder is not counted: one that two terminals joined adds one group and two members.
    const std::uint64_t count = batch.members.size();
    records.stats.petal_batch_groups += 1;
    records.stats.petal_batch_members += count;
    records.stats.support_transposition_checks += count;
    records.stats.accepted_representative_members += count;
    for (const auto& [member, map] : batch.members) {
      accept_ti_member(records.partition, records.witnesses, batch.founder, member, map,
                       "raw TI batch representative must remain present");
    }
  }
}

void batch_group(const BatchTrial& trial, const TerminalGroup& group, std::uint64_t cone_limit, ConeStamps& stamps,
                 RoundRecords& records, std::vector<TerminalGroup>& out) {
  std::vector<std::uint32_t> leftover;
  // The map visits cone sizes in ascending order and each bucket keeps the group's order, so the
  // same input founds the same batches.
  std::map<std::size_t, std::vector<std::pair<std::uint32_t, Configurations>>> buckets;
  for (const std::uint32_t t : group) {
    std::optional<Configurations> cone = raw_small_cone(trial.ch, t, cone_limit, stamps);
    if (!cone) {
      leftover.push_back(t);
      continue;
    }
    const std::size_t size = cone->size();
    buckets[size].emplace_back(t, std::move(*cone));
  }
  for (auto& [size, entries] : buckets) {
    std::vector<RawBatch> batches;
    for (auto& [t, cone] : entries) {
      bool joined = false;
      // The first founder that accepts the terminal takes it, so it joins one batch at most.
      for (RawBatch& batch : batches) {
        std::optional<ScannerCoordinateMap> witness = try_batch(trial, batch.founder, batch.cone, t, cone);
        if (!witness) continue;
        batch.members.emplace_back(t, std::move(*witness));
        joined = true;
        break;
      }
      // The cone may move only after the trials, which read it. The new founder is then open to
      // the later entries of this bucket.
      if (!joined) batches.push_back(RawBatch{t, std::move(cone), {}});
    }
    settle_batches(batches, records, leftover);
  }
  // Leftovers were gathered from large cones first and then bucket by bucket, so their order has
  // to be restored; a terminal listed twice comes out once.
  std::sort(leftover.begin(), leftover.end());
  leftover.erase(std::unique(leftover.begin(), leftover.end()), leftover.end());
  // A lone terminal has nobody left to be compared with.
  if (leftover.size() >= 2) out.push_back(std::move(leftover));
}

}  // namespace

std::uint64_t ti_raw_small_cone_max_states() {
  return ti_limit_setting("QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES", DEFAULT_TI_RAW_SMALL_CONE_MAX_STATES);
}

bool ti_raw_small_batch_disabled() { return platform::setting_present_fresh("QUARVEL_DISABLE_TI_RAW_SMALL_BATCH"); }

std::vector<TerminalGroup> run_raw_small_cone_batches(TiCharacterization& ch, std::span<const TerminalGroup> groups,
                                                      std::uint64_t cone_limit,
                                                      TerminalInterchangeabilityPartition& partition,
                                                      TransportWitnessMap& witnesses, TiRoundStatistics& stats,
                                                      bool timing, bool* table_wanted) {
  const TiClock::time_point started = TiClock::now();
  ConeEquivalenceMemo memo;
  CoordinateTable filled_representatives;
  ContinuationTable continuation;
  continuation.characterization = &ch;
  // The budget has to be set before the first trial, since the trials are what spends it.
  if (table_wanted != nullptr && *table_wanted) continuation.walk_budget = 0;
  // With 10 discovery states the arrays need 11 entries, the last one for the dead configuration.
  ConePlaces places(std::size_t{ch.topology->discovery_states} + 1);
  const BatchTrial trial{ch, memo, filled_representatives, continuation, places};
  ConeStamps stamps(std::size_t{ch.topology->discovery_states} + 1);
  RoundRecords records{partition, witnesses, stats};
  std::vector<TerminalGroup> out;
  for (const TerminalGroup& group : groups) batch_group(trial, group, cone_limit, stamps, records, out);
  // Read after the last group, because any trial may be the one that builds the table.
  if (table_wanted != nullptr) *table_wanted = continuation.classes.has_value();
  if (timing) {
    // Added to the figure already there, so several runs on one statistics record sum up.
    stats.petal_batch_grouping_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(TiClock::now() - started).count());
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
