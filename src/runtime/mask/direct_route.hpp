// The single-path direct route: for a small live parse, every explicit
// stack is read once from the top down through the parser DWA, without
// weighted stacks or a queue.
//
// It applies to 1 to 16 tokenizer states whose stacks are at most 16
// explicit stacks in all, none deeper than 64 values and 128 values in
// total; a branching stack is enumerated unless
// QUARVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK is on. Anything beyond
// those limits, an empty parser DWA, or an incomplete state whose paths meet
// no final weight hands over to the queue without having stored anything.
// When it decides, the words are written and stored in the last-mask cache
// (with the internal-token set unless some tokens went straight into the
// words, which the set then no longer describes).
//
// Users: the dispatcher (entry.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "ds/gss/accumulator.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

inline constexpr std::size_t DIRECT_MAX_TOKENIZER_STATES = 16;
inline constexpr std::size_t DIRECT_MAX_DEPTH = 64;
inline constexpr std::size_t DIRECT_MAX_PATHS = 16;
inline constexpr std::size_t DIRECT_MAX_TOTAL_LENGTH = 128;

enum class DirectOutcome : unsigned char { Decided, HandOver };

DirectOutcome direct_route_mask(const RuntimeState& state, std::span<std::uint32_t> words);

// Narrows every accumulator by the weight in place, dropping the emptied
// ones; false when none is left.
bool accumulators_intersect_weight(ds::gss::AccumulatorList& list, const ds::Weight& weight,
                                   const ds::gss::TokenSetWordCache* cache);

}  // namespace quarvel::runtime::mask
