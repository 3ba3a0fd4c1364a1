// The common result of every terminal-path strategy, its witness record, the
// per-terminal classification codes, and the recording of the boundaries
// found at one split of one token.
//
// `two_plus` holds T bits; witness slot t keeps the first witness (tokens in
// ascending id order) that names t as either terminal; slots are only ever
// filled, never replaced. A recorded pair (h, u) makes both two-plus and puts
// u into the successor mask, from which the candidate-DFA strategy continues
// chains of boundaries inside one token.
//
// Callers: the classification, its strategies and references.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

enum class TerminalPathClass : std::uint8_t { Untouched = 0, L1 = 1, L2P = 2 };

struct TerminalBoundaryWitness {
  std::uint32_t token_id = 0;
  std::string token_bytes;
  std::uint64_t split_position = 0;
  std::uint64_t terminal_1 = 0;
  std::uint64_t terminal_2 = 0;
  friend bool operator==(const TerminalBoundaryWitness&, const TerminalBoundaryWitness&) = default;
};

using WitnessSlots = std::vector<std::optional<TerminalBoundaryWitness>>;

struct TerminalPathResult {
  ds::BitSet two_plus;
  WitnessSlots witnesses;
};

TerminalPathResult empty_terminal_path_result(std::uint64_t num_terminals);

// "TerminalBoundaryWitness { token_id: .., token_bytes: [..], split_position: .., terminal_1: .., terminal_2: .. }"
std::string witness_debug(const TerminalBoundaryWitness& witness);

struct WitnessSink {
  WitnessSlots& slots;
  std::string_view token_bytes;
  std::uint32_t token_id = 0;
  std::uint64_t split_position = 0;
};

// E and S are `row_words` words each; `allowed` has one row of `row_words`
// words per terminal index; indices at or beyond `n` are passed over.
std::uint64_t record_boundary_pairs(std::span<const std::uint64_t> ending, std::span<const std::uint64_t> starting,
                                    std::span<const std::uint64_t> allowed, std::size_t row_words, std::size_t n,
                                    std::span<std::uint64_t> two_plus, std::span<std::uint64_t> successor_mask,
                                    WitnessSink* sink);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
