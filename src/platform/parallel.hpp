// The parallel loops, joins and sorts of the code base: oneTBB's, made safe
// against a sibling that fails.
//
// oneTBB runs a nested algorithm in a context bound to its caller's. When a
// task of an enclosing group throws (std::bad_alloc under an address-space
// limit), the group is cancelled and so is every algorithm nested in its
// other tasks: their chunks that had not started never run, and the
// algorithm returns normally with the results it was to fill unwritten. The
// task around it would go on and read them (a null weight, a half-sorted
// list). The same silent return happens when oneTBB cannot allocate the
// record of a task's exception: the group is cancelled with nothing to
// rethrow.
//
// Every algorithm here runs in a context of its own and throws instead of
// returning when that context was cancelled. Nothing in the code base cancels
// a group on purpose, so a cancellation always comes from a failure: either
// one that an enclosing group already carries (it keeps its first exception
// and drops this one) or one whose record could not be allocated. The
// exception is therefore std::bad_alloc, which becomes MemoryError at the
// module boundary.
#pragma once

#include <new>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task.h>
#include <tbb/task_group.h>

namespace quarvel::platform {

// Starts the pool library's worker threads, once per process; the pools and
// the first parallel algorithm call it before they use the library. Never
// throws: a thread that cannot start leaves the library capped to those that
// did.
void start_library_threads() noexcept;

// Has the library's idle workers wake and look for work, without waiting
// for them. A worker that has gone to sleep takes longer to come back than
// a load's parallel steps take to run, and the first step paid that wake;
// a caller that reaches its first parallel step only after a stretch of
// its own (a load reads its leading fields first) calls this at its start,
// so that the workers wake beside that stretch. Never throws; does nothing
// where the library runs on the calling thread alone.
void wake_library_threads() noexcept;

// The algorithm's own context tells of a failure whose record was lost; the
// caller's (checked too, since a cancellation reaches a nested context only
// once it is bound) of a sibling's failure.
inline void throw_if_cancelled(tbb::task_group_context& context) {
  tbb::task_group_context* caller = tbb::task::current_context();
  if (context.is_group_execution_cancelled() || (caller != nullptr && caller->is_group_execution_cancelled())) {
    throw std::bad_alloc();
  }
}

template <class Range, class Body>
void parallel_for(const Range& range, const Body& body) {
  start_library_threads();
  tbb::task_group_context context;
  tbb::parallel_for(range, body, context);
  throw_if_cancelled(context);
}

// Split down to the range's grain, for jobs whose costs differ by orders of
// magnitude (a run of costly neighbours is then not left to one thread).
template <class Range, class Body>
void parallel_for(const Range& range, const Body& body, const tbb::simple_partitioner& partitioner) {
  start_library_threads();
  tbb::task_group_context context;
  tbb::parallel_for(range, body, partitioner, context);
  throw_if_cancelled(context);
}

template <class Index, class Function>
void parallel_for(Index first, Index last, const Function& f) {
  start_library_threads();
  tbb::task_group_context context;
  tbb::parallel_for(first, last, f, context);
  throw_if_cancelled(context);
}

template <class... Functions>
void parallel_invoke(Functions&&... functions) {
  start_library_threads();
  tbb::task_group_context context;
  tbb::parallel_invoke(std::forward<Functions>(functions)..., context);
  throw_if_cancelled(context);
}

// A task group's wait, with the same rule: a group cancelled from outside
// (or whose exception was lost) throws instead of returning.
inline void wait_all(tbb::task_group& group) {
  tbb::task_group_context* caller = tbb::task::current_context();
  if (group.wait() == tbb::task_group_status::canceled ||
      (caller != nullptr && caller->is_group_execution_cancelled())) {
    throw std::bad_alloc();
  }
}

// The sort takes no context of its own; it runs as the one task of a group
// whose context its inner loops bind to.
template <class Iterator, class Compare>
void parallel_sort(Iterator begin, Iterator end, const Compare& compare) {
  start_library_threads();
  tbb::task_group_context context;
  tbb::task_group group(context);
  group.run_and_wait([&] { tbb::parallel_sort(begin, end, compare); });
  throw_if_cancelled(context);
}

}  // namespace quarvel::platform
