// The queue route of a static fill: the general way to the mask, for any
// live parse.
//
// Seeding splits each tokenizer state's stacks by top value into weighted
// stacks with their initial accumulator lists, applies the weights that
// hold before any label is read (the start state's final weight, then
// `parser_top_accept` of the top value) and moves them along the start
// state's transitions. The loop pops items deepest first, applies the final
// weight of the item's state and moves every top value's stacks along its
// transition. Every weight met ORs the tokens still in a stack's accumulator
// into one internal-token set, which finalization converts.
//
// Users: the dispatcher (entry.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/mask/profile.hpp"
#include "runtime/mask/switches.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

// `mode` is the process's queue mode (the dispatcher passes the switch).
std::optional<MaskProfile> fill_mask_queue(const RuntimeState& state, std::span<std::uint32_t> words,
                                           bool profile_requested, std::optional<MaskClock::time_point> start,
                                           MaskQueueMode mode);

}  // namespace quarvel::runtime::mask
