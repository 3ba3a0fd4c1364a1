/*
 * Rebuilds, from the merge rounds, one map per merged terminal that leads to its final
 * representative. Three pieces of state move forward together from round to round: the active
 * mask, the cumulative partition and the witness composed so far for each terminal. Each round is
 * checked against the mask, then composed, then merged into the partition, and the next round
 * starts from the result. Once the partition matches the retained one, the composed witnesses
 * become the transport modes.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/witness_replay.hpp"

#include <optional>
#include <string>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/ti_stops.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

// One slot per terminal id: the composition of the witnesses that moved
// that raw terminal so far.
using ComposedWitnesses = std::vector<std::optional<TransportWitness>>;

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

// The key is ordered, representative first. An entry whose map is null counts as lost too. The
// returned reference points into `round`.
const TransportWitness& round_witness(const TiMergeRound& round, std::uint32_t representative, std::uint32_t member) {
  const auto found = round.transport_witnesses.find({representative, member});
  if (found == round.transport_witnesses.end() || !found->second.map) {
    internal_stop("TI replay lost an accepted round-local transport witness: rep=" + std::to_string(representative) +
                  " member=" + std::to_string(member) +
                  " active_before_round=" + byte_list(round.active_before_round));
  }
  return found->second;
}

// Every raw terminal of `member`'s current class now also moves by `moved`,
// applied after what moved it before.
void compose_into_class(const TerminalInterchangeabilityPartition& cumulative, std::uint32_t member,
                        const TransportWitness& moved, ComposedWitnesses& composed) {
  // A member that is no longer a representative has no class here, which means the round does not
  // follow from the earlier ones.
  const auto found = cumulative.classes.find(member);
  if (found == cumulative.classes.end()) internal_stop("TI replay round must refer only to current representatives");
  for (const std::uint32_t t : found->second) {
    if (t >= composed.size()) ti_index_stop(t, composed.size());
    std::optional<TransportWitness>& slot = composed[t];
    // If round 1 moves 7 into 4 and round 2 moves 4 into 2, then in round 2 the class of 4 is {4,
    // 7}. Slot 4 is empty and takes the witness (2, 4); slot 7 becomes (2, 4) composed over (4,
    // 7).
    slot = slot ? TransportWitness{compose_scanner_coordinates(moved.map, std::move(slot->map))} : moved;
  }
}

void replay_round(const TiMergeRound& round, std::vector<std::uint8_t>& mask,
                  TerminalInterchangeabilityPartition& cumulative, ComposedWitnesses& composed) {
  if (round.active_before_round != mask) {
    internal_stop("TI transport witness must use its historical pre-merge active mask");
  }
  for (const auto& [representative, members] : round.partition.classes) {
    for (const std::uint32_t member : members) {
      // The representative is listed among its own members and does not move.
      if (member == representative) continue;
      compose_into_class(cumulative, member, round_witness(round, representative, member), composed);
    }
  }
  // Merged only after all witnesses of the round are composed, since composing looks up each
  // member's class as it stood before the round.
  cumulative = apply_ti_merge_round(cumulative, round.partition);
  // Only this round's representatives stay active, and the next round must have recorded exactly
  // this mask.
  mask = ti_representative_mask(round.partition, static_cast<std::uint32_t>(mask.size()));
}

std::vector<TransportMode> modes_of_final_partition(std::uint32_t raw_state_count,
                                                    const TerminalInterchangeabilityPartition& final_partition,
                                                    const ComposedWitnesses& composed) {
  std::vector<TransportMode> modes;
  modes.push_back(ordinary_transport_mode(raw_state_count));
  for (const auto& [representative, members] : final_partition.classes) {
    for (const std::uint32_t member : members) {
      if (member == representative) continue;
      // Each terminal outside the representatives must have moved in some round, so an empty slot
      // means the rounds do not explain the partition.
      if (member >= composed.size() || !composed[member]) {
        internal_stop("TI replay produced no composed transport witness: rep=" + std::to_string(representative) +
                      " member=" + std::to_string(member));
      }
      modes.push_back(TransportMode{*composed[member]->map, std::pair{representative, member}});
    }
  }
  return modes;
}

}  // namespace

std::vector<TransportMode> replay_ti_transport_witnesses(std::uint32_t raw_state_count, std::uint32_t terminal_count,
                                                           std::span<const std::uint8_t> active,
                                                           const TerminalInterchangeabilityPartition& final_partition,
                                                           const std::vector<TiMergeRound>& rounds) {
  // The mask's length also sizes the composed slots, which are indexed by terminal id.
  ti_check_equal(active.size(), terminal_count, "TI replay mask must cover every lexer terminal");
  std::vector<std::uint8_t> mask(active.begin(), active.end());
  TerminalInterchangeabilityPartition cumulative = identity_ti_partition(mask);
  ComposedWitnesses composed(mask.size());
  for (const TiMergeRound& round : rounds) replay_round(round, mask, cumulative, composed);
  // Compared before any mode is built, as the modes pair each composed map with a representative
  // from the retained partition.
  if (cumulative.classes != final_partition.classes) {
    internal_stop("captured TI replay rounds must reproduce the retained final partition");
  }
  return modes_of_final_partition(raw_state_count, final_partition, composed);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
