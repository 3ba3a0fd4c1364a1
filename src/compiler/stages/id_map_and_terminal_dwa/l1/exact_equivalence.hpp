// Exact L1 profile equivalence: which query states no token of the
// vocabulary tells apart.
//
// A state's key is, per non-empty first byte b (ascending), the id of the
// profile of (b, its target by b), plus its own signature when the
// vocabulary holds empty tokens. Profiles are computed once per distinct
// (first byte, target) pair by the bucket walk; within one first byte, equal
// profile content is one object and one id, so equal keys mean exactly equal
// behaviour for every token, and different keys mean some token tells the
// states apart. A class's representative is its first query state in input
// order. Rows are grouped by a 64-bit hash with an exact row comparison, so a
// collision never merges classes.
//
// For few query states over a large vocabulary the remaining-horizon
// quotient maps each target to its class at the bucket's remaining depth
// before profiles are computed (the quotient is only ever exact for that
// depth, so classes do not change).
//
// Large buckets split their targets into chunks on a pool of two or more
// threads; the content of every profile, and so every class, is the same
// for every split. The result carries the frozen profiles for reuse by the
// terminal DWA assembly.
//
// Callers: `build_l1` (and the NFA analysis path, over analysis-view states).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_profiles.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

// `signature_ids`: 1-based per analysis state (0 = empty); `signatures`:
// entry 0 the empty signature. `byte_major` may be empty.
L1ExactEquivalence l1_exact_equiv(const OrderedVocab& vocab, std::span<const std::uint64_t> query_states,
                                  std::vector<std::uint32_t> signature_ids,
                                  std::vector<std::vector<std::uint32_t>> signatures, const RawLexerTable& view,
                                  std::span<const std::uint32_t> byte_major, double terminal_signature_ms);

// The step rule of the profiles: none (NO_STATE) from a state that is not
// live, on a missing move, or into a state that is not live; a live target
// is replaced by its entry in `representative_map` when one is given.
std::uint32_t l1_step_target(std::uint32_t state, std::uint8_t byte, std::span<const std::uint32_t> dense,
                             std::span<const std::uint32_t> byte_major, std::span<const std::uint8_t> live,
                             const std::vector<std::uint32_t>* representative_map);

// Whether the remaining-horizon quotient applies to `query_count` states over
// `vocab_size` tokens with `raw_targets` distinct first-byte targets; the
// setting is consulted only when the size conditions hold.
bool remaining_horizon_selected(std::uint64_t query_count, std::uint64_t vocab_size, std::uint64_t raw_targets);
// The size conditions alone (also used by the driver's max-length rule).
bool remaining_horizon_size_condition(std::uint64_t query_count, std::uint64_t vocab_size);

// Row hash of a state key.
std::uint64_t hash_state_key_row(std::span<const std::uint32_t> row);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
