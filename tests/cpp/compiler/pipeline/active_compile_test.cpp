/*
 * Checks how the count of active compiles governs the sweep of interned token sets. Each compile
 * raises the count while it runs and lowers it when it leaves, also by an exception. Dead sets are
 * swept only when the count falls to zero, so the overlap test holds one compile open while a
 * second one starts and ends.
 */
#include "compiler/pipeline/active_compile.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "ds/range_set.hpp"
#include "platform/errors.hpp"
#include "ds/token_set.hpp"
#include "ds/weight_caches.hpp"

namespace quarvel::compiler::pipeline {
namespace {

std::uint64_t dead_token_set_entries() {
  auto c = ds::interner_counts();
  return c.token_set_entries - c.live_token_set_entries;
}

// The returned handles are dropped at once, so all 50 sets are dead. Callers use bases far apart
// so that they do not share entries.
void make_dead_token_sets(std::uint32_t base) {
  for (std::uint32_t k = 0; k < 50; ++k) (void)ds::intern_token_set(ds::RangeSet::single(base + k));
}

TEST(PipelineActiveCompile, CounterReturnsToZeroAfterFailedCompiles) {
  ds::clear_stale_weights();
  EXPECT_EQ(run_counted_on_compile_pool([] { return ds::active_compile_count(); }), 1u);
  EXPECT_EQ(ds::active_compile_count(), 0u);
  EXPECT_THROW(run_counted_on_compile_pool([]() -> int { throw InternalStop("stage failed"); }), InternalStop);
  EXPECT_EQ(ds::active_compile_count(), 0u);
  EXPECT_THROW(run_counted_on_compile_pool([]() -> int { throw ConstraintError::compilation("x"); }),
               ConstraintError);
  EXPECT_EQ(ds::active_compile_count(), 0u);
}

// The first compile to leave does not sweep; the last one does.
TEST(PipelineActiveCompile, OverlappingCompilesSweepOnceAtTheLast) {
  ds::clear_stale_weights();
  std::promise<void> inner_started, inner_may_finish;
  std::future<std::uint64_t> outer = std::async(std::launch::async, [&] {
    return run_counted_on_compile_pool([&] {
      inner_started.set_value();
      inner_may_finish.get_future().wait();
      make_dead_token_sets(7'100'000);
      return dead_token_set_entries();
    });
  });
  // Without this wait the second compile could run alone and sweep on leaving. The pool must run
  // both at once, since the first stays blocked until the second is done.
  inner_started.get_future().wait();
  std::uint64_t dead_after_first = run_counted_on_compile_pool([] {
    make_dead_token_sets(7'000'000);
    return ds::active_compile_count();
  });
  EXPECT_EQ(dead_after_first, 2u);
  EXPECT_EQ(ds::active_compile_count(), 1u);
  EXPECT_GE(dead_token_set_entries(), 50u);  // the first finisher did not sweep
  inner_may_finish.set_value();
  // 50 sets from each compile.
  EXPECT_GE(outer.get(), 100u);
  EXPECT_EQ(ds::active_compile_count(), 0u);
  EXPECT_EQ(dead_token_set_entries(), 0u);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
