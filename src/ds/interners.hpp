// Process-wide lifecycle of the token-set and weight interners: sweeps, the
// sweep bookkeeping and the active-compile counter.
//
// Both interners are sharded maps of weak references, created on first use
// and never destroyed (thread-local caches release their weak references at
// thread exit, which may come after static destruction). Dead entries stay
// until a sweep removes them. Sweeps run:
// - automatically, after every 1024 new records of an interner, while no
//   compile is active (one automatic sweep per interner at a time);
// - for both interners when the last active compile finishes;
// - on request (`clear_stale_weights_impl`).
// A sweep holds one shard lock at a time and never touches a live record.
//
// The compile pipeline brackets each static compile with
// `active_compile_started` / `active_compile_finished` (or the guard below).
#pragma once

#include <cstdint>

namespace quarvel::ds {

// Sweeps (token sets first, then weights, when both are wanted).
void sweep_stale_token_set_entries();
void sweep_stale_weight_entries();
inline void sweep_stale_interner_entries() { sweep_stale_weight_entries(); }

// Sweeps both interners, then zeroes the inserts-since-sweep counters and
// the sweep-running flags. Generations and per-thread caches stay.
void clear_stale_weights_impl();

// The compile counter. While it is above zero no automatic sweep runs and
// no new record is counted; the call that brings it to zero sweeps both
// interners exactly as `clear_stale_weights_impl` does.
void active_compile_started();
void active_compile_finished();
std::uint64_t active_compile_count();

// Raises the counter on construction and lowers it once, on `release()` or
// at destruction (also while unwinding).
class ActiveCompileGuard {
 public:
  ActiveCompileGuard() { active_compile_started(); }
  ActiveCompileGuard(const ActiveCompileGuard&) = delete;
  ActiveCompileGuard& operator=(const ActiveCompileGuard&) = delete;
  ~ActiveCompileGuard() { release(); }
  void release() {
    if (armed_) {
      armed_ = false;
      active_compile_finished();
    }
  }

 private:
  bool armed_ = true;
};

struct InternerCounts {
  std::uint64_t token_set_entries = 0;
  std::uint64_t live_token_set_entries = 0;
  std::uint64_t weight_buckets = 0;
  std::uint64_t weight_entries = 0;
  std::uint64_t live_weight_entries = 0;
};
// Read under shared shard locks, one shard at a time.
InternerCounts interner_counts();

// Sweep bookkeeping, exposed for tests and statistics.
std::uint64_t token_set_inserts_since_sweep();
std::uint64_t weight_inserts_since_sweep();

}  // namespace quarvel::ds
