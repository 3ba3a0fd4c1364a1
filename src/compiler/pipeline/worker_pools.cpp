#include "compiler/pipeline/worker_pools.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_scheduler_observer.h>

#include "compiler/pipeline/env_flag.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

constexpr std::size_t kLinuxThreadNameBytes = 15;

// One entry per arena the thread is inside, innermost last. Entries and
// exits nest, but an exit removes its own pool's last entry in case they
// ever do not.
struct PoolMembership {
  const WorkerPool* pool = nullptr;
  std::string full_name;
  std::string previous_os_name;
  bool renamed = false;
};
thread_local std::vector<PoolMembership> t_memberships;
// The full name of a thread of the pools' own making (the keepalive).
thread_local std::string t_own_name;

std::string current_os_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

void set_os_name(std::string_view full_name) {
  pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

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

  void on_scheduler_entry(bool is_worker) override {
    PoolMembership entry;
    entry.pool = &pool_;
    int slot = tbb::this_task_arena::current_thread_index();
    if (slot >= 0) entry.full_name = pool_.worker_name(static_cast<unsigned>(slot));
    // Only the pool's own workers take its name; a caller waiting inside
    // the arena keeps the name it has.
    if (is_worker && !entry.full_name.empty()) {
      entry.previous_os_name = current_os_name();
      entry.renamed = true;
      set_os_name(entry.full_name);
    }
    t_memberships.push_back(std::move(entry));
  }

  void on_scheduler_exit(bool) override {
    for (auto it = t_memberships.rbegin(); it != t_memberships.rend(); ++it) {
      if (it->pool != &pool_) continue;
      if (it->renamed) set_os_name(it->previous_os_name);
      t_memberships.erase(std::next(it).base());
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

bool WorkerPool::current_thread_is_worker() const {
  return std::any_of(t_memberships.begin(), t_memberships.end(),
                     [this](const PoolMembership& m) { return m.pool == this; });
}

const WorkerPool* current_worker_pool() {
  return t_memberships.empty() ? nullptr : t_memberships.back().pool;
}

std::string current_worker_thread_name() {
  for (auto it = t_memberships.rbegin(); it != t_memberships.rend(); ++it) {
    if (it->renamed) return it->full_name;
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
  static WorkerPool* const pool = build_pool(std::string(), compile_thread_count());
  return pool;
}

WorkerPool* compaction_pool() {
  static WorkerPool* const pool = build_pool(
      "quarvel-compact-", compaction_pool_size(setting("QUARVEL_COMPACTION_THREADS"), hardware_thread_count()));
  return pool;
}

WorkerPool* ti_pool() {
  static WorkerPool* const pool = build_pool("ti-cert-", ti_pool_size(setting("QUARVEL_TI_PARALLEL_THREADS")));
  return pool;
}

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
          pool->arena().execute([n] { tbb::parallel_for(0, n, [](int) {}); });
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
