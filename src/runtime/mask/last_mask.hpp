// The last-mask cache and the mask scratch of a state, and their locks.
//
// The cache holds the last mask written for the state under the commit
// counter it was computed at; a lookup copies it only while the counter has
// not moved. The scratch lends its vectors to one route at a time: a route
// moves a vector out (leaving an empty one behind, no allocation), owns it
// while it computes, and moves it back. The locks guard only these moves,
// lookups and stores; no route computes while holding one, and the two are
// never held together.
//
// Both locks mark themselves failed when an exception leaves a section that
// holds them; every later attempt to take a failed lock is an internal stop,
// so a half-written cache is never read.
//
// Users: the mask entry points, the direct route, the queue and its
// finalization, rollback.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "runtime/state.hpp"

namespace quarvel::runtime::mask {

class MarkedLock {
 public:
  explicit MarkedLock(FailureMarkingMutex& m);
  ~MarkedLock();
  MarkedLock(const MarkedLock&) = delete;
  MarkedLock& operator=(const MarkedLock&) = delete;

 private:
  FailureMarkingMutex& m_;
  int exceptions_at_entry_;
};

// Copies the cached words into buffer[0..W) when the cache is current.
bool last_mask_cache_lookup(const RuntimeState& state, std::span<std::uint32_t> buffer);
bool last_mask_is_current(const RuntimeState& state);
void store_last_mask(const RuntimeState& state, std::span<const std::uint32_t> words);
void store_last_mask_and_dense(const RuntimeState& state, std::span<const std::uint32_t> words,
                               std::span<const std::uint64_t> dense);

// The direct route's reuse of the cached words: when the direct route
// stored them from paths equal to `paths`, copies them into `words`,
// re-keys the cache to the current counter and returns true.
bool reuse_direct_mask(const RuntimeState& state, const ds::gss::StackPathOutput& paths,
                       std::span<std::uint32_t> words);
// Marks the words just stored as the direct route's mask of `paths`.
void remember_direct_paths(const RuntimeState& state, const ds::gss::StackPathOutput& paths);

// Runs f(cache) under the last-mask lock (finalization's compare, copy and
// re-key).
template <typename F>
auto with_last_mask(const RuntimeState& state, F&& f) {
  MarkedLock lock(state.last_mask_mutex);
  return f(state.last_mask);
}

std::vector<std::uint64_t> take_scratch_dense(const RuntimeState& state);
void return_scratch_dense(const RuntimeState& state, std::vector<std::uint64_t> dense);
std::vector<std::uint32_t> take_scratch_conversion(const RuntimeState& state);
void release_mask_scratch(const RuntimeState& state, std::vector<std::uint64_t> dense,
                          std::vector<std::uint32_t> conversion);

// Every scratch vector at once, under one lock each way.
MaskScratch take_mask_scratch(const RuntimeState& state);
void return_mask_scratch(const RuntimeState& state, MaskScratch scratch);

// Rollback of one token or more: the cache empties, then the scratch.
void reset_last_mask_and_scratch(RuntimeState& state);

}  // namespace quarvel::runtime::mask
