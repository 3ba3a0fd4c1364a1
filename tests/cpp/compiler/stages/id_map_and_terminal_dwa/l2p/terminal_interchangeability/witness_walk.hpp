// The independent check of TI witnesses: from a pair (x, image(x)) of
// configurations, every nonempty walk over the selected bytes meets on the
// image side the restricted pair of the x side with a and b exchanged (a
// missing edge meets the empty pair of the dead configuration). A witness
// map of raw lexer states passes when the walk passes from every scanner
// coordinate.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/batch_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

inline std::uint32_t config_of(const TiTopology& t, std::uint32_t raw) {
  return t.raw_to_config ? (*t.raw_to_config)[raw] : raw;
}

inline OutputPair swapped(const OutputPair& p, std::uint32_t a, std::uint32_t b) {
  return {substitute_terminal_in_set(p.finals, std::pair{a, b}),
          substitute_terminal_in_set(p.futures, std::pair{a, b})};
}

inline bool walk_passes(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b, std::uint32_t from,
                        std::uint32_t to) {
  const TiTopology& t = *ch.topology;
  const auto pair_at = [&](std::uint32_t c) {
    return (*ch.restricted_output_pairs)[(*ch.restricted_pair_by_config)[c]];
  };
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{from, to}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{from, to}};
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    for (const std::uint8_t byte : t.selected_bytes) {
      const std::uint32_t nx = topology_step(t, x, byte), ny = topology_step(t, y, byte);
      if (swapped(pair_at(nx), a, b) != pair_at(ny)) return false;
      if (seen.insert({nx, ny}).second) queue.push_back({nx, ny});
    }
  }
  return true;
}

inline bool witness_passes(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b,
                           const ScannerCoordinateMap& map) {
  const TiTopology& t = *ch.topology;
  const std::uint64_t coordinates = t.raw_to_config ? t.raw_states : t.discovery_states;
  if (scanner_coordinate_domain(map) != coordinates) return false;
  for (std::uint32_t x = 0; x < coordinates; ++x) {
    if (!walk_passes(ch, a, b, config_of(t, x), config_of(t, map_scanner_coordinate(map, x)))) return false;
  }
  return true;
}

// The maps of a batch whose members' class lists correspond position by
// position, each checked by the walk against the first member.
inline bool batch_maps_pass(const TiContext& context, const TiCharacterization& ch,
                            const std::vector<std::uint32_t>& members,
                            const std::vector<std::vector<std::uint64_t>>& class_lists) {
  const std::optional<std::vector<ScannerCoordinateMap>> maps = build_direct_batch_witnesses(
      *context.topology, *ch.reusable_support_quotient, class_lists, class_lists.size(), members.size());
  if (!maps || maps->size() + 1 != members.size()) return false;
  for (std::size_t k = 1; k < members.size(); ++k) {
    if (!witness_passes(ch, members[0], members[k], (*maps)[k - 1])) return false;
  }
  return true;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
