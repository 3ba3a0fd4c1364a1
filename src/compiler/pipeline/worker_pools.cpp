#include "compiler/pipeline/worker_pools.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_scheduler_observer.h>

#include "compiler/pipeline/env_flag.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

constexpr std::size_t kLinuxThreadNameBytes = 15;

// One entry per arena the thread is inside, innermost last. Entries and
// exits nest, but an exit removes its own pool's last entry in case they
// ever do not.
//
// The records are written by the scheduler's entry and exit callbacks, which
// run inside the pool library where an exception ends the process; so they
// never allocate: a fixed array of entries, the slot instead of the full name
// (which is built on demand), and the names handed to the operating system
// in fixed buffers. A thread is inside at most one arena per pool, so the
// array outgrows the pools only if they ever nest in a new way; entries past
// its end are then not recorded.
struct PoolMembership {
  const WorkerPool* pool = nullptr;
  int slot = -1;
  bool renamed = false;
  char previous_os_name[kLinuxThreadNameBytes + 1] = {};
};
constexpr std::size_t kMaxMemberships = 8;
thread_local PoolMembership t_memberships[kMaxMemberships];
thread_local std::size_t t_membership_count = 0;
// The full name of a thread of the pools' own making (the keepalive).
thread_local std::string t_own_name;

std::span<const PoolMembership> memberships() { return {t_memberships, t_membership_count}; }

void set_os_name(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

void set_os_name(std::string_view full_name) { set_os_name(os_thread_name(full_name).c_str()); }

std::optional<unsigned> to_thread_count(std::uint64_t value) {
  if (value == 0 || value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<unsigned>(value);
}

std::optional<std::string> setting(std::string_view name) { return platform::read_setting(name); }

// A pool of `size` threads, or null when there is none or the build fails.
WorkerPool* build_pool(std::string name_prefix, std::optional<unsigned> size) {
  if (!size) return nullptr;
  try {
    auto* pool = new WorkerPool(std::move(name_prefix), *size);
    pool->arena().initialize();
    return pool;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

class WorkerPool::Observer : public tbb::task_scheduler_observer {
 public:
  Observer(tbb::task_arena& arena, const WorkerPool& pool) : tbb::task_scheduler_observer(arena), pool_(pool) {
    observe(true);
  }
  ~Observer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) noexcept override {
    if (t_membership_count == kMaxMemberships) return;
    PoolMembership& entry = t_memberships[t_membership_count];
    entry = PoolMembership{};
    entry.pool = &pool_;
    entry.slot = tbb::this_task_arena::current_thread_index();
    // Only the pool's own workers take its name; a caller waiting inside
    // the arena keeps the name it has.
    char name[kLinuxThreadNameBytes + 1];
    if (is_worker && pool_.os_worker_name(entry.slot, name) &&
        pthread_getname_np(pthread_self(), entry.previous_os_name, sizeof entry.previous_os_name) == 0) {
      entry.renamed = true;
      set_os_name(name);
    }
    ++t_membership_count;
  }

  void on_scheduler_exit(bool) noexcept override {
    for (std::size_t i = t_membership_count; i-- > 0;) {
      if (t_memberships[i].pool != &pool_) continue;
      if (t_memberships[i].renamed) set_os_name(t_memberships[i].previous_os_name);
      std::copy(t_memberships + i + 1, t_memberships + t_membership_count, t_memberships + i);
      --t_membership_count;
      return;
    }
  }

 private:
  const WorkerPool& pool_;
};

WorkerPool::WorkerPool(std::string name_prefix, unsigned thread_count)
    : name_prefix_(std::move(name_prefix)),
      thread_count_(thread_count),
      arena_(static_cast<int>(thread_count), 1),
      observer_(std::make_unique<Observer>(arena_, *this)) {}

WorkerPool::~WorkerPool() = default;

std::string WorkerPool::worker_name(unsigned index) const {
  if (name_prefix_.empty()) return {};
  return name_prefix_ + std::to_string(index);
}

bool WorkerPool::os_worker_name(int slot, char (&name)[16]) const noexcept {
  if (name_prefix_.empty() || slot < 0) return false;
  // snprintf keeps the first 15 bytes, as os_thread_name does.
  std::snprintf(name, sizeof name, "%s%d", name_prefix_.c_str(), slot);
  return true;
}

bool WorkerPool::current_thread_is_worker() const {
  auto all = memberships();
  return std::any_of(all.begin(), all.end(), [this](const PoolMembership& m) { return m.pool == this; });
}

const WorkerPool* current_worker_pool() {
  return t_membership_count == 0 ? nullptr : t_memberships[t_membership_count - 1].pool;
}

std::string current_worker_thread_name() {
  for (std::size_t i = t_membership_count; i-- > 0;) {
    const PoolMembership& m = t_memberships[i];
    if (m.renamed) return m.pool->worker_name(static_cast<unsigned>(m.slot));
  }
  return t_own_name;
}

unsigned current_pool_thread_count() {
  if (const WorkerPool* pool = current_worker_pool()) return pool->thread_count();
  return static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

std::string os_thread_name(std::string_view full_name) {
  return std::string(full_name.substr(0, std::min(full_name.size(), kLinuxThreadNameBytes)));
}

std::optional<unsigned> compile_pool_size(const std::optional<std::string>& compile_threads,
                                          const std::optional<std::string>& library_threads,
                                          std::optional<unsigned> hardware) {
  if (auto n = parse_thread_count(compile_threads); n && *n > 0) return to_thread_count(*n);
  if (auto n = parse_thread_count(library_threads); n && *n > 0) return std::nullopt;
  if (!hardware || *hardware <= 1) return std::nullopt;
  return std::min(*hardware, 8u);
}

std::optional<unsigned> compaction_pool_size(const std::optional<std::string>& compaction_threads,
                                             std::optional<unsigned> hardware) {
  auto n = parse_thread_count(compaction_threads);
  if (n && *n == 1) return std::nullopt;
  if (n && *n >= 2) return to_thread_count(*n);
  if (!hardware || *hardware <= 1) return std::nullopt;
  return std::min(*hardware, 16u);
}

std::optional<unsigned> ti_pool_size(const std::optional<std::string>& ti_threads) {
  auto n = parse_thread_count(ti_threads);
  if (!n || *n < 2) return std::nullopt;
  return to_thread_count(*n);
}

bool keepalive_requested(const std::optional<std::string>& keepalive) { return set_and_not_zero(keepalive); }

std::optional<unsigned> hardware_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned reported = std::thread::hardware_concurrency();
  if (reported == 0) return std::nullopt;
  return reported;
}

std::optional<unsigned> compile_thread_count() {
  static const std::optional<unsigned> count = compile_pool_size(
      setting("QUARVEL_COMPILE_THREADS"), setting(kPoolLibraryThreadsVariable), hardware_thread_count());
  return count;
}

void init_compile_pool() { (void)compile_thread_count(); }

WorkerPool* compile_pool() {
  static WorkerPool* const pool = (platform::start_library_threads(), build_pool(std::string(), compile_thread_count()));
  return pool;
}

WorkerPool* compaction_pool() {
  static WorkerPool* const pool = (platform::start_library_threads(), build_pool(
      "quarvel-compact-", compaction_pool_size(setting("QUARVEL_COMPACTION_THREADS"), hardware_thread_count())));
  return pool;
}

WorkerPool* ti_pool() {
  static WorkerPool* const pool =
      (platform::start_library_threads(), build_pool("ti-cert-", ti_pool_size(setting("QUARVEL_TI_PARALLEL_THREADS"))));
  return pool;
}

namespace detail {

tbb::task_arena& serial_compile_arena() {
  // One slot, the caller's: no worker ever joins it.
  thread_local tbb::task_arena arena(1, 1);
  return arena;
}

bool& in_serial_compile() {
  thread_local bool inside = false;
  return inside;
}

}  // namespace detail

void start_ti_keepalive(WorkerPool& ti) {
  static std::once_flag once;
  std::call_once(once, [&ti] {
    if (!keepalive_requested(setting("QUARVEL_TI_PARALLEL_KEEPALIVE"))) return;
    WorkerPool* pool = &ti;
    const int n = static_cast<int>(ti.thread_count());
    try {
      std::thread keepalive([pool, n] {
        t_own_name = "ti-cert-keepalive";
        set_os_name(t_own_name);
        for (;;) {
          // Keeping the threads busy is worth nothing once tasks cannot be
          // allocated; the next round tries again.
          try {
            pool->arena().execute([n] { tbb::parallel_for(0, n, [](int) {}); });
          } catch (...) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      keepalive.detach();
    } catch (...) {
      // No keepalive when the thread cannot be spawned.
    }
  });
}

}  // namespace quarvel::compiler::pipeline
