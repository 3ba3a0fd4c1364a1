// The profile record of one static mask fill: 76 unsigned counters in a
// fixed order (the order of the `fill_mask_profiled` dict and of the inner
// profile line), all 0 unless a step of the fill set them. Durations are
// nanoseconds of the monotonic clock. `dense_complement_path_used` is a flag
// kept as 0 or 1.
//
// Users: the dispatcher, the queue and its finalization, the Python layer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Collects counters and durations for one mask fill in a flat array whose layout comes from a
// single macro list. The list is expanded twice, into the enum that indexes the array and into the
// table of names, so a field's position and its name cannot drift apart. Code that measures either
// adds to a field directly or puts a ProfileTimer in a scope, and a null profile makes the timer
// idle. Moving an entry changes both its index and its place in the output.
#define QUARVEL_MASK_PROFILE_FIELDS(X)                                                                          \
  X(total_ns) X(cache_hit) X(single_path_direct) X(seed_decompose_ns) X(queue_pop_ns) X(loop_decompose_ns)       \
  X(loop_decompose_callback_ns) X(transition_lookup_ns) X(transition_apply_ns) X(transition_apply_intersect_ns) \
  X(transition_apply_gss_ns) X(token_accumulation_ns) X(enqueue_merge_ns) X(queue_lookup_ns) X(queue_merge_ns)  \
  X(queue_insert_ns) X(queue_fuse_ns) X(finalize_ns) X(finalize_zero_ns) X(finalize_dense_to_buf_ns)            \
  X(finalize_cache_ns) X(delta_prev_available) X(delta_added_bits) X(delta_removed_bits)                        \
  X(delta_unchanged_words) X(delta_unchanged_bits) X(delta_added_cost) X(delta_removed_cost)                    \
  X(delta_copy_cost_words) X(delta_scratch_estimated_cost) X(delta_estimated_cost) X(delta_estimated_savings)    \
  X(delta_used_seed) X(delta_added_word_group_hits) X(delta_added_word_group_entries)                           \
  X(delta_removed_word_group_hits) X(delta_removed_word_group_entries) X(delta_added_byte_group_hits)           \
  X(delta_added_byte_group_entries) X(delta_removed_byte_group_hits) X(delta_removed_byte_group_entries)        \
  X(delta_added_token_iterations) X(delta_added_token_entries) X(delta_removed_token_iterations)                \
  X(delta_removed_token_entries) X(finalize_equal_dense_copy_seed) X(finalize_delta_replay)                     \
  X(finalize_scratch_rebuild) X(dense_words_visited) X(dense_complement_path_used)                              \
  X(dense_normal_full_word_hits) X(dense_normal_group_complement_hits) X(dense_complement_full_word_hits)       \
  X(dense_complement_full_byte_groups) X(dense_complement_full_nibble_groups) X(dense_complement_remaining_bits) \
  X(dense_normal_token_iterations) X(dense_complement_token_iterations) X(dense_normal_sparse_entries)          \
  X(dense_normal_group_complement_sparse_entries) X(dense_complement_sparse_entries)                            \
  X(dense_complement_heavy_dense_clears) X(dense_complement_max_sparse_span) X(dense_group_or_sparse_entries)    \
  X(dense_group_andnot_sparse_entries) X(enqueue_calls) X(merge_hits) X(insert_without_merge_count)             \
  X(fuse_calls) X(fuse_changed_depth) X(stale_schedule_skips) X(popped_items) X(seed_decompose_callbacks)       \
  X(loop_decompose_callbacks) X(parser_dwa_transitions_enqueued) X(other_ns)

namespace quarvel::runtime::mask {

// The enumerators number themselves from 0 in list order, so total_ns is 0 and cache_hit is 1, and
// the trailing count equals the number of fields. It is a size, not a valid index.
enum class ProfileField : std::size_t {
#define QUARVEL_PROFILE_ENUM(name) name,
  QUARVEL_MASK_PROFILE_FIELDS(QUARVEL_PROFILE_ENUM)
#undef QUARVEL_PROFILE_ENUM
      count
};

inline constexpr std::size_t MASK_PROFILE_FIELD_COUNT = static_cast<std::size_t>(ProfileField::count);
// Catches an entry added or dropped by accident, but not two entries that swap places.
static_assert(MASK_PROFILE_FIELD_COUNT == 76);

// Stringizes the same list, so entry i names values[i]; entry 2, for example, is
// "single_path_direct".
inline constexpr std::array<std::string_view, MASK_PROFILE_FIELD_COUNT> MASK_PROFILE_FIELD_NAMES = {
#define QUARVEL_PROFILE_NAME(name) #name,
    QUARVEL_MASK_PROFILE_FIELDS(QUARVEL_PROFILE_NAME)
#undef QUARVEL_PROFILE_NAME
};

struct MaskProfile {
  std::array<std::uint64_t, MASK_PROFILE_FIELD_COUNT> values{};
  // Unchecked: passing ProfileField::count would reach one past the end of the array.
  std::uint64_t& operator[](ProfileField f) { return values[static_cast<std::size_t>(f)]; }
  std::uint64_t operator[](ProfileField f) const { return values[static_cast<std::size_t>(f)]; }
};

using MaskClock = std::chrono::steady_clock;
inline std::uint64_t elapsed_ns(MaskClock::time_point since) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(MaskClock::now() - since).count();
  // A negative difference would wrap to a huge unsigned number, so it becomes 0.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}
// Clamps at zero instead of wrapping: 8 and 5 give 3, 5 and 8 give 0. Separately measured parts
// can thus be taken from a total even when they exceed it.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Adds the time of a scope to a field when a profile is active.
class ProfileTimer {
 public:
  // With a null profile the clock is not read at all, so an idle timer costs next to nothing.
  // Otherwise the profile must outlive the timer, which writes to it on destruction.
  ProfileTimer(MaskProfile* profile, ProfileField field)
      : profile_(profile), field_(field), start_(profile ? MaskClock::now() : MaskClock::time_point()) {}
  ~ProfileTimer() {
    // Adds rather than assigns, so repeated scopes sum up; nested timers on one field would count
    // the inner time twice.
    if (profile_) (*profile_)[field_] += elapsed_ns(start_);
  }
  // A copy would add the same scope to the field a second time.
  ProfileTimer(const ProfileTimer&) = delete;
  ProfileTimer& operator=(const ProfileTimer&) = delete;

 private:
  MaskProfile* profile_;
  ProfileField field_;
  MaskClock::time_point start_;
};

}  // namespace quarvel::runtime::mask
