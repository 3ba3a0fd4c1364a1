// Stack-effect enumeration: what the parser does to its stack from one
// action of a cell (state, terminal) until the terminal is shifted. Every
// reduction runs on a symbolic stack, its left-hand side goes through the
// goto row of the state it exposes, and the new top's action on the same
// terminal is followed. The result is a set of guarded stack shifts: pop so
// many entries of the prior stack, push these states, valid where the
// guards on prior-stack entries hold.
//
// Two variants share the steps. The budgeted one (reduce-cell inlining)
// takes the states that can lie below the cell's state from a predecessor
// walk, groups them by goto result, charges the inlining budget and gives
// up on a repeated path, Accept, an unreachable depth or an exhausted
// budget. The recognizer one (suffix quotient) takes every state with the
// goto entry as a guarded candidate and counts accepts; it charges every
// call (one, and one per guard and pushed state of its effect) to the
// caller's `EnumerationVisits` and aborts once they run out, since every
// exposed entry can branch into every state with the goto and the walk can
// grow exponentially. Both stop at MAX_ENUMERATION_DEPTH nested steps
// (give up / aborted), so a chain of reductions never runs the thread's
// stack out.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

// Nested steps one enumeration may take before it stops.
inline constexpr std::size_t MAX_ENUMERATION_DEPTH = 512;

struct StackEffect {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  std::vector<StackShiftGuard> guards;  // by depth, one per depth, states ascending
};
// Pop, then pushes, then guards, each lexicographic (a proper prefix first).
std::strong_ordering compare_effects(const StackEffect& a, const StackEffect& b);
// Guards, then pop, then pushes.
std::strong_ordering compare_guarded_stack_shifts(const GuardedStackShift& a, const GuardedStackShift& b);

struct CellDependency {
  std::uint32_t origin_state = 0;
  std::uint32_t origin_terminal = 0;
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  friend bool operator==(const CellDependency&, const CellDependency&) = default;
};

using StateList = absl::InlinedVector<std::uint32_t, 2>;
// (origin state, depth) -> the states that can lie at that depth below the
// origin, or none when no stack reaches it.
using AncestorCache = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<StateList>>;

struct StackEffectResult {
  std::vector<GuardedStackShift> effects;  // sorted, without repeats
  bool reads_prior_stack = false;
};

enum class ComposeOutcome { Composed, GuardFails, GuardTooDeep };
struct Composed {
  ComposeOutcome outcome = ComposeOutcome::Composed;
  StackEffect effect;
};
Composed compose_guarded_stack_shift(const StackEffect& effect, const GuardedStackShift& shift);

// From `action` in cell (origin, terminal); none means give up on the cell.
std::optional<StackEffectResult> enumerate_stack_effects_budgeted(
    const GLRTable& table, const std::vector<StateList>& predecessors, std::uint32_t origin, std::uint32_t terminal,
    const Action& action, AncestorCache& ancestors, std::vector<CellDependency>& dependencies, InliningBudget& budget);

// The work the recognizer enumeration may do, shared by all enumerations of
// one caller's run: once `used` passes `limit`, every call aborts at once.
struct EnumerationVisits {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool exhausted() const { return used > limit; }
};

// Appends finished effects to `out` in enumeration order and counts every
// Accept met; true when the enumeration was aborted (a repeated path, a
// guard deeper than a pop, the depth limit or no visits left).
bool enumerate_stack_effects(const GLRTable& table, std::uint32_t terminal, std::uint32_t state, const Action& action,
                             const StackEffect& effect, std::vector<GuardedStackShift>& out, std::uint64_t& accepts,
                             EnumerationVisits& visits);

}  // namespace quarvel::compiler::glr
