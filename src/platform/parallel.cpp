#include "platform/parallel.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

namespace quarvel::platform {
namespace {

// What a thread sets up on first use where a failure cannot be reported: the
// C library allocates this module's thread-local block on the thread's first
// touch of any of its thread-locals (and aborts when it cannot), the C++
// runtime its per-thread exception record on the first throw. A started
// worker sets both up at once, while there is room.
// Volatile, so that the store which makes the block is kept.
thread_local volatile bool t_prepared = false;

void prepare_thread() noexcept {
  t_prepared = true;
  try {
    throw 0;
  } catch (int) {
  }
}

}  // namespace

// oneTBB starts its worker threads when work first asks for them and keeps
// them for the life of the process. A start that fails (an address-space
// limit leaves no room for a stack) is thrown where it happens, and since
// workers start one another that is often a worker thread, which ends the
// process. So every worker is started once, before the first pool or
// parallel algorithm uses the library, and from the calling thread only:
// each round holds the workers started so far busy and asks for exactly one
// more, so no worker has a start to hand on. When a start fails the library
// is capped to the workers it has, so no later work asks for one more; the
// pools then run with fewer threads.
void start_library_threads() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    const int wanted = tbb::info::default_concurrency() - 1;
    if (wanted <= 0) return;
    // Shared with the tasks: one that a worker takes only after the rounds
    // have ended finds it released and returns at once.
    struct Rounds {
      std::atomic<int> started{0};
      std::atomic<bool> release{false};
    };
    std::vector<std::unique_ptr<tbb::task_arena>> arenas;
    std::shared_ptr<Rounds> rounds;
    bool failed = false;
    try {
      rounds = std::make_shared<Rounds>();
      arenas.reserve(static_cast<std::size_t>(wanted));
      for (int i = 0; i < wanted; ++i) {
        auto& arena = arenas.emplace_back(std::make_unique<tbb::task_arena>(1, 0));
        arena->enqueue([rounds] {
          prepare_thread();
          rounds->started.fetch_add(1);
          while (!rounds->release.load()) std::this_thread::yield();
        });
        // A worker that is slow to come ends the rounds without a cap: it
        // was started, and the rest start on demand as before.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (rounds->started.load() <= i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (rounds->started.load() <= i) break;
      }
    } catch (...) {
      failed = true;
    }
    if (rounds == nullptr) return;
    rounds->release.store(true);
    if (failed) {
      try {
        // Kept for the life of the process, like the workers.
        new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                static_cast<std::size_t>(rounds->started.load()) + 1);
      } catch (...) {
      }
    }
    // Each arena lives inside the library until its task has returned.
    arenas.clear();
  });
}

// The woken workers find a loop of empty steps, one per thread, that each
// splits in turn and so wakes the next; once it is done they look for work
// a while before they sleep again. The loop is enqueued so that the caller
// goes on at once. With no worker to run it the library would start one
// for it, which a cap set after a failed start forbids, so then nothing is
// enqueued.
void wake_library_threads() noexcept {
  start_library_threads();
  if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2 ||
      tbb::this_task_arena::max_concurrency() < 2)
    return;
  try {
    tbb::this_task_arena::enqueue([] {
      // An enqueued task has no caller to hand a failure to.
      try {
        tbb::task_group_context context;
        tbb::parallel_for(tbb::blocked_range<int>(0, tbb::this_task_arena::max_concurrency(), 1),
                          [](const tbb::blocked_range<int>&) {}, tbb::simple_partitioner(), context);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace quarvel::platform
