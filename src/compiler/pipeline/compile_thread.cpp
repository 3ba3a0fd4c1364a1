#include "compiler/pipeline/compile_thread.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quarvel::compiler::pipeline {
namespace {

// A thread with the compile stack, kept for later compiles once its job is
// done: a thread started per compile, with its stack mapped and its
// allocator heap torn down at its exit, cost about a tenth of a p50 schema's
// compile, and its first allocations paid for fresh pages again.
struct CompileWorker {
  std::mutex mutex;
  // Wakes the worker for a job and the caller when the job is done.
  std::condition_variable wake;
  const std::function<void()>* job = nullptr;
  bool done = false;
};

// The workers waiting for a job. Neither the list nor a worker is ever
// destroyed: workers wait on their own members until the process ends, so
// none may go away at static destruction.
struct IdleWorkers {
  std::mutex mutex;
  std::vector<CompileWorker*> idle;
};

IdleWorkers* g_idle = nullptr;

// A forked child has none of the parent's threads (and the list's mutex may
// have been held by one of them): it starts from an empty list of its own.
void forget_workers_in_child() { g_idle = new IdleWorkers; }

IdleWorkers& idle_workers() {
  static const bool registered = [] {
    g_idle = new IdleWorkers;
    pthread_atfork(nullptr, nullptr, &forget_workers_in_child);
    return true;
  }();
  (void)registered;
  return *g_idle;
}

// The pages of this thread's stack below the caller's frame go back to the
// system after each job: a deep grammar commits stack that a thread started
// per compile gave back at its exit, and a kept thread would hold it.
void release_stack_below(const void* frame) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t margin = std::uintptr_t{64} << 10;
  const auto from = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  const auto here = reinterpret_cast<std::uintptr_t>(frame);
  if (here < from + margin) return;
  const std::uintptr_t to = (here - margin) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void* worker_loop(void* argument) {
  auto* worker = static_cast<CompileWorker*>(argument);
  std::unique_lock<std::mutex> lock(worker->mutex);
  for (;;) {
    worker->wake.wait(lock, [&] { return worker->job != nullptr; });
    const std::function<void()>* job = worker->job;
    lock.unlock();
    (*job)();
    release_stack_below(&job);
    lock.lock();
    worker->job = nullptr;
    worker->done = true;
    worker->wake.notify_all();
  }
}

CompileWorker* start_worker() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  auto* worker = new CompileWorker;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kCompileStackBytes) == 0 &&
                       pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attributes, &worker_loop, worker) == 0;
  pthread_attr_destroy(&attributes);
  if (started) return worker;
  delete worker;
  return nullptr;
}

CompileWorker* take_idle_worker() {
  IdleWorkers& workers = idle_workers();
  std::lock_guard<std::mutex> lock(workers.mutex);
  if (workers.idle.empty()) return nullptr;
  CompileWorker* worker = workers.idle.back();
  workers.idle.pop_back();
  return worker;
}

// A worker the list has no room for stays parked: the job is done either way.
void return_idle_worker(CompileWorker* worker) {
  IdleWorkers& workers = idle_workers();
  std::lock_guard<std::mutex> lock(workers.mutex);
  try {
    workers.idle.push_back(worker);
  } catch (...) {
  }
}

}  // namespace

bool run_on_compile_stack(const std::function<void()>& job) {
  CompileWorker* worker = take_idle_worker();
  if (worker == nullptr) worker = start_worker();
  if (worker == nullptr) return false;
  {
    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->done = false;
    worker->job = &job;
    worker->wake.notify_all();
    worker->wake.wait(lock, [&] { return worker->done; });
  }
  return_idle_worker(worker);
  return true;
}

}  // namespace quarvel::compiler::pipeline
