/*
 * Keeps class partitions and terminal masks in step as merges accumulate. A round starts from
 * singletons, accepted members move into their representative's class, and the finished round is
 * then composed with the cumulative partition. Two mask helpers turn a partition back into one
 * byte per terminal, one from scratch and one by narrowing an existing mask.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"

#include <memory>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {



// Inactive terminals get no class at all, so looking one up later fails instead of finding a
// singleton.
TerminalInterchangeabilityPartition identity_ti_partition(std::span<const std::uint8_t> active) {
  TerminalInterchangeabilityPartition partition;
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (active[t] != 0) partition.classes[t] = {t};
  }
  return partition;
}

void accept_ti_member(TerminalInterchangeabilityPartition& partition, TransportWitnessMap& witnesses,
                      std::uint32_t representative, std::uint32_t member, const ScannerCoordinateMap& map,
                      std::string_view stop_message) {
  const auto found = partition.classes.find(representative);
  if (found == partition.classes.end()) internal_stop(std::string(stop_message));
  // The insertion must precede the erase below, because erasing from a btree_map invalidates
  // `found`. `member` must differ from `representative`, or the erase would remove the class just
  // extended.
  found->second.insert(member);
  // A member is accepted at most once and never after it represented a
  // class, so its own entry is still the singleton it started as.
  partition.classes.erase(member);
  // The map is copied, so the witness does not depend on the lifetime of the caller's map.
  witnesses[{representative, member}] = TransportWitness{std::make_shared<const ScannerCoordinateMap>(map)};
}

// Replaces each terminal in a round class by its whole current class. Current {1:{1,4}, 2:{2,5},
// 3:{3}} with round {1:{1,2}, 3:{3}} gives {1:{1,2,4,5}, 3:{3}}. A current class that the round
// does not mention is absent from the result.
TerminalInterchangeabilityPartition apply_ti_merge_round(const TerminalInterchangeabilityPartition& current,
                                                         const TerminalInterchangeabilityPartition& round) {
  TerminalInterchangeabilityPartition result;
  for (const auto& [new_representative, previous] : round.classes) {
    absl::btree_set<std::uint32_t> members;
    for (const std::uint32_t p : previous) {
      const auto found = current.classes.find(p);
      if (found == current.classes.end()) internal_stop("TI round must refer only to visible representatives");
      members.insert(found->second.begin(), found->second.end());
    }
    // Later lookups by representative rely on each class containing its own key.
    if (!members.contains(new_representative)) {
      internal_stop("assertion failed: members.contains(&new_representative)");
    }
    result.classes[new_representative] = std::move(members);
  }
  return result;
}

// For classes keyed 1 and 3 and a terminal_count of 6 the mask is {0,1,0,1,0,0}.
std::vector<std::uint8_t> ti_representative_mask(const TerminalInterchangeabilityPartition& partition,
                                                 std::uint32_t terminal_count) {
  std::vector<std::uint8_t> mask(terminal_count, 0);
  for (const auto& [representative, members] : partition.classes) {
    if (representative >= mask.size()) ti_index_stop(representative, mask.size());
    mask[representative] = 1;
  }
  return mask;
}

// Bytes are cleared but never set, so an inactive representative stays inactive, and terminals
// outside the partition keep their value.
std::vector<std::uint8_t> restrict_active_mask_to_representatives(const TerminalInterchangeabilityPartition& partition,
                                                                  std::span<const std::uint8_t> active) {
  std::vector<std::uint8_t> mask(active.begin(), active.end());
  for (const auto& [representative, members] : partition.classes) {
    for (const std::uint32_t m : members) {
      // A representative is listed among its own members, so without this skip it would be cleared
      // too.
      if (m == representative) continue;
      if (m >= mask.size()) ti_index_stop(m, mask.size());
      mask[m] = 0;
    }
  }
  return mask;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
