/*
 * Turns the sparse map of disallowed follows into one bit row per terminal id, and computes a row
 * count that covers each terminal id found in a table's state outputs.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"

#include <algorithm>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

DisallowedFollowRows build_disallowed_follows(std::uint64_t n, const DisallowedFollows& disallowed) {
  DisallowedFollowRows rows;
  rows.reserve(n);
  for (std::uint64_t t = 0; t < n; ++t) {
    ds::BitSet row = ds::bitset_new_zeroed(n);
    // Bits at or beyond n fall outside the row and are dropped by insert.
    if (auto it = disallowed.find(static_cast<std::uint32_t>(t)); t <= 0xFFFFFFFFu && it != disallowed.end())
      it->second.for_each([&](std::uint64_t u) { row.insert(u); });
    // Pushed even when the map has no entry, so a row's position equals its terminal id.
    rows.push_back(std::move(row));
  }
  return rows;
}

// Widening before the +1 keeps id 0xFFFFFFFF from wrapping to 0; finals {2} with futures {5} give
// 6, no outputs give 0.
std::uint64_t view_terminal_count(std::span<const StateOutputs> outputs) {
  std::uint64_t bound = 0;
  for (const StateOutputs& o : outputs) {
    for (std::uint32_t t : o.finals) bound = std::max<std::uint64_t>(bound, std::uint64_t{t} + 1);
    for (std::uint32_t t : o.futures) bound = std::max<std::uint64_t>(bound, std::uint64_t{t} + 1);
  }
  return bound;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
