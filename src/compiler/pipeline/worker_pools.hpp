// The process-wide worker pools of compilation and the rule for running a
// compile on the compile pool.
//
// Three pools, each a oneTBB arena built lazily and once under a once-guard
// from the environment as it is at that first use, never rebuilt and never
// shut down:
// - the compile pool (`QUARVEL_COMPILE_THREADS`, else none when the pool
//   library's own thread-count variable is positive, else the hardware
//   threads capped at 8; none on a one-thread machine); its threads carry no
//   name;
// - the compaction pool (`QUARVEL_COMPACTION_THREADS`: 1 = none, 2+ = that
//   many, else the hardware threads capped at 16), threads named
//   "quarvel-compact-N";
// - the terminal-interchangeability pool (`QUARVEL_TI_PARALLEL_THREADS`, 2 or
//   more, no hardware default), threads named "ti-cert-N", with an optional
//   keepalive thread "ti-cert-keepalive".
// A pool that is not configured, or whose build fails, is absent; work then
// runs on the calling thread or the pool it already runs in.
//
// oneTBB shares one set of worker threads between arenas, so a pool is a
// concurrency limit plus an identity: a thread learns that it works for a
// pool when it enters that pool's arena, and takes the pool's thread name
// for as long as it stays. Linux keeps at most 15 bytes of a thread name;
// the full name stays in the pool's records (`current_worker_thread_name`).
//
// Callers: the compile entries, the dynamic compile, the compaction planner,
// the certification stages and module initialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tbb/task_arena.h>

namespace quarvel::compiler::pipeline {

class WorkerPool {
 public:
  // An empty `name_prefix` leaves the threads unnamed.
  WorkerPool(std::string name_prefix, unsigned thread_count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned thread_count() const { return thread_count_; }
  // The full name a worker in slot `index` carries; empty when unnamed.
  std::string worker_name(unsigned index) const;
  // True while the calling thread works inside this pool's arena.
  bool current_thread_is_worker() const;
  tbb::task_arena& arena() { return arena_; }

  // Runs `job` on this pool and returns its result: directly when the
  // caller already works for the pool, else inside the arena while the
  // caller waits. Exceptions travel back to the caller.
  template <class Job>
  decltype(auto) run(Job&& job) {
    if (current_thread_is_worker()) return std::forward<Job>(job)();
    return arena_.execute(std::forward<Job>(job));
  }

 private:
  class Observer;
  // The name the operating system shows for the worker in `slot` (the first
  // 15 bytes of its full name), written without allocating; false when the
  // pool's threads carry no name.
  bool os_worker_name(int slot, char (&name)[16]) const noexcept;

  std::string name_prefix_;
  unsigned thread_count_;
  tbb::task_arena arena_;
  std::unique_ptr<Observer> observer_;
};

// The innermost pool whose arena the calling thread is in, or none.
const WorkerPool* current_worker_pool();
// The full name the calling thread carries as a pool worker; empty outside
// named pools.
std::string current_worker_thread_name();
// The thread count of the pool the caller works for, else of the global pool.
unsigned current_pool_thread_count();
// The name handed to the operating system: the first 15 bytes.
std::string os_thread_name(std::string_view full_name);

// Pool-size rules over given values (none = unset); `hardware` is the
// number of hardware threads available to the process, none when unknown.
std::optional<unsigned> compile_pool_size(const std::optional<std::string>& compile_threads,
                                          const std::optional<std::string>& library_threads,
                                          std::optional<unsigned> hardware);
std::optional<unsigned> compaction_pool_size(const std::optional<std::string>& compaction_threads,
                                             std::optional<unsigned> hardware);
std::optional<unsigned> ti_pool_size(const std::optional<std::string>& ti_threads);
bool keepalive_requested(const std::optional<std::string>& keepalive);

// The environment variable by which the pool library's global thread count
// is configured; consulted by the compile-pool rule in that role.
inline constexpr std::string_view kPoolLibraryThreadsVariable = "TBB_NUM_THREADS";
std::optional<unsigned> hardware_thread_count();

// The compile pool's thread count, or none when there is no compile pool.
std::optional<unsigned> compile_thread_count();
// Reads the compile pool's settings now (once per process), so that they are
// fixed at import rather than by whichever compile comes first; the pool
// itself and its threads are still made by the first compile.
void init_compile_pool();
// The pools, built on the first call; null when absent.
WorkerPool* compile_pool();
WorkerPool* compaction_pool();
WorkerPool* ti_pool();
// Starts the TI keepalive thread on the first call in the process when
// `QUARVEL_TI_PARALLEL_KEEPALIVE` asks for one; later calls do nothing.
void start_ti_keepalive(WorkerPool& ti);

// The compile pool's arena when the caller works for it, else null: stages
// hand it to the builders that spread their own jobs.
inline tbb::task_arena* compile_arena_of_caller() {
  WorkerPool* pool = compile_pool();
  return pool != nullptr && pool->current_thread_is_worker() ? &pool->arena() : nullptr;
}

// The compile-pool rule: on the compile pool when it exists (directly when
// the caller already works for it), else on the calling thread.
template <class Job>
decltype(auto) run_on_compile_pool(Job&& job) {
  WorkerPool* pool = compile_pool();
  if (pool == nullptr) return std::forward<Job>(job)();
  return pool->run(std::forward<Job>(job));
}

// Small compiles on one thread, large parts spread.
//
// Spread over the pool, a p50 schema's token programs gained nothing: the
// workers woke for loops of a millisecond or less and spun between them, so
// a compile took twice the CPU and, with a few processes compiling side by
// side, two to three times the wall of the same compile on one thread. A
// compile's stage therefore runs on the calling thread alone (its parallel
// loops serial, inside a one-slot arena of the thread's own, so that
// compiles on other threads do not queue behind it), and hands to the
// compile pool only the parts whose work, estimated before their loops,
// passes a bound (`spread_where_large`). Without a compile pool both run the
// job where the caller is; with a one-thread pool (serial already), or for a
// caller that works for the pool, the job runs on the pool as it did before.
// Anywhere but inside `run_compile_serially` the spread runs the job where
// the caller is too, so other callers of the same builders (a load) keep
// their arena.
namespace detail {
tbb::task_arena& serial_compile_arena();
bool& in_serial_compile();
}  // namespace detail

template <class Job>
decltype(auto) run_compile_serially(Job&& job) {
  WorkerPool* pool = compile_pool();
  if (pool == nullptr || detail::in_serial_compile()) return std::forward<Job>(job)();
  if (pool->thread_count() < 2 || pool->current_thread_is_worker()) return pool->run(std::forward<Job>(job));
  struct Mark {
    Mark() { detail::in_serial_compile() = true; }
    ~Mark() { detail::in_serial_compile() = false; }
  };
  return detail::serial_compile_arena().execute([&]() -> decltype(auto) {
    Mark mark;
    return std::forward<Job>(job)();
  });
}

template <class Job>
decltype(auto) spread_where_large(bool large, Job&& job) {
  WorkerPool* pool = compile_pool();
  if (!large || pool == nullptr || !detail::in_serial_compile()) return std::forward<Job>(job)();
  return pool->run(std::forward<Job>(job));
}

}  // namespace quarvel::compiler::pipeline
