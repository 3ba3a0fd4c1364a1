/*
 * Turns environment settings into numeric limits and holds the running charge against them while
 * unit reduction inlining works. The readers share one parser and fall back to the default on bad
 * input. Counters and the abort reason are atomic, so charges from several threads add up in one
 * budget. A charge that passes its limit only answers false and marks the budget; stopping is up
 * to the caller.
 */
#include "compiler/glr/table/optimize/inlining_budget.hpp"

#include <optional>
#include <string>

#include "compiler/possible_matches/terminal_display_name.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::glr {

namespace {

// The strict unsigned decimal of the budget variables; none on any fault.
std::optional<u128> parse_budget(std::string_view text, u128 max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value * 10 + digit can neither pass max nor wrap. With max
    // 18446744073709551615 and value 1844674407370955161, a digit 5 gives that same bound and is
    // taken, while 6 gives 1844674407370955160 and is refused. Needs max of at least 9, or the
    // subtraction would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

u128 read_budget(std::string_view variable, u128 fallback, u128 max) {
  const std::optional<std::string> raw = platform::read_setting_fresh(variable);
  if (!raw || possible_matches::utf8_lossy(*raw) != *raw) return fallback;
  const std::optional<u128> value = parse_budget(*raw, max);
  return value && *value != 0 ? *value : fallback;
}

bool charge(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t limit, InliningBudget& budget,
            InliningAbortReason reason) {
  // fetch_add returns the old count, so the sum is this caller's own total even when threads
  // charge at once. The limit is inclusive: with 64, the 64th charge of 1 passes and the 65th
  // fails. A refused amount stays on the counter.
  if (counter.fetch_add(amount) + amount <= limit) return true;
  budget.abort(reason);
  return false;
}

}  // namespace

std::uint64_t env_budget_or_default(std::string_view variable, std::uint64_t fallback) {
  return static_cast<std::uint64_t>(read_budget(variable, fallback, ~std::uint64_t{0}));
}

std::optional<std::uint64_t> env_limit_or_none(std::string_view variable) {
  // Fallback 0 folds unset, malformed and literal 0 into one value, which here means no limit.
  const std::uint64_t limit = env_budget_or_default(variable, 0);
  if (limit == 0) return std::nullopt;
  return limit;
}

u128 env_budget_or_default_u128(std::string_view variable, u128 fallback) {
  return read_budget(variable, fallback, ~u128{0});
}

std::string_view abort_reason_name(InliningAbortReason reason) {
  switch (reason) {
    case InliningAbortReason::None: return "none";
    case InliningAbortReason::ElapsedMs: return "elapsed_ms";
    case InliningAbortReason::Iterations: return "iterations";
    case InliningAbortReason::Cells: return "cells";
    case InliningAbortReason::SyntheticStates: return "synthetic_states";
    case InliningAbortReason::StackEffectVisits: return "stack_effect_visits";
  }
  return "none";
}

void InliningBudget::read_limits(InliningBudget& budget) {
  // Only the limits are written. Elapsed time counts from the construction of the budget, where
  // start is set.
  budget.max_ms = env_budget_or_default_u128("QUARVEL_UNIT_REDUCTION_INLINE_MAX_MS", 5000);
  budget.max_iterations = env_budget_or_default("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", 64);
  budget.max_cells = env_budget_or_default("QUARVEL_UNIT_REDUCTION_INLINE_MAX_CELLS", 2000000);
  budget.max_synthetic_states = env_budget_or_default("QUARVEL_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", 4096);
  budget.max_stack_effect_visits = env_budget_or_default("QUARVEL_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", 100000);
}

void InliningBudget::abort(InliningAbortReason reason) {
  std::uint8_t none = 0;
  abort_reason.compare_exchange_strong(none, static_cast<std::uint8_t>(reason));
}

bool InliningBudget::check_time() {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // duration_cast drops the fraction, so with 5000 a run of 5000.9 ms still passes. An abort for
  // another reason does not make this false; aborted() tells that.
  if (ms <= max_ms) return true;
  abort(InliningAbortReason::ElapsedMs);
  return false;
}

bool InliningBudget::charge_iteration() {
  return charge(iterations, 1, max_iterations, *this, InliningAbortReason::Iterations);
}
bool InliningBudget::charge_cells(std::uint64_t amount) {
  return charge(cells, amount, max_cells, *this, InliningAbortReason::Cells);
}
bool InliningBudget::charge_synthetic_state() {
  return charge(synthetic_states, 1, max_synthetic_states, *this, InliningAbortReason::SyntheticStates);
}
bool InliningBudget::charge_stack_effect_visits(std::uint64_t amount) {
  return charge(stack_effect_visits, amount, max_stack_effect_visits, *this, InliningAbortReason::StackEffectVisits);
}

}  // namespace quarvel::compiler::glr
