// Runs a grammar compile (parse, lowering, transforms, tables) on a thread
// of its own with a large stack, so that the caller's stack depth does not
// matter.
//
// Callers may sit on threads with small stacks (a serving thread of 256 KB
// is common), while the front-ends and transforms walk expressions and rule
// graphs recursively to depths that the parsers' and inliners' limits bound
// but that still need more than such a stack. The job runs on a thread
// with `kCompileStackBytes` of stack while the caller waits; its result or
// exception travels back to the caller. The stack is reserved address
// space: only the pages a deep grammar touches are committed, and those
// below the worker's own frame are given back after each job.
//
// Such threads are kept once started, one per compile running at a time,
// and reused by later compiles (a forked child starts its own). When no
// thread is idle and none can be started, the job runs on the calling
// thread.
// Callers: the Python layer's compile entries and the fuzz targets.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarvel::compiler::pipeline {

inline constexpr std::size_t kCompileStackBytes = std::size_t{512} << 20;

// Runs `job` on a thread with a `kCompileStackBytes` stack and waits for it;
// false when no such thread could be started (the job has not run then).
bool run_on_compile_stack(const std::function<void()>& job);

template <class Job>
auto with_compile_stack(Job&& job) -> std::invoke_result_t<Job&> {
  using Result = std::invoke_result_t<Job&>;
  std::exception_ptr stop;
  if constexpr (std::is_void_v<Result>) {
    bool ran = run_on_compile_stack([&] {
      try {
        job();
      } catch (...) {
        stop = std::current_exception();
      }
    });
    if (!ran) return job();
    if (stop) std::rethrow_exception(stop);
  } else {
    std::optional<Result> result;
    bool ran = run_on_compile_stack([&] {
      try {
        result.emplace(job());
      } catch (...) {
        stop = std::current_exception();
      }
    });
    if (!ran) return job();
    if (stop) std::rethrow_exception(stop);
    return std::move(*result);
  }
}

}  // namespace quarvel::compiler::pipeline
