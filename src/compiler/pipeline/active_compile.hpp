// A static compile counted as active while it runs on the compile pool.
//
// The counter is raised before the compile pool is obtained and lowered
// exactly once afterwards, also when the compile stops with an error; the
// compile that brings it to zero sweeps the token-set and weight interners
// (so overlapping compiles sweep once, when the last one leaves). The
// dynamic compile path does not count itself.
//
// Callers: `run_in_compile_pool`.
#pragma once

#include <utility>

#include "compiler/pipeline/worker_pools.hpp"
#include "ds/interners.hpp"

namespace quarvel::compiler::pipeline {

template <class Job>
decltype(auto) run_counted_on_compile_pool(Job&& job) {
  ds::ActiveCompileGuard guard;  // raises the counter, releases on unwind
  auto result = run_on_compile_pool(std::forward<Job>(job));
  guard.release();
  return result;
}

}  // namespace quarvel::compiler::pipeline
