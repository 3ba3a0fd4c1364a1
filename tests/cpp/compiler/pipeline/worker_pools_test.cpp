#include "compiler/pipeline/worker_pools.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "compiler/pipeline/compile_thread.hpp"

#include <tbb/parallel_for.h>

namespace quarvel::compiler::pipeline {
namespace {

using Value = std::optional<std::string>;
using Size = std::optional<unsigned>;

TEST(PipelineWorkerPools, CompilePoolSize) {
  struct Case {
    Value compile;
    Value library;
    Size hardware;
    Size size;
  };
  const Case cases[] = {
      {" 4 ", std::nullopt, 32u, 4u},
      {"+4", std::nullopt, 32u, 4u},
      {"1", std::nullopt, 32u, 1u},
      {"-4", std::nullopt, 32u, 8u},
      {"four", std::nullopt, 32u, 8u},
      {"0", std::nullopt, 32u, 8u},
      {std::nullopt, "3", 32u, std::nullopt},
      {std::nullopt, "0", 32u, 8u},
      {std::nullopt, "x", 6u, 6u},
      {"2", "3", 32u, 2u},
      {std::nullopt, std::nullopt, 32u, 8u},
      {std::nullopt, std::nullopt, 1u, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"99999999999", std::nullopt, 32u, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile_pool_size(c.compile, c.library, c.hardware), c.size)
        << (c.compile ? *c.compile : "<unset>") << " / " << (c.library ? *c.library : "<unset>");
  }
}

TEST(PipelineWorkerPools, CompactionAndTiPoolSizes) {
  EXPECT_EQ(compaction_pool_size("1", 32u), std::nullopt);
  EXPECT_EQ(compaction_pool_size("2", 32u), 2u);
  EXPECT_EQ(compaction_pool_size(" 40 ", 32u), 40u);
  EXPECT_EQ(compaction_pool_size("0", 32u), 16u);
  EXPECT_EQ(compaction_pool_size(std::nullopt, 32u), 16u);
  EXPECT_EQ(compaction_pool_size("bad", 12u), 12u);
  EXPECT_EQ(compaction_pool_size(std::nullopt, 1u), std::nullopt);
  EXPECT_EQ(compaction_pool_size(std::nullopt, std::nullopt), std::nullopt);

  EXPECT_EQ(ti_pool_size(std::nullopt), std::nullopt);
  EXPECT_EQ(ti_pool_size("0"), std::nullopt);
  EXPECT_EQ(ti_pool_size("1"), std::nullopt);
  EXPECT_EQ(ti_pool_size("x"), std::nullopt);
  EXPECT_EQ(ti_pool_size("2"), 2u);
  EXPECT_EQ(ti_pool_size("+3 "), 3u);
}

TEST(PipelineWorkerPools, KeepaliveRequest) {
  EXPECT_FALSE(keepalive_requested(std::nullopt));
  EXPECT_FALSE(keepalive_requested(""));
  EXPECT_FALSE(keepalive_requested("0"));
  EXPECT_FALSE(keepalive_requested(" 0 "));
  EXPECT_TRUE(keepalive_requested("00"));
  EXPECT_TRUE(keepalive_requested("no"));
}

TEST(PipelineWorkerPools, OsNameKeepsFifteenBytes) {
  EXPECT_EQ(os_thread_name("quarvel-compact-12"), "quarvel-compact");
  EXPECT_EQ(os_thread_name("ti-cert-keepalive"), "ti-cert-keepali");
  EXPECT_EQ(os_thread_name("ti-cert-3"), "ti-cert-3");
}

std::string os_name_of_this_thread() {
  char buffer[64] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

// Workers record their full name while the OS sees the truncated one; the
// caller waiting inside the arena keeps its own name.
TEST(PipelineWorkerPools, WorkersCarryPoolNames) {
  WorkerPool pool("quarvel-compact-", 4);
  const std::string caller_name = os_name_of_this_thread();
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> worker_names;
  bool caller_is_worker = false;
  pool.run([&] {
    caller_is_worker = pool.current_thread_is_worker();
    tbb::parallel_for(0, 2000, [&](int) {
      std::string full = current_worker_thread_name();
      if (full.empty()) return;  // the waiting caller
      std::lock_guard<std::mutex> lock(mutex);
      worker_names.emplace(full, os_name_of_this_thread());
    });
  });
  EXPECT_TRUE(caller_is_worker);
  EXPECT_FALSE(pool.current_thread_is_worker());
  EXPECT_EQ(current_worker_pool(), nullptr);
  EXPECT_EQ(os_name_of_this_thread(), caller_name);
  for (const auto& [full, os] : worker_names) {
    EXPECT_EQ(full.rfind("quarvel-compact-", 0), 0u) << full;
    EXPECT_EQ(os, os_thread_name(full));
  }
}

TEST(PipelineWorkerPools, RunReturnsResultsAndRethrows) {
  WorkerPool pool("", 2);
  EXPECT_EQ(pool.run([] { return 41 + 1; }), 42);
  EXPECT_EQ(pool.run([&] { return pool.run([] { return 7; }); }), 7);
  EXPECT_THROW(pool.run([]() -> int { throw std::runtime_error("stage failed"); }), std::runtime_error);
  EXPECT_EQ(pool.run([] { return current_pool_thread_count(); }), 2u);
}

TEST(PipelineWorkerPools, SerialCompileSpreadsOnlyLargeParts) {
  WorkerPool* pool = compile_pool();
  if (pool == nullptr || pool->thread_count() < 2) GTEST_SKIP() << "no compile pool of two threads or more";
  struct Seen {
    int concurrency = 0;
    bool on_pool = false;
  };
  auto look = [&] { return Seen{tbb::this_task_arena::max_concurrency(), pool->current_thread_is_worker()}; };
  const int pool_threads = static_cast<int>(pool->thread_count());
  // Outside a serial compile (a load) a large part stays where the caller is.
  EXPECT_FALSE(spread_where_large(true, look).on_pool);

  Seen small, large, nested, spread_nested;
  const int result = run_compile_serially([&] {
    small = spread_where_large(false, look);
    large = spread_where_large(true, look);
    nested = run_compile_serially(look);
    spread_nested = spread_where_large(true, [&] { return spread_where_large(true, look); });
    return 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(small.concurrency, 1);
  EXPECT_FALSE(small.on_pool);
  EXPECT_EQ(large.concurrency, pool_threads);
  EXPECT_TRUE(large.on_pool);
  EXPECT_EQ(nested.concurrency, 1);
  EXPECT_EQ(spread_nested.concurrency, pool_threads);

  EXPECT_THROW(run_compile_serially([]() -> int { throw std::runtime_error("stage failed"); }), std::runtime_error);
  // A throw leaves the thread outside again.
  EXPECT_FALSE(spread_where_large(true, look).on_pool);

  // Compiles on two threads at once each run serially without waiting for
  // the other's (a shared one-slot arena would hold the second back until the
  // first ends, and these two wait for each other).
  std::atomic<int> arrived{0};
  auto meet = [&] {
    return run_compile_serially([&] {
      arrived.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return arrived.load() == 2 && tbb::this_task_arena::max_concurrency() == 1;
    });
  };
  bool other_met = false;
  std::thread other([&] { other_met = meet(); });
  const bool met = meet();
  other.join();
  EXPECT_TRUE(met);
  EXPECT_TRUE(other_met);
}

// Frames of 4 KB each, read after the call below them so that none is
// folded into a loop: deep enough to need far more than a default stack.
[[gnu::noinline]] std::size_t deep_frames(std::size_t depth) {
  volatile unsigned char frame[4096];
  frame[0] = static_cast<unsigned char>(depth & 0x7F);
  frame[sizeof frame - 1] = 1;
  const std::size_t below = depth == 0 ? 0 : deep_frames(depth - 1);
  return below + frame[0] + frame[sizeof frame - 1] - 1;
}

TEST(PipelineCompileStack, KeptThreadRunsDeepJobsAndCarriesResultsBack) {
  // 64 MB of frames, twice: the second runs on the kept thread after its
  // stack below the worker's frame was given back.
  const std::size_t depth = 16384;
  std::size_t expected = 0;
  for (std::size_t j = 0; j <= depth; ++j) expected += j & 0x7F;
  // How many jobs the thread that ran each round had run by then: a thread
  // started per compile has run one.
  static thread_local int jobs_here = 0;
  int seen[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(with_compile_stack([&] {
                seen[round] = ++jobs_here;
                return deep_frames(depth);
              }),
              expected);
  }
  EXPECT_EQ(seen[1], seen[0] + 1) << "sequential compiles start a thread each";
  EXPECT_EQ(jobs_here, 0) << "the job ran on the calling thread";
  EXPECT_THROW(with_compile_stack([]() -> int { throw std::runtime_error("lowering failed"); }), std::runtime_error);
  EXPECT_EQ(with_compile_stack([] { return 5; }), 5);
}

TEST(PipelineCompileStack, ConcurrentCallersEachGetTheirOwnResults) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i)
        if (with_compile_stack([&] { return t * 1000 + i; }) != t * 1000 + i) ++wrong;
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PipelineCompileStack, ForkedChildStartsItsOwnThread) {
  // The parent keeps an idle thread, which the child does not have.
  ASSERT_EQ(with_compile_stack([] { return 1; }), 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child waiting on the parent's thread would never end
    const int got = with_compile_stack([] { return 7; });
    _exit(got == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
