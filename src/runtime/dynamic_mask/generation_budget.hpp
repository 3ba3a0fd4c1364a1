// The budget of one mask generation: its deadline and the work ceiling
// that comes with it, checked where the walk spends (Budget), and the stop
// that carries the failure message up to the call's top.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/dynamic_mask/generate.hpp"

namespace quarvel::runtime::mask_generation {

// Thrown inside one call and turned into its outcome at the top.
struct BudgetStop {
  const char* message;
};

struct Budget {
  std::optional<MaskClock::time_point> deadline;

  // Asked at every item, edge and label of a walk: without a deadline the
  // ask is one test in place, where a call cost more than the test.
  [[gnu::always_inline]] void deadline_check() const {
    if (deadline) [[unlikely]]
      clock_check();
  }
  [[gnu::noinline]] void clock_check() const {
    if (MaskClock::now() >= *deadline) throw BudgetStop{MASK_TIMED_OUT};
  }
  // The ceiling exists exactly when a deadline does.
  void check(std::uint64_t used, std::uint64_t added) const {
    if (!deadline) return;
    deadline_check();
    if (ceiling_exceeded(used, added)) throw BudgetStop{MASK_WORK_CEILING};
  }
  static bool ceiling_exceeded(std::uint64_t used, std::uint64_t added) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(used, added, &sum) || sum > MASK_WORK_CEILING_VALUE;
  }
};

struct BudgetLimit {
  const Budget* budget;
  void operator()(std::uint64_t used, std::uint64_t added) const { budget->check(used, added); }
};

}  // namespace quarvel::runtime::mask_generation
