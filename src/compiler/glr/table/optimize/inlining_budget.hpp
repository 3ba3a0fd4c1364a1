// Budgets of the table passes: the limits of unit reduction inlining and of
// the recognizer suffix quotient, read from the environment at every run of
// the pass (so a changed environment takes effect at the next table build),
// and the record that unit reduction inlining charges while it runs.
//
// Reader rule: one optional leading "+", then ASCII digits, nothing trimmed;
// unset, not valid UTF-8, empty, any other character, an overflow and 0 give
// the default, so 0 never lifts a limit. An exhausted budget is never an
// error: the first reason set wins (compare-and-swap from none), and the
// pass that charged it undoes its work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarvel::compiler::glr {

using u128 = unsigned __int128;

std::uint64_t env_budget_or_default(std::string_view variable, std::uint64_t fallback);
// The same rule up to 2^128 - 1 (the time limit of unit reduction inlining).
u128 env_budget_or_default_u128(std::string_view variable, u128 fallback);
// The same number where its absence (and 0) means no limit.
std::optional<std::uint64_t> env_limit_or_none(std::string_view variable);

enum class InliningAbortReason : std::uint8_t {
  None = 0,
  ElapsedMs = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};
// "none", "elapsed_ms", "iterations", "cells", "synthetic_states", "stack_effect_visits".
std::string_view abort_reason_name(InliningAbortReason reason);

struct InliningBudget {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  u128 max_ms = 5000;
  std::uint64_t max_iterations = 64;
  std::uint64_t max_cells = 2000000;
  std::uint64_t max_synthetic_states = 4096;
  std::uint64_t max_stack_effect_visits = 100000;
  std::atomic<std::uint64_t> iterations{0};
  std::atomic<std::uint64_t> cells{0};
  std::atomic<std::uint64_t> synthetic_states{0};
  std::atomic<std::uint64_t> stack_effect_visits{0};
  std::atomic<std::uint8_t> abort_reason{0};

  // The limits of unit reduction inlining from the environment, counters 0.
  static void read_limits(InliningBudget& budget);

  InliningAbortReason reason() const { return static_cast<InliningAbortReason>(abort_reason.load()); }
  bool aborted() const { return abort_reason.load() != 0; }
  // Sets the reason unless one is set already; the first one stays.
  void abort(InliningAbortReason reason);
  // False (and the reason set) once the elapsed whole milliseconds exceed max_ms.
  bool check_time();
  // Adds `amount`; false (and the reason set) when the counter then exceeds its limit.
  bool charge_iteration();
  bool charge_cells(std::uint64_t amount);
  bool charge_synthetic_state();
  bool charge_stack_effect_visits(std::uint64_t amount);
};

}  // namespace quarvel::compiler::glr
