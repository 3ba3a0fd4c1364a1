/*
 * Holds the process-wide sweep counters and the count of active compiles, and ties them together:
 * the finish that takes the compile count from one to zero sweeps both interners and resets their
 * bookkeeping.
 */
#include "ds/interners.hpp"

#include "ds/internal/interner_state.hpp"

namespace quarvel::ds {
namespace internal {

// Never destroyed: interning may still run while statics are torn down.
SweepBookkeeping& token_set_sweep_bookkeeping() {
  static auto* book = new SweepBookkeeping;
  return *book;
}
SweepBookkeeping& weight_sweep_bookkeeping() {
  static auto* book = new SweepBookkeeping;
  return *book;
}
std::atomic<std::uint64_t>& active_compile_counter() {
  static auto* counter = new std::atomic<std::uint64_t>(0);
  return *counter;
}

}  // namespace internal

void clear_stale_weights_impl() {
  sweep_stale_token_set_entries();
  sweep_stale_weight_entries();
  auto& ts = internal::token_set_sweep_bookkeeping();
  auto& w = internal::weight_sweep_bookkeeping();
  ts.inserts_since_sweep.store(0);
  w.inserts_since_sweep.store(0);
  ts.sweep_running.store(0);
  w.sweep_running.store(0);
}

void active_compile_started() { internal::active_compile_counter().fetch_add(1); }

void active_compile_finished() {
  auto& counter = internal::active_compile_counter();
  // With two compiles active, the first finish swaps 2 for 1 and sweeps nothing; the second swaps
  // 1 for 0 and sweeps. A failed exchange reloads `before`, so the loop retries with the current
  // count or stops at zero.
  std::uint64_t before = counter.load();
  // Never wrap below zero: an unmatched finish is ignored.
  while (before != 0 && !counter.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 1) clear_stale_weights_impl();
}

std::uint64_t active_compile_count() { return internal::active_compile_counter().load(); }

// The two interners are read one after the other, so under concurrent interning the figures need
// not belong to a single moment.
InternerCounts interner_counts() {
  InternerCounts c;
  auto ts = internal::token_set_interner_counts();
  auto w = internal::weight_interner_counts();
  c.token_set_entries = ts.entries;
  c.live_token_set_entries = ts.live;
  c.weight_buckets = w.buckets;
  c.weight_entries = w.entries;
  c.live_weight_entries = w.live;
  return c;
}

std::uint64_t token_set_inserts_since_sweep() {
  return internal::token_set_sweep_bookkeeping().inserts_since_sweep.load();
}
std::uint64_t weight_inserts_since_sweep() {
  return internal::weight_sweep_bookkeeping().inserts_since_sweep.load();
}

}  // namespace quarvel::ds
