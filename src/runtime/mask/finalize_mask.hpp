// Finalization of a queue fill: the internal-token set collected by the
// queue becomes the caller's vocabulary mask, and the last-mask cache is
// updated.
//
// Before converting the whole set it tries the previous mask of the state:
// an unchanged set copies the previous words and only re-keys the cache; a
// set whose difference from the previous one is far cheaper to replay than
// a full conversion (savings above 2048 sparse entries and an estimate below
// half the full cost) copies the previous words and replays the difference.
// Every way writes the same words: an internal token's vocabulary set is
// fixed, and the sets of two internal tokens are disjoint.
//
// Users: the queue route (fill_queue.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "runtime/mask/profile.hpp"
#include "runtime/mask/switches.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

struct CollectedTokens {
  std::span<const std::uint64_t> dense;
  bool direct_buf_used = false;
  bool direct_buf_possible = true;
};

// `words` are all zero on entry. `profile` null when no profile is active.
void finalize_queue_mask(const RuntimeState& state, const CollectedTokens& collected, std::span<std::uint32_t> words,
                         MaskProfile* profile, bool delta_statistics);

// The estimated sparse-entry cost of replaying the difference between two
// internal-token sets; exposed for the tests of the replay rule.
struct DeltaEstimate {
  std::uint64_t added_cost = 0, removed_cost = 0, added_bits = 0, removed_bits = 0, unchanged_words = 0,
                unchanged_bits = 0;
};
DeltaEstimate estimate_delta(const Constraint& record, std::span<const std::uint64_t> previous,
                             std::span<const std::uint64_t> next);
bool delta_replay_pays(std::uint64_t estimated_cost, std::uint64_t scratch_cost);

// The inner profile line of a profiled queue fill.
void write_inner_profile_line(const Constraint& record, const MaskProfile& profile, MaskQueueMode mode);

}  // namespace quarvel::runtime::mask
