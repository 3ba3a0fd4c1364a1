// How the L1 builders run a list of independent jobs: one after another on
// the calling thread when the pool that runs the compile has one thread,
// else as a parallel loop on that pool. Each job writes only its own result
// slot, so results are always in item order whatever the scheduling.
#pragma once

#include <tbb/blocked_range.h>

#include <chrono>
#include <cstddef>

#include "compiler/pipeline/worker_pools.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

inline bool l1_pool_is_single_threaded() { return pipeline::current_pool_thread_count() <= 1; }

template <class Job>
void run_l1_jobs(std::size_t count, Job&& job) {
  if (count == 0) return;
  if (count == 1 || l1_pool_is_single_threaded()) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  platform::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) job(i);
  });
}

using L1Clock = std::chrono::steady_clock;
inline double l1_ms_since(L1Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(L1Clock::now() - start).count();
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
