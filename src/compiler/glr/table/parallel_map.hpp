// Order-keeping parallel map on the compile pool: result i is f(i) whatever
// the pool size, so callers that intern results in index order stay
// deterministic. A null pool runs on the calling thread. Exceptions thrown
// by f (internal stops) reach the caller.
#pragma once

#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/task_arena.h>

#include "platform/parallel.hpp"

namespace quarvel::compiler::glr {

template <typename T, typename F>
std::vector<T> ordered_parallel_map(tbb::task_arena* pool, std::size_t n, F&& f) {
  std::vector<T> results(n);
  if (pool == nullptr || n < 2) {
    for (std::size_t i = 0; i < n; ++i) results[i] = f(i);
    return results;
  }
  pool->execute([&] {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) results[i] = f(i);
    });
  });
  return results;
}

// f(i) for every i in [0, n), each index by exactly one worker.
template <typename F>
void parallel_for_each_index(tbb::task_arena* pool, std::size_t n, F&& f) {
  if (pool == nullptr || n < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  pool->execute([&] {
    platform::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) f(i);
    });
  });
}

}  // namespace quarvel::compiler::glr
