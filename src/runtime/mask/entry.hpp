// The front door of static mask computation.
//
// Every fill computes the word count W of the record (largest token id / 32
// + 1; 0 without tokens), refuses a buffer shorter than W (an internal stop,
// nothing written), zeroes the surplus words, copies the cached mask when no
// commit happened since it was stored, and otherwise dispatches: the
// dynamic generator when the record has no possible matches and some side
// map holds terminals for its tokenizer state; else the single-path direct
// route; else the mask queue. Every route leaves the mask current in the
// cache. Under QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE the mask is then
// recomputed by the dynamic generator and a difference is an internal stop
// naming the differing tokens.
//
// A new state computes its first mask at `start` (`prime_last_mask`), so
// the first fill after it is a copy.
//
// Users: the Python state classes, the commit cross-check, the queries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/mask/profile.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

std::uint64_t mask_word_count(const Constraint& record);

void state_fill_mask(const RuntimeState& state, std::span<std::uint32_t> buffer);
std::vector<std::uint32_t> state_compute_mask(const RuntimeState& state);
// 2 when bit 0 of `check_flags` is clear (nothing computed); else the bit.
std::uint8_t mask_contains_token(const RuntimeState& state, std::uint32_t token_id, std::uint8_t check_flags);
MaskProfile state_fill_mask_profiled(const RuntimeState& state, std::span<std::uint32_t> buffer);
std::uint64_t state_fill_mask_timed_ns(const RuntimeState& state, std::span<std::uint32_t> buffer);

void prime_last_mask(const RuntimeState& state);
std::optional<MaskProfile> dispatch_state_mask(const RuntimeState& state, std::span<std::uint32_t> words,
                                               bool profile);
void assert_dynamic_mask_equivalence(const RuntimeState& state, std::span<const std::uint32_t> words);

}  // namespace quarvel::runtime::mask
