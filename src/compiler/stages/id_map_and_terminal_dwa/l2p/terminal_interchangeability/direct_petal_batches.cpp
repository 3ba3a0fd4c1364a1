/*
 * Certifies whole groups of terminals as interchangeable over the support quotient, so a group can
 * join its first member without pair checks. The direct phase asks one certificate for a large
 * group; what it leaves goes to the petal phase, which splits each group by cone signature and
 * checks the classes of two or more. Both build scanner coordinate maps for what passes and hand
 * them to `accept_batch`, which writes the round's partition, witnesses and counters. Petal
 * classes share one `PetalSlots`: `petal_classes` must fill a member's slots before
 * `certify_petal_class` reads them, and the owner array must be back at -1 between classes.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/direct_petal_batches.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/batch_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/batch_phase_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ClassList = std::vector<std::uint64_t>;
using CanonicalOrder = absl::InlinedVector<std::uint64_t, 8>;
using SignatureKey = absl::InlinedVector<std::uint64_t, 8>;

// Laps of a stopwatch that reads the clock only while timing.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on), mark_(on ? TiClock::now() : TiClock::time_point{}) {}
  // Adds the time since the last lap to `sink`.
  void lap(std::uint64_t& sink) {
    if (!on_) return;
    const TiClock::time_point now = TiClock::now();
    sink += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_).count());
    // The same reading ends this lap and starts the next, so successive laps meet without gap or
    // overlap even when they feed different sinks.
    mark_ = now;
  }

 private:
  bool on_;
  TiClock::time_point mark_;
};

struct RoundRecords {
  TerminalInterchangeabilityPartition& partition;
  TransportWitnessMap& witnesses;
  TiRoundStatistics& stats;
};

// Every member after the first joins it with its map, in order.
void accept_batch(std::span<const std::uint32_t> members, std::span<const ScannerCoordinateMap> maps,
                  RoundRecords& records, std::string_view stop_message) {
  // `members` must not be empty: the subtraction is unsigned and would wrap. A group of 64 adds 1
  // to the group count and 63 to each of the three member counts.
  const std::uint64_t joined = members.size() - 1;
  records.stats.petal_batch_groups += 1;
  records.stats.petal_batch_members += joined;
  records.stats.support_transposition_checks += joined;
  records.stats.accepted_representative_members += joined;
  const std::size_t pairs = std::min<std::size_t>(joined, maps.size());
  // The first member needs no map, so `maps[k]` belongs to `members[k + 1]`: with three members,
  // maps 0 and 1 carry members 1 and 2.
  for (std::size_t k = 0; k < pairs; ++k) {
    accept_ti_member(records.partition, records.witnesses, members[0], members[k + 1], maps[k], stop_message);
  }
}

// One byte per terminal id, 1 for a member: members 2 and 5 of 7 terminals give 0 0 1 0 0 1 0. An
// id past the end stops the compile before the write.
std::vector<std::uint8_t> member_mask_of(std::span<const std::uint32_t> members, std::size_t terminals) {
  std::vector<std::uint8_t> mask(terminals, 0);
  for (const std::uint32_t m : members) {
    if (m >= mask.size()) ti_index_stop(m, mask.size());
    mask[m] = 1;
  }
  return mask;
}

// The per-terminal slots of the petal phase, holding what the latest group
// left for its members.
struct PetalSlots {
  // Both lists are indexed by terminal id and outlive a group. Entries of earlier groups may
  // linger but are not read, since `petal_classes` rewrites the slots of each member before its
  // class is checked.
  TerminalConeCache cones;
  std::vector<std::optional<CanonicalOrder>> canonical_orders;
  // One owner (member position) per support class, -1 for none; each class
  // check gives back what it took.
  std::vector<std::int64_t> owners;
};

// A petal class under check: its members, their core and their petals in
// canonical order.
struct PetalClass {
  std::span<const std::uint32_t> members;
  ClassList core;
  std::vector<ClassList> petals;
  // A flat list of what the split has taken so far, so the owner array can be undone even when the
  // split stops halfway.
  std::vector<std::uint64_t> owned;  // classes taken in the owner array
};

// The core and the petals, each member's classes outside the core in its
// canonical order; false when an order is missing or does not fit its cone,
// or two petals meet, or the petals differ in length.
bool split_core_and_petals(PetalSlots& slots, PetalClass& pc) {
  // Cones {1, 2, 5} and {1, 2, 7} give the core {1, 2} and the petals {5} and {7}. The cones and
  // the core must be ascending, as membership is tested by binary search.
  const std::vector<TerminalCone> cones = expect_cached_terminal_cones(pc.members, slots.cones);
  std::vector<const CanonicalOrder*> orders;
  for (const std::uint32_t m : pc.members) {
    const std::optional<CanonicalOrder>& order = ti_at(slots.canonical_orders, m);
    if (!order) return false;
    orders.push_back(&*order);
  }
  ti_check_equal(orders.size(), pc.members.size(), "petal class orders must cover every member");
  std::vector<ClassList> cone_lists;
  for (const TerminalCone& cone : cones) cone_lists.emplace_back(cone.begin(), cone.end());
  pc.core = classes_in_every_cone(cone_lists);
  pc.petals.assign(pc.members.size(), {});
  for (std::size_t i = 0; i < pc.members.size(); ++i) {
    if (orders[i]->size() != cones[i].size()) return false;
    for (const std::uint64_t c : *orders[i]) {
      if (!std::binary_search(cones[i].begin(), cones[i].end(), c)) return false;
      if (std::binary_search(pc.core.begin(), pc.core.end(), c)) continue;
      if (c >= slots.owners.size()) ti_index_stop(c, slots.owners.size());
      // A taken class belongs to an earlier member, or this order names it twice. With cones {1,
      // 4}, {1, 4} and {1, 5} the core is {1}, and the second member finds 4 taken.
      if (slots.owners[c] != -1) return false;
      slots.owners[c] = static_cast<std::int64_t>(i);
      pc.owned.push_back(c);
      pc.petals[i].push_back(c);
    }
    if (pc.petals[i].size() != pc.petals[0].size()) return false;
  }
  return true;
}

// No edge of the core enters a petal, and every output the core reaches
// holds no member of the class or all of them.
bool core_treats_members_alike(const TiCharacterization& ch, const SupportQuotient& q, const PetalSlots& slots,
                               const PetalClass& pc, std::span<const std::uint8_t> class_mask) {
  const TiTopology& topology = *ch.topology;
  std::vector<std::uint64_t> scratch;
  for (const std::uint64_t c : pc.core) {
    for (const ByteEdge& edge : topology.row(ti_at(*q.representatives, c))) {
      if (ti_at(slots.owners, ti_at(*q.class_of_configuration, edge.target)) != -1) return false;
      scratch.clear();
      const OutputPair& pair = ti_at(*ch.restricted_output_pairs, ti_at(*ch.restricted_pair_by_config, edge.target));
      // The shape itself is not used here, just whether one could be formed; the buffer is cleared
      // for each edge to reuse its storage.
      if (!append_observed_output_shape(pair, NO_SUBJECT, class_mask, pc.members.size(), scratch)) return false;
    }
  }
  return true;
}

// The petals behave alike: one-class petals by the role check against the
// first member's, longer ones by equal hyperedge encodings.
bool petals_alike(const TiCharacterization& ch, const SupportQuotient& q, const PetalClass& pc,
                  std::span<const std::uint8_t> class_mask) {
  // Marks support classes, while `class_mask` marks terminals; both are plain byte arrays and must
  // not be swapped. It covers the petals of all members, not just the two being compared.
  std::vector<std::uint8_t> private_mask(q.class_count(), 0);
  for (const std::uint64_t c : pc.owned) private_mask[c] = 1;
  // Members with equal cones have empty petals, which are not of size one, so they take the
  // encoding path below.
  const bool single = std::all_of(pc.petals.begin(), pc.petals.end(), [](const ClassList& p) { return p.size() == 1; });
  if (single) {
    const std::size_t n = std::min(pc.petals.size(), pc.members.size());
    // Each member is held against the first, so five members cost four checks instead of the ten
    // of all pairs.
    for (std::size_t i = 1; i < n; ++i) {
      if (!check_support_transposition(ch, q, pc.petals[0][0], pc.members[0], pc.petals[i][0], pc.members[i],
                                       private_mask, class_mask, pc.members.size())) {
        return false;
      }
    }
    return true;
  }
  std::optional<std::vector<std::uint64_t>> reference;
  for (std::size_t i = 0; i < pc.members.size(); ++i) {
    std::optional<std::vector<std::uint64_t>> encoding = check_candidate_hyperedges(
        ch, q, pc.petals[i], pc.members[i], class_mask, pc.members.size(), private_mask);
    if (!encoding) return false;
    if (i == 0) {
      reference = std::move(encoding);
    } else if (*encoding != *reference) {
      return false;
    }
  }
  return true;
}

// The maps of a certified petal class, one per member after the first.
std::optional<std::vector<ScannerCoordinateMap>> certify_petal_class(const TiCharacterization& ch,
                                                                     const SupportQuotient& q, PetalSlots& slots,
                                                                     std::span<const std::uint32_t> members,
                                                                     Stopwatch& watch, TiRoundStatistics& stats) {
  PetalClass pc{members, {}, {}, {}};
  bool alike = split_core_and_petals(slots, pc);
  if (alike) {
    const std::vector<std::uint8_t> class_mask = member_mask_of(members, ch.terminal_count());
    // The order matters: the core check reads the owners that the split has set, and the petal
    // check runs only once the core has passed.
    alike = core_treats_members_alike(ch, q, slots, pc, class_mask) && petals_alike(ch, q, pc, class_mask);
  }
  // Runs on failure too. A leftover owner would make `split_core_and_petals` refuse a later class
  // that holds the same support class in a petal.
  for (const std::uint64_t c : pc.owned) slots.owners[c] = -1;
  watch.lap(stats.petal_batch_certificate_ns);
  if (!alike) return std::nullopt;
  std::optional<std::vector<ScannerCoordinateMap>> maps =
      build_direct_batch_witnesses(*ch.topology, q, pc.petals, pc.petals.size(), members.size());
  watch.lap(stats.petal_batch_map_ns);
  return maps;
}

// The members of `group` by cone signature, in key order; the slots take
// each member's cone and canonical order.
std::map<SignatureKey, TerminalGroup> petal_classes(std::vector<ConeRecord> records, PetalSlots& slots) {
  // An ordered map, so the classes come out in key order and not in a hash order that may change
  // between runs; merges and returned groups follow it.
  std::map<SignatureKey, TerminalGroup> classes;
  for (ConeRecord& record : records) {
    const std::uint32_t t = record.terminal;
    if (t >= slots.cones.size()) ti_index_stop(t, slots.cones.size());
    slots.cones[t] = std::move(record.cone);
    slots.canonical_orders[t] = std::move(record.signature.canonical_classes);
    // Records come in member order, so the earliest member of a class in its group becomes the one
    // the others join.
    classes[record.signature.signature].push_back(t);
  }
  return classes;
}

}  // namespace

std::uint64_t ti_direct_batch_min_terminals() {
  return ti_limit_setting("QUARVEL_TI_DIRECT_BATCH_MIN_TERMINALS", DEFAULT_TI_DIRECT_BATCH_MIN_TERMINALS);
}

std::uint64_t ti_parallel_petal_min_terminals() {
  return ti_limit_setting("QUARVEL_TI_PARALLEL_PETAL_MIN_TERMINALS", DEFAULT_TI_PARALLEL_PETAL_MIN_TERMINALS);
}

std::vector<ConeRecord> petal_records(const TiCharacterization& ch, const SupportQuotient& q,
                                      std::span<const std::uint32_t> group, std::uint64_t parallel_min,
                                      pipeline::WorkerPool* pool) {
  const std::vector<std::uint8_t> mask = member_mask_of(group, ch.terminal_count());
  std::vector<OutputPairSummary> summaries;
  if (group.size() >= TI_PETAL_SUMMARY_MIN_MEMBERS) summaries = output_pair_summaries(ch, mask);
  // Below the threshold a record gets no summaries at all rather than an empty list. The view
  // points into `summaries`, which must outlive the `record` calls.
  const std::optional<std::span<const OutputPairSummary>> summary_view =
      group.size() >= TI_PETAL_SUMMARY_MIN_MEMBERS ? std::optional<std::span<const OutputPairSummary>>(summaries)
                                                   : std::nullopt;
  std::vector<ConeRecord> records(group.size());
  const auto record = [&](std::size_t i) { records[i] = terminal_cone_record(ch, q, group[i], mask, summary_view); };
  // With a minimum of 64, 63 members run here in order and 64 go to the pool; a minimum of 0 sends
  // any group there when a pool is given.
  if (pool == nullptr || group.size() < parallel_min) {
    for (std::size_t i = 0; i < group.size(); ++i) record(i);
    return records;
  }
  // Each task writes its own slot, so the records keep member order
  // whatever the pool's size.
  pool->run([&] { platform::parallel_for(std::size_t{0}, group.size(), record); });
  return records;
}

std::vector<TerminalGroup> run_direct_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                              std::uint64_t min_terminals,
                                              TerminalInterchangeabilityPartition& partition,
                                              TransportWitnessMap& witnesses, TiRoundStatistics& stats, bool timing) {
  // Asked before the quotient is touched: with a minimum of 64, groups of 3 and 63 return here.
  const bool any_large = std::any_of(groups.begin(), groups.end(),
                                     [&](const TerminalGroup& g) { return g.size() >= min_terminals; });
  if (!any_large) return groups;
  const SupportQuotient& q = ti_support_quotient_or_stop(ch, "support quotient initialized for direct petal batching");
  RoundRecords records{partition, witnesses, stats};
  std::vector<TerminalGroup> kept;
  for (TerminalGroup& group : groups) {
    if (group.size() < min_terminals) {
      kept.push_back(std::move(group));
      continue;
    }
    Stopwatch watch(timing);
    const std::optional<ConeCorrespondence> correspondence = check_candidate_cone(ch, q, group);
    watch.lap(stats.petal_batch_certificate_ns);
    if (!correspondence) {
      kept.push_back(std::move(group));
      continue;
    }
    const std::optional<std::vector<ScannerCoordinateMap>> maps =
        build_direct_batch_witnesses(*ch.topology, q, *correspondence, correspondence->size(), group.size());
    watch.lap(stats.petal_batch_map_ns);
    // A certificate without maps is not enough to merge, since each joining member is recorded
    // with its map. The partition is still untouched, so the group can move on whole.
    if (!maps) {
      kept.push_back(std::move(group));
      continue;
    }
    // The accepted group is not put in `kept`, so later phases do not see its members, the first
    // one included.
    accept_batch(group, *maps, records, "TI direct batch representative must retain its singleton partition entry");
  }
  return kept;
}

std::vector<TerminalGroup> run_petal_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                             std::uint64_t parallel_min, pipeline::WorkerPool* pool,
                                             TerminalInterchangeabilityPartition& partition,
                                             TransportWitnessMap& witnesses, TiRoundStatistics& stats, bool timing) {
  // Petals are read off support classes of configurations; where those are
  // not raw states the phase has nothing sound to map.
  if (ch.topology->config_representatives) return groups;
  const SupportQuotient& q = ti_support_quotient_or_stop(ch, "support quotient initialized for petal batching");
  PetalSlots slots;
  slots.cones.resize(ch.terminal_count());
  slots.canonical_orders.resize(ch.terminal_count());
  slots.owners.assign(q.class_count(), -1);
  RoundRecords records{partition, witnesses, stats};
  std::vector<TerminalGroup> failed;
  for (const TerminalGroup& group : groups) {
    Stopwatch group_watch(timing);
    std::map<SignatureKey, TerminalGroup> classes =
        petal_classes(petal_records(ch, q, group, parallel_min, pool), slots);
    group_watch.lap(stats.petal_batch_grouping_ns);
    for (auto& [key, members] : classes) {
      // A terminal alone in its class leaves the round's candidates.
      if (members.size() < 2) continue;
      Stopwatch class_watch(timing);
      const std::optional<std::vector<ScannerCoordinateMap>> maps =
          certify_petal_class(ch, q, slots, members, class_watch, stats);
      if (!maps) {
        failed.push_back(std::move(members));
        continue;
      }
      accept_batch(members, *maps, records, "TI batch representative must retain its singleton partition entry");
    }
  }
  // A group of seven that splits into an accepted class of four, a refused one of two and a lone
  // terminal leaves one group of two.
  return failed;
}

std::vector<TerminalGroup> run_direct_and_petal_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                                        TerminalInterchangeabilityPartition& partition,
                                                        TransportWitnessMap& witnesses, TiRoundStatistics& stats,
                                                        bool timing) {
  // The list is replaced by what the direct phase could not merge, so a group refused as a whole
  // gets a second chance by signature class.
  groups = run_direct_batches(ch, std::move(groups), ti_direct_batch_min_terminals(), partition, witnesses, stats,
                              timing);
  return run_petal_batches(ch, std::move(groups), ti_parallel_petal_min_terminals(), pipeline::ti_pool(), partition,
                           witnesses, stats, timing);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
