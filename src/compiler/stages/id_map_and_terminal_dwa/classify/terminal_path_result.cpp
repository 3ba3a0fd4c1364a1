/*
 * Creates empty results, prints witnesses and records the boundaries of one token split. Recording
 * works on whole bit-set words: each ending terminal's allowed row is intersected with the
 * starting set, and the hits flow into the two-plus bits, the successor mask and, when a sink is
 * given, the witness slots.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path_result.hpp"

#include <algorithm>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

TerminalPathResult empty_terminal_path_result(std::uint64_t n) {
  return {ds::bitset_new_zeroed(n), WitnessSlots(n)};
}

std::string witness_debug(const TerminalBoundaryWitness& w) {
  std::string out = "TerminalBoundaryWitness { token_id: " + std::to_string(w.token_id) + ", token_bytes: [";
  for (std::size_t i = 0; i < w.token_bytes.size(); ++i) {
    if (i) out += ", ";
    // The cast keeps bytes above 127 positive where char is signed: 0xC3 prints as 195, not -61.
    out += std::to_string(static_cast<unsigned char>(w.token_bytes[i]));
  }
  out += "], split_position: " + std::to_string(w.split_position) + ", terminal_1: " + std::to_string(w.terminal_1) +
         ", terminal_2: " + std::to_string(w.terminal_2) + " }";
  return out;
}

std::uint64_t record_boundary_pairs(std::span<const std::uint64_t> ending, std::span<const std::uint64_t> starting,
                                    std::span<const std::uint64_t> allowed, std::size_t row_words, std::size_t n,
                                    std::span<std::uint64_t> two_plus, std::span<std::uint64_t> successor_mask,
                                    WitnessSink* sink) {
  // The mask describes this split alone, while `two_plus` and the witness slots keep gathering
  // over calls. With ending {1}, starting {3, 4} and row 1 allowing {2, 3}, the mask becomes {3},
  // `two_plus` gains 1 and 3, and 1 is returned.
  std::fill(successor_mask.begin(), successor_mask.end(), 0);
  std::uint64_t pairs = 0;
  for (std::size_t ew = 0; ew < ending.size(); ++ew) {
    for (std::uint64_t bits = ending[ew]; bits; bits &= bits - 1) {
      const std::size_t h = ew * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      // Bits are visited in ascending order, so the first index at or beyond `n` ends the whole
      // scan, before it could index a row past the end of `allowed`.
      if (h >= n) return pairs;
      bool found = false;
      for (std::size_t w = 0; w < row_words; ++w) {
        const std::uint64_t f = allowed[h * row_words + w] & starting[w];
        if (f == 0) continue;
        successor_mask[w] |= f;
        two_plus[w] |= f;
        pairs += static_cast<std::uint64_t>(__builtin_popcountll(f));
        found = true;
        if (!sink) continue;
        for (std::uint64_t fb = f; fb; fb &= fb - 1) {
          const std::size_t u = w * 64 + static_cast<std::size_t>(__builtin_ctzll(fb));
          if (u >= n) break;
          // Avoids copying the token bytes into a new witness once both slots are filled.
          if (sink->slots[h] && sink->slots[u]) continue;
          const TerminalBoundaryWitness witness{sink->token_id, std::string(sink->token_bytes), sink->split_position, h, u};
          if (!sink->slots[h]) sink->slots[h] = witness;
          if (!sink->slots[u]) sink->slots[u] = witness;
        }
      }
      // Set only after a hit, so a terminal that ends here without an allowed follower beginning
      // stays out.
      if (found) two_plus[h / 64] |= std::uint64_t{1} << (h % 64);
    }
  }
  return pairs;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
