// The 64-bit fold that the restricted-observation refinements hash their
// signatures and observation records with. Every caller settles collisions
// by comparing the words themselves, so the fold decides bucket placement
// only, never a result.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

inline constexpr std::uint64_t SIGNATURE_FOLD_START = 0x2d3583d74f1a6e9bull;

constexpr std::uint64_t fold_signature_word(std::uint64_t h, std::uint64_t w) {
  h = (h ^ std::rotl(w + 0x9e3779b97f4a7c15ull, 17)) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 29);
}

inline std::uint64_t fold_signature_words(std::span<const std::uint64_t> words,
                                          std::uint64_t start = SIGNATURE_FOLD_START) {
  std::uint64_t h = start;
  for (std::uint64_t w : words) h = fold_signature_word(h, w);
  return h;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
